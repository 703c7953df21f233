"""The ranking: a question's words, the documents and their fields, the priors, the ranked
search and related code. Uses `sources` (languages, the parse) and the native modules."""

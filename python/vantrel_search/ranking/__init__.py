"""The ranking: a question analysed once, the documents and their fields, the priors, what
files' names say, the ranked search and related code. Uses `sources` (languages, the parse) and the native modules."""

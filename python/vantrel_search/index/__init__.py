"""The index of a repository: the steps of a run that build it, the stored index, and the live
index kept current as files change. Uses `sources` and `ranking`."""

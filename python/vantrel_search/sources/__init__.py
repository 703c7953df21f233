"""A repository's source files: which files (listing, filters), read as text, parsed in worker
processes through the SQLite cache, and the import graph between them. Uses the native modules
only; imports nothing else of the package."""

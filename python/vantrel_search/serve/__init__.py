"""Serving coding agents: the MCP server over a live index. Uses `index`, `ranking` and
`sources`."""

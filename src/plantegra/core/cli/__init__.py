"""Command modules of the plantegra command line."""

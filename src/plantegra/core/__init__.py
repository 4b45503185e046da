"""Core of plantegra: viewer link, cell builds, deck conversion and inspection."""

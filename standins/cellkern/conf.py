"""Process-wide switches of the kernel library."""


class Config:
    """Mutable settings shared by every user of the library in this process."""

    def __init__(self) -> None:
        # When on, cell functions hand back the component they built earlier for
        # the same settings; a file watcher turns it off so edits are seen.
        self.cell_layout_cache = True

    def __repr__(self) -> str:
        return f"Config(cell_layout_cache={self.cell_layout_cache!r})"


config = Config()

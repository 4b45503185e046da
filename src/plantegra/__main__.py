"""Run the command line with ``python -m plantegra``."""

from plantegra.entry import main

if __name__ == "__main__":
    main()

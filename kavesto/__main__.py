"""`python -m kavesto COMMAND ...`: the tool's command line."""
import sys

from kavesto.trellic.core.command_line import shell_start


def main() -> None:
    shell_start(sys.argv)


if __name__ == "__main__":
    main()

import sys

from kavesto.trellic import app_constants


def main() -> int:
    print(app_constants.COLORED_BANNER)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A small program to try Kavesto on.

Run it with `./dev example` (or `python3 -m kavesto run examples/hello/app.py`),
then edit `greeting` or `GREETING_COUNT` below and save: the running program
prints the new text without a restart.
"""
import time

GREETING_COUNT = 1


def greeting(n: int) -> str:
    return f"Hello from Kavesto! (tick {n})"


def main() -> None:
    n = 0
    while True:
        n += 1
        for _ in range(GREETING_COUNT):
            print(greeting(n), flush=True)
        time.sleep(2)


if __name__ == "__main__":
    main()

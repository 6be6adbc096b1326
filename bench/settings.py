"""Cost of the tool's settings: first import of `env`, building a tree, reading values.

    /usr/bin/python3 bench/settings.py
"""
import os
import subprocess
import sys
import timeit
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
CLEAN = {k: v for k, v in os.environ.items() if not k.startswith("DM_") and k != "KAVESTO_PATH"}


def first_import_ms(runs=5):
    code = ("import time, kavesto.trellic, typing, copy, inspect, pathlib; t = time.perf_counter(); "
            "import kavesto.trellic.environ; print((time.perf_counter() - t) * 1000)")
    times = [float(subprocess.run([sys.executable, "-c", code], env={**CLEAN, "PYTHONPATH": str(REPO)},
                                  capture_output=True, text=True, check=True).stdout) for _ in range(runs)]
    return min(times)


def main():
    from kavesto.trellic import environ
    env = environ.env
    n = 200_000
    print(f"first import of kavesto.trellic.environ: {first_import_ms():.2f} ms")
    print(f"PubEnv(name='dm', load=True): {timeit.timeit(lambda: environ.PubEnv(name='dm', load=True), number=200) / 200 * 1e3:.3f} ms")
    print(f"env.caching: {timeit.timeit(lambda: env.caching, number=n) / n * 1e9:.0f} ns")
    print(f"env.ide.plugin_version: {timeit.timeit(lambda: env.ide.plugin_version, number=n) / n * 1e9:.0f} ns")
    print(f"env.get_env_vars(): {timeit.timeit(env.get_env_vars, number=2000) / 2000 * 1e6:.1f} us")


if __name__ == "__main__":
    main()

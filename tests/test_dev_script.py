"""The build step of ./dev: when it configures CMake again. A stand-in `cmake`
on PATH records its calls (a configure writes build.ninja, as CMake does)."""
import os
import subprocess

import pytest

from kavesto_testing import REPO

FAKE_CMAKE = """#!/bin/sh
echo "$1" >> "$CMAKE_CALLS"
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/build.ninja"; fi
  shift
done
"""

CONFIGURE, BUILD = "--fresh", "--build"


def dev_build(tmp_path, build_dir):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    cmake = bin_dir / "cmake"
    cmake.write_text(FAKE_CMAKE)
    cmake.chmod(0o755)
    calls = tmp_path / "calls"
    calls.write_text("")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", KAVESTO_BUILD_DIR=str(build_dir),
               CMAKE_CALLS=str(calls))
    done = subprocess.run([str(REPO / "dev"), "build"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return calls.read_text().split()


@pytest.mark.parametrize("left_behind, first, second", [
    ({}, [CONFIGURE, BUILD], [BUILD]),
    # a configure that failed once (packages missing): a cache but no build files
    ({"CMakeCache.txt": "x"}, [CONFIGURE, BUILD], [BUILD]),
    # configured for another interpreter
    ({"build.ninja": "", ".python-id": "/usr/bin/python3.9 3.9.2\n"}, [CONFIGURE, BUILD], [BUILD]),
])
def test_dev_configures_when_the_build_files_are_missing_or_stale(tmp_path, left_behind, first, second):
    build_dir = tmp_path / "build"
    if left_behind:
        build_dir.mkdir()
    for name, text in left_behind.items():
        (build_dir / name).write_text(text)
    assert dev_build(tmp_path, build_dir) == first
    assert dev_build(tmp_path, build_dir) == second

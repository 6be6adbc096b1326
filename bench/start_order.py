"""Writes src/trellic/start_order.ld: the functions of the extension that a warm
start runs (a hello world and 200 small modules, both with the caches of an
earlier run in place), for the link to place together at the head of the text.

The module's text is 4.6 MB and a start runs about 1.2 MB of it, spread over
all of it: each first call into a 64 KB stretch of the file maps that stretch
(a page fault, and its pages in the resident set). Placed together, the start's
code maps a third as many stretches. The runtime's demangler (pybind11 names
the types it registers) and unwinder (exceptions the start throws and catches)
come from archives without a section per function and are placed whole. Names
the build no longer has match no section and are passed over by the linker: a
stale list costs only locality.

    /usr/bin/python3 bench/start_order.py

Needs valgrind (callgrind) and the extension built in kavesto/.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_startup import REPO, TOOL, modules_project  # noqa: E402

OUT = REPO / "src" / "trellic" / "start_order.ld"
EXTENSION = "trellic.cpython"

HEAD = """\
/* The extension's functions that a warm start runs, placed first in the text
   (the build puts this list at the head of the text section of the linker's own
   script; names that match no section are passed over). Written by
   bench/start_order.py from the functions callgrind saw run; write it again
   after large changes to what the start runs. */
*(.text.startup .text.startup.*)
*libstdc++.a:cp-demangle.o(.text .text.*)
*libgcc_eh.a:*(.text .text.*)
"""


def functions_run(argv, cwd, env):
    """The (mangled) names of the extension's functions that `argv` runs."""
    with tempfile.NamedTemporaryFile(suffix=".out") as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                        f"--callgrind-out-file={out.name}", *argv], cwd=cwd, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        names, obj = set(), None
        for line in Path(out.name).read_text(errors="replace").splitlines():
            if line.startswith("ob="):
                obj = line[3:]
            elif line.startswith("fn=") and obj and EXTENSION in obj:
                name = line[3:].split("'")[0]  # callgrind marks recursion levels as name'2
                if not name.startswith("0x"):
                    names.add(name)
        return names


def sections(name):
    """The section names of `name` under -ffunction-sections: a constructor or
    destructor's complete-object symbol is an alias of its base-object one,
    which names the section."""
    yield name
    yield re.sub(r"(C|D)1([EI])", r"\g<1>2\2", name, count=1)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "PYTHONPATH": str(REPO),
               "DM_PRINTLOGO": "False", "PYTHONHASHSEED": "0"}
        hello, modules = tmp / "hello", tmp / "modules"
        hello.mkdir()
        (hello / "app.py").write_text('print("hello")\n')
        modules_project(modules)
        names = set()
        for root in (hello, modules):
            (root / ".kavesto").mkdir()
            subprocess.run(TOOL + ["app.py"], cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)
            names |= functions_run(TOOL + ["app.py"], root, env)
    patterns = sorted({section for name in names for section in sections(name)})
    OUT.write_text(HEAD + "".join(f"*(.text.{p})\n" for p in patterns))
    print(f"{len(names)} functions, {len(patterns)} sections -> {OUT.relative_to(REPO)}", file=sys.stderr)


if __name__ == "__main__":
    main()

"""Cost of the source model: line translation over a whole module, and parsing a
file into its key tree, each against the interpreter's own tool for the job.

    /usr/bin/python3 bench/source_model.py

Goals: `translate_line` on a 2,500-line module in at most 20 ms (difflib alone takes
seconds on it); parsing a 3,000-line module and building its key tree in at most
3 times `ast.parse` of it.
"""
import ast
import builtins
import difflib
import os
import sys
import tempfile
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from timing import best  # noqa: E402
STDLIB = Path(os.__file__).parent


def edited(text):
    """The same module after a few edits as a programmer makes them."""
    lines = text.splitlines(keepends=True)
    lines.insert(40, "import textwrap  # added\n")
    lines[len(lines) // 2] = lines[len(lines) // 2].replace("self", "this", 1)
    del lines[len(lines) * 3 // 4]
    lines.insert(len(lines) - 30, "\n# a new comment line\n")
    return "".join(lines)


def main():
    from kavesto.trellic import app_constants
    from kavesto.trellic.environ import env
    from kavesto.trellic.source import source_model as sm

    env.caching = False
    work = Path(tempfile.mkdtemp(prefix="kavesto-bench-"))
    core = types.SimpleNamespace(root=work)
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
    core.source_registry = sm.SourceRegistry(core)

    def module(path, name):
        m = sm.SourceModule(path=path, module_name=name)
        m.parse_source()
        m.build_children()
        return m

    # Line translation: a 2,500-line module and an edited copy of it.
    source = (STDLIB / "argparse.py").read_text()
    old_path, new_path = work / "old.py", work / "new.py"
    old_path.write_text(source)
    new_path.write_text(edited(source))
    old, new = module(old_path, "old").info, module(new_path, "new").info
    frame_line = old.end_line - 100
    seconds = best(lambda: sm.translate_line(old, new, frame_line), 5)
    print(f"translate_line, {old.end_line}-line module: {seconds * 1e3:.1f} ms "
          f"(line {frame_line} -> {sm.translate_line(old, new, frame_line)})")
    a, b = old.body_source, new.body_source
    t = time.perf_counter()
    difflib.SequenceMatcher(lambda c: c == "\n", a, b).get_opcodes()
    print(f"  difflib's SequenceMatcher on the same texts: {time.perf_counter() - t:.2f} s")

    # Parsing: a 3,000-line module, parsed and built into its key tree.
    path = STDLIB / "inspect.py"
    lines = path.read_text().splitlines(keepends=True)[:3000]
    while lines[-1][:1] in (" ", "\t", ")", "]", "}"):  # end at a top-level statement
        lines.pop()
    text = "".join(lines)
    big = work / "big.py"
    big.write_text(text)
    parse = best(lambda: ast.parse(text), 10)
    build = best(lambda: module(big, "big"), 10)
    keys = len(module(big, "big").key.all_symbols)
    print(f"ast.parse, {len(lines)}-line module: {parse * 1e3:.1f} ms")
    print(f"  read, parse and build its key tree ({keys} keys): {build * 1e3:.1f} ms = {build / parse:.2f} x ast.parse")


if __name__ == "__main__":
    main()

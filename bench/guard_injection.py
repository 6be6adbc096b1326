"""Cost of guard injection, paid on every import of a user module compiled from
source: parse + rewrite + compile + stamp of a 3,000-line module against the
interpreter's plain compile of the same text; and what a guard adds to each call
of a guarded function.

    /usr/bin/python3 bench/guard_injection.py

Goals: parse + injection in at most 4 times the plain compile of a real module
(tarfile), 5 times for a module of definitions only; a guard adds well under 1 us
to a call.
"""
import ast
import builtins
import gc
import os
import sys
import tempfile
import timeit
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from timing import best  # noqa: E402
STDLIB = Path(os.__file__).parent


def dense_module(lines):
    """Definitions only: a function every 4 lines, a class with methods every 40."""
    out = []
    i = 0
    while len(out) < lines:
        if i % 10 == 0:
            out += [f"class C{i}(Base):", "    def method(self, a, b=1):", "        return super().method(a) + b", ""]
        else:
            out += [f"def f{i}(a, b, *, key=None):", "    x = a + b", "    return [x * y for y in range(key or 3)]",
                    ""]
        i += 1
    return "\n".join(out[:lines]) + "\n"


def main():
    from kavesto.trellic import app_constants
    from kavesto.trellic.environ import env
    from kavesto.trellic.frames import frame_reload_manager as frm
    from kavesto.trellic.source import source_model as sm

    env.caching = False
    work = Path(tempfile.mkdtemp(prefix="kavesto-bench-"))
    core = types.SimpleNamespace(root=work, plugin_manager=types.SimpleNamespace(plugins=[]))
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
    core.source_registry = sm.SourceRegistry(core)
    bridge = types.SimpleNamespace(callbacks=types.SimpleNamespace(on_frame_exit=[]))
    injector = frm.GuardInjector(core=core, debugger_bridge=bridge)

    dense = work / "dense.py"
    dense.write_text(dense_module(3000))
    cases = [("tarfile.py", STDLIB / "tarfile.py"), ("3,000 lines of definitions", dense)]
    for label, path in cases:
        text = path.read_text()
        module = sm.SourceModule(path=path, module_name=path.stem)
        module.parse_source()
        module.build_children()
        key = module.key

        plain = best(lambda: compile(text, str(path), "exec", dont_inherit=True), 7)
        parse = best(lambda: ast.parse(text, str(path)), 7)
        inject = best(lambda: injector.inject_module(key, ast.parse(text, str(path))), 7)
        # The steps of the injection, with the collector paused as the injection pauses it.
        gc.disable()
        trees = [ast.parse(text, str(path)) for _ in range(7)]
        rewrite = best(lambda: injector.rewrite_source(trees.pop()), 7)
        trees = [injector.rewrite_source(ast.parse(text, str(path))) for _ in range(7)]
        compiled = best(lambda: compile(trees.pop(), str(path), "exec", dont_inherit=True), 7)
        code = compile(injector.rewrite_source(ast.parse(text, str(path))), str(path), "exec", dont_inherit=True)
        stamp = best(lambda: frm.CodeStamper(py_obj=code).stamp_tree({}), 7)
        gc.enable()
        count = len(text.splitlines())
        print(f"{label} ({count} lines): plain compile {plain * 1e3:.1f} ms; parse + inject {inject * 1e3:.1f} ms"
              f" = {inject / plain:.2f}x  [parse {parse * 1e3:.1f}, rewrite {rewrite * 1e3:.1f},"
              f" compile of the rewritten tree {compiled * 1e3:.1f}, stamper walk {stamp * 1e3:.1f} ms]")

    ns = {"__name__": "calls"}
    calls = work / "calls.py"
    calls.write_text("def f(a, b):\n    return a\n")
    module = sm.SourceModule(path=calls, module_name="calls")
    module.parse_source()
    module.build_children()
    exec(injector.inject_module(module.key, ast.parse(calls.read_text(), str(calls))), ns)
    plain_ns = {}
    exec("def f(a, b):\n    return a\n", plain_ns)
    n = 200_000
    guarded = min(timeit.repeat(lambda: ns["f"](1, 2), number=n, repeat=5)) / n
    unguarded = min(timeit.repeat(lambda: plain_ns["f"](1, 2), number=n, repeat=5)) / n
    print(f"call of a guarded two-line function: {guarded * 1e9:.0f} ns against {unguarded * 1e9:.0f} ns unguarded"
          f" (+{(guarded - unguarded) * 1e9:.0f} ns, no plugins)")


if __name__ == "__main__":
    main()

"""The whole standard library through the source model: every module the
interpreter can compile is parsed into its key tree (both phases, imports between
the modules resolved through one registry), checked against the interpreter's own
view of the same files, and timed against `ast.parse`.

    /usr/bin/python3 bench/stdlib_keys.py [--also DIR ...] [--quiet]

Checks, per file:
- every def and class key sits on the first line of its code object;
- every key below a module, class or function key names a name that the
  interpreter's symbol table binds in that scope (plain `import a.b` keys, which
  are named after the module's last part, and package links are left out);
- for every lambda of the file, the lambda kind's text is what
  `inspect.getblock` finds from the lambda's line (the lambda's own lines where the
  interpreter's tokenizer gives up on the rest of the file);
- a file the interpreter rejects raises the user's error, and nothing else fails.
Exit status 1 when any check fails.
"""
import argparse
import ast
import builtins
import gc
import inspect
import os
import symtable
import sys
import tempfile
import time
import tokenize
import types
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
STDLIB = Path(os.__file__).parent


def module_files(root, prefix=""):
    """(path, dotted name) of every .py file below root that could be imported."""
    skip = {"site-packages", "dist-packages", "__pycache__"}
    for path in sorted(root.rglob("*.py")):
        rel = path.relative_to(root)
        if skip & set(rel.parts):
            continue
        parts = list(rel.with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        if not parts or not all(p.isidentifier() for p in parts):
            continue
        yield path, prefix + ".".join(parts)


def code_first_lines(code, prefix=""):
    found = {}
    for const in code.co_consts:
        if inspect.iscode(const) and not const.co_name.startswith("<"):
            dotted = prefix + const.co_name
            found.setdefault(dotted, set()).add(const.co_firstlineno)
            for k, v in code_first_lines(const, dotted + ".").items():
                found.setdefault(k, set()).update(v)
    return found


def bound_names(table, prefix="", klass=None):
    """Scope path -> names bound in it, for the module, class and function scopes
    (names private to a class as written, not as the compiler mangles them)."""
    out = {prefix: set()}
    mangled = "_" + klass.lstrip("_") if klass else None
    for sym in table.get_symbols():
        if sym.is_assigned() or sym.is_imported() or sym.is_namespace() or sym.is_parameter():
            name = sym.get_name()
            if mangled and name.startswith(mangled + "__"):
                out[prefix].add(name[len(mangled):])
            out[prefix].add(name)
    for child in table.get_children():
        if child.get_type() in ("class", "function"):
            name = child.get_name()
            inner = name if child.get_type() == "class" else klass
            for k, v in bound_names(child, (prefix + "." if prefix else "") + name, inner).items():
                out.setdefault(k, set()).update(v)
    return out


def check_keys(module_key, text, path, problems):
    first_lines = code_first_lines(compile(text, str(path), "exec"))
    bound = bound_names(symtable.symtable(text, str(path), "exec"))
    anywhere = set().union(*bound.values())
    checked = 0
    for key in module_key.all_symbols.values():
        dotted = key.relative_name  # from the full name: what the compiler's names follow
        if key.info.lineno == -1 or key.origin in ("Import", "Property"):
            continue
        if key.name in ("fget", "fset", "fdel") and key.parent.origin == "Property":
            dotted = dotted.rsplit(".", 1)[0]
        scope, _, name = dotted.rpartition(".")
        # (A def after a function's `return` leaves no code object: dead code.)
        dead = dotted not in first_lines and key.parent.origin == "Function"
        if key.origin in ("Function", "Class") and key.info.lineno not in first_lines.get(dotted, ()) and not dead:
            problems.append(f"{path}: {dotted} line {key.info.lineno}, code at {sorted(first_lines.get(dotted, ()))}")
        if key.origin == "Foreigner":
            # Imports anywhere in the file hang under the module; star imports bind
            # names that symbol tables cannot see.
            ok = key.name in anywhere or bool(module_key.star_imports)  # local name: after "as"
        else:
            ok = name in bound.get(scope, ())
        if not ok:
            problems.append(f"{path}: {dotted} ({key.origin}) is not bound in {scope or 'the module'}")
        checked += 1
    return checked


def check_lambdas(sm, module, tree, problems):
    lines = list(module.info.file_lines)
    count = 0
    for node in ast.walk(tree):
        if not isinstance(node, ast.Lambda):
            continue
        count += 1
        symbol = sm.SourceLambda(module=module, node=node, parent=module)
        try:
            expected = "".join(inspect.getblock(lines[node.lineno - 1:])).rstrip()
        except tokenize.TokenError:
            expected = "".join(lines[node.lineno - 1:node.end_lineno]).rstrip()
        if symbol.info.source != expected:
            problems.append(f"{module.path}:{node.lineno}: lambda text {symbol.info.source!r} != {expected!r}")
        body = expected.rsplit(":", 1)[-1].strip() if ":" in expected else expected.strip()
        if symbol.info.body_source != body:
            problems.append(f"{module.path}:{node.lineno}: lambda body {symbol.info.body_source!r} != {body!r}")
    return count


def build_all(sm, errors, core, files, texts, problems):
    """Both phases of every file in a new registry: (modules, first phase s, second phase s)."""
    registry = core.source_registry = sm.SourceRegistry(core)
    modules = []
    t0 = time.perf_counter()
    for path, name in files:
        module = registry.add_module(path=path, fullname=name)
        try:
            module.parse_source()
        except errors.UserCodeError:
            if path in texts:
                problems.append(f"{path}: rejected by the model, accepted by the interpreter")
            continue
        except Exception as e:  # noqa: BLE001  (any other error is a finding)
            problems.append(f"{path}: {type(e).__name__}: {e}")
            continue
        registry.register(module.key)
        if path not in texts:
            problems.append(f"{path}: accepted by the model, rejected by the interpreter")
        modules.append(module)
    t1 = time.perf_counter()
    for module in modules:
        try:
            module.build_children()
        except Exception as e:  # noqa: BLE001
            problems.append(f"{module.path}: {type(e).__name__}: {e}")
    return modules, t1 - t0, time.perf_counter() - t1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--also", action="append", default=[], type=Path, help="another tree of modules")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()

    from kavesto.trellic import app_constants
    from kavesto.trellic.diagnostics import errors, logger
    from kavesto.trellic.environ import env
    from kavesto.trellic.source import source_model as sm

    env.caching = False
    logger.app_log.info = lambda *a, **k: None  # the user errors of rejected files
    warnings.simplefilter("ignore")  # invalid escapes and the like in old files
    sys.setrecursionlimit(10000)
    core = types.SimpleNamespace(root=Path(tempfile.mkdtemp(prefix="kavesto-stdlib-")))
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)

    files = list(module_files(STDLIB))
    for tree in args.also:
        files += list(module_files(tree))
    texts, rejected, problems = {}, [], []
    for path, name in files:
        data = path.read_bytes()
        try:
            ast.parse(data, str(path))
            texts[path] = data
        except (SyntaxError, ValueError):
            rejected.append(path)

    # As a program runs it: the collector walks the growing heap of kept trees
    # (the registry holds every module it parsed).
    _, first, second = build_all(sm, errors, core, files, texts, [])
    with_collector = first + second
    # Timed against ast.parse with the collector paused on both sides.
    gc.collect()
    gc.disable()
    parse_time = 0.0
    for path in texts:
        t = time.perf_counter()
        ast.parse(texts[path], str(path))
        parse_time += time.perf_counter() - t
    modules, first, second = build_all(sm, errors, core, files, texts, problems)
    gc.enable()

    keys = lambdas = 0
    for module in modules:
        if not module.all_processed():
            problems.append(f"{module.path}: not fully processed")
        keys += check_keys(module.key, texts[module.path], module.path, problems)
        lambdas += check_lambdas(sm, module, module.node, problems)

    print(f"{len(modules)} modules built, {len(rejected)} files the interpreter rejects")
    print(f"  {keys} keys checked against code objects and symbol tables, {lambdas} lambda texts against inspect")
    print(f"  ast.parse of every file: {parse_time:.2f} s")
    print(f"  first phase (read, parse, top-level definitions): {first:.2f} s")
    print(f"  second phase (imports, names, exports, references): {second:.2f} s")
    print(f"  both phases: {first + second:.2f} s = {(first + second) / parse_time:.2f} x ast.parse (collector paused)")
    print(f"  both phases with the garbage collector running: {with_collector:.2f} s")
    for p in problems[:50 if args.quiet else None]:
        print("PROBLEM", p)
    print(f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

"""Runs a program of a project directory as `__main__`, its own modules loaded
either from code the guard injector made (--guarded) or from the plainly compiled
source (--plain). Everything else is the same in both modes, so the two runs of
one program must print the same text and end with the same status.

    guarded_run.py --guarded|--plain PROJECT_DIR MAIN_FILE CACHE_DIR [ARGS...]
"""
import ast
import builtins
import importlib.machinery
import sys
import traceback
import types
from pathlib import Path

mode, root, main, cache_dir = sys.argv[1], Path(sys.argv[2]).resolve(), sys.argv[3], Path(sys.argv[4])
sys.argv = [main, *sys.argv[5:]]
sys.path.insert(0, str(root))

if mode == "--guarded":
    from kavesto.trellic import app_constants
    from kavesto.trellic.frames import frame_reload_manager as frm
    from kavesto.trellic.source import source_model as sm

    core = types.SimpleNamespace(root=cache_dir, plugin_manager=types.SimpleNamespace(plugins=[]))
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
    core.source_registry = sm.SourceRegistry(core)
    bridge = types.SimpleNamespace(callbacks=types.SimpleNamespace(on_frame_exit=[]))
    injector = frm.GuardInjector(core=core, debugger_bridge=bridge)
    end_of_module = builtins.__ReturnFromModule__
else:
    end_of_module = ()


def code_of(path, name):
    source = path.read_bytes()
    if mode == "--plain":
        return compile(source, str(path), "exec", dont_inherit=True)
    module = core.source_registry.add_module(path=path, fullname=name)
    module.parse_source()
    core.source_registry.register(module.key)
    module.build_children()
    code = injector.inject_module(module.key, ast.parse(source, str(path)))
    with open(cache_dir / "injected.txt", "a", encoding="utf-8") as listing:  # what the test checks was guarded
        listing.write(f"{name} {frm.GuardInjector.is_guarded(code)}\n")
    return code


class Loader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        return code_of(Path(self.path), fullname)


def project_path_hook(entry):
    if not Path(entry).resolve().is_relative_to(root):
        raise ImportError("not in the project")
    return importlib.machinery.FileFinder(entry, (Loader, [".py"]))


sys.path_hooks.insert(0, project_path_hook)
sys.path_importer_cache.clear()

main_path = root / main
program = types.ModuleType("__main__")
program.__file__ = str(main_path)
program.__builtins__ = builtins
sys.modules["__main__"] = program
try:
    exec(code_of(main_path, "__main__"), program.__dict__)
except end_of_module:
    pass
except SystemExit:
    raise
except BaseException:
    traceback.print_exc()
    sys.exit(1)

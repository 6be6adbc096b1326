"""Costs the plugins add to a running program.

- `on_import`: every import statement of the program reaches the plugin manager
  (through the import hook), also for modules already loaded. Measured for an
  already handled module with 2,000 modules handled, with all four plugin classes
  still pending and with all of them active.
- Script injection: a Flask view returning a 100 KB HTML page, through the test
  client, with and without the dispatch wrapper.

    /usr/bin/python3 bench/plugins.py
"""
import builtins
import sys
import timeit
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from kavesto.trellic.plugins import manager as pm  # noqa: E402
from kavesto.trellic.plugins import page_reload as pr  # noqa: E402


def per_call(statement, number, **names):
    best = min(timeit.repeat(statement, globals=names, number=number, repeat=5))
    return best / number


def bench_on_import():
    globs = []
    core = types.SimpleNamespace(watcher=types.SimpleNamespace(add_watched_path=globs.append))
    builtins.__dm_core__ = core
    modules = [types.ModuleType(f"pkg{i}.mod") for i in range(2000)]
    manager = pm.PluginManager(core)
    for module in modules:
        manager.on_import(module)
    seen = modules[1000]
    pending = per_call("on_import(seen)", 100_000, on_import=manager.on_import, seen=seen)
    for name in ("flask", "pandas", "django", "sqlalchemy"):
        manager.on_import(types.ModuleType(name))
    active = per_call("on_import(seen)", 100_000, on_import=manager.on_import, seen=seen)
    new = [types.ModuleType(f"fresh{i}") for i in range(20_000 * 5)]
    it = iter(new)
    fresh = per_call("on_import(next(it))", 20_000, on_import=manager.on_import, it=it)
    print(f"on_import of a handled module (2,000 handled), 4 classes pending: {pending * 1e9:.0f} ns")
    print(f"on_import of a handled module, 4 plugins active:                {active * 1e9:.0f} ns")
    print(f"on_import of a new module, 4 plugins active (their on_import):  {fresh * 1e9:.0f} ns")


def bench_injection():
    import flask
    import flask.app

    from kavesto.trellic.plugins import flask_plugin as fp

    page = "<html><head><title>t</title></head><body>" + "<p>row</p>" * 10_000 + "</body></html>"
    app = flask.Flask("bench")
    app.add_url_rule("/", "index", lambda: page)
    client = app.test_client()
    plain = per_call("client.get('/')", 500, client=client)
    plugin = fp.FlaskPlugin(types.SimpleNamespace())
    plugin.page_refresher = pr.PageRefresher("127.0.0.1", 9512, plugin.logger)
    plugin.page_refresher.script = pr.script_template
    plugin.patch_response_injection()
    injected = per_call("client.get('/')", 500, client=client)
    print(f"GET of a {len(page) // 1000} KB page through the test client: {plain * 1e6:.0f} us plain, "
          f"{injected * 1e6:.0f} us with the script injected")


if __name__ == "__main__":
    bench_on_import()
    bench_injection()

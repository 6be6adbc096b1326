"""Framework programs under `kavesto run`.

Web programs (a Flask application served by werkzeug and by waitress, a Django
project's development server), each on a free loopback port: their HTML pages
carry the refresh script, other responses do not, a saved Python file reloads
the connected pages, and the views keep their single registration. A pandas
program: module-level frames compare by value."""
import json
import re
from pathlib import Path

import pytest
import websocket

from kavesto.trellic.frames import import_hooks
from web_testing import OFFSET, free_app_port, get, wait_for_server, websocket_address

# The plugins learn of the program's imports through the tool's `__import__`.
pytestmark = pytest.mark.skipif(not hasattr(import_hooks, "tracking_import"),
                                reason="the import hook does not pass imports to the plugins yet")

PAGE = "<html><head><title>t</title></head><body>{}</body></html>"

SITE = """
from flask import Flask
app = Flask(__name__)
"""

VIEWS = """
from flask import jsonify, render_template
from site_app import app

@app.route("/page")
def page():
    return render_template("page.html")

@app.route("/")
def index():
    return PAGE.format("v1")

@app.route("/api")
def api():
    return jsonify(value=1)

@app.route("/rules")
def rules():
    return jsonify(sorted(rule.rule for rule in app.url_map.iter_rules()))
""".replace("PAGE", repr(PAGE))

SERVERS = {
    "werkzeug": "from site_app import app\nimport views\napp.run(host='127.0.0.1', port=PORT)\n",
    # debug mode asks werkzeug to restart the program at every save
    "werkzeug-debug": "from site_app import app\nimport views\napp.run(host='127.0.0.1', port=PORT, debug=True)\n",
    "waitress": "from site_app import app\nimport views\nimport waitress\n"
                "waitress.serve(app, host='127.0.0.1', port='PORT')\n",
}


def connect(page):
    client = websocket.create_connection(websocket_address(page), timeout=20)
    return client


def saved_reload(project, child, path, old, new, client):
    """Saves the edit and waits for the tool's reload and the pages' message."""
    start = len(child.lines)
    file = project.root / path
    file.write_text(file.read_text(encoding="utf-8").replace(old, new), encoding="utf-8")
    module = ".".join(Path(path).with_suffix("").parts)
    child.expect(f"^Update Module: {re.escape(module)}$", start=start)
    assert client.recv() == "reload"


@pytest.mark.parametrize("server", sorted(SERVERS))
def test_a_flask_application(project, server):
    port = free_app_port()
    project.write("site_app.py", SITE)
    project.write("views.py", VIEWS)
    project.write("main.py", SERVERS[server].replace("PORT", str(port)))
    template = project.write("templates/page.html", PAGE.format("t1"))
    child = project.start("run", "main.py", env=project.env(DM_PAGERELOADONSTART="0"))
    base = f"http://127.0.0.1:{port}"
    status, content_type, page = wait_for_server(base + "/")
    assert status == 200 and content_type.startswith("text/html")
    script = page[page.index("\n<!--"):page.index("</script>\n") + len("</script>\n")]
    assert page.index("<head>") + len("<head>") == page.index(script)  # inside the head
    assert page.replace(script, "") == PAGE.format("v1")
    assert websocket_address(page) == f"ws://127.0.0.1:{port + OFFSET}"
    status, content_type, body = get(base + "/api")
    assert (status, content_type, json.loads(body)) == (200, "application/json", {"value": 1})
    rules = json.loads(get(base + "/rules")[2])

    client = connect(page)
    saved_reload(project, child, "views.py", '"v1"', '"v2"', client)
    assert "v2" in get(base + "/")[2]
    # the module that registers the views ran again without registering them twice
    assert json.loads(get(base + "/rules")[2]) == rules
    client.close()
    # the same process served on: no restart by the server's own reloader
    assert "Restarting with" not in child.output
    # a saved template: the pages reload and show it (not the copy compiled before)
    assert "t1" in get(base + "/page")[2]
    client = connect(page)
    template.write_text(PAGE.format("t2"), encoding="utf-8")
    assert client.recv() == "reload"
    assert "t2" in get(base + "/page")[2]
    client.close()


SETTINGS = """
SECRET_KEY = "test"
DEBUG = True
ALLOWED_HOSTS = ["127.0.0.1"]
ROOT_URLCONF = "mysite.urls"
INSTALLED_APPS = []
MIDDLEWARE = []
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "db.sqlite3"}}
TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "DIRS": ["templates"]}]
USE_TZ = True
"""

URLS = """
from django.urls import path
from . import views

urlpatterns = [path("", views.index), path("api", views.api), path("page", views.page)]
"""

DJANGO_VIEWS = """
from django.http import HttpResponse, JsonResponse
from django.shortcuts import render

def index(request):
    return HttpResponse(PAGE.format("d1"))

def api(request):
    return JsonResponse({"value": 1})

def page(request):
    return render(request, "page.html")
""".replace("PAGE", repr(PAGE))

MANAGE = """
import os, sys
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
from django.core.management import execute_from_command_line
execute_from_command_line(sys.argv)
"""


def test_a_django_project(project):
    port = free_app_port()
    project.write("manage.py", MANAGE)
    project.write("mysite/__init__.py", "")
    project.write("mysite/settings.py", SETTINGS)
    project.write("mysite/urls.py", URLS)
    project.write("mysite/views.py", DJANGO_VIEWS)
    project.write("templates/page.html", "<html><head></head><body>t1</body></html>\n")
    child = project.start("run", "manage.py", "runserver", f"127.0.0.1:{port}",
                          env=project.env(DM_PAGERELOADONSTART="0"))
    base = f"http://127.0.0.1:{port}"
    status, content_type, page = wait_for_server(base + "/")
    assert status == 200 and "d1" in page
    assert websocket_address(page) == f"ws://127.0.0.1:{port + OFFSET}"
    status, content_type, body = get(base + "/api")
    assert (content_type, body) == ("application/json", '{"value": 1}')

    client = connect(page)
    saved_reload(project, child, "mysite/views.py", '"d1"', '"d2"', client)
    assert "d2" in get(base + "/")[2]

    # a template is a watched file of its own: its save reloads the pages
    assert "t1" in get(base + "/page")[2]
    (project.root / "templates/page.html").write_text("<html><head></head><body>t2</body></html>\n")
    assert client.recv() == "reload"
    assert "t2" in get(base + "/page")[2]
    client.close()
    # Django's own restart-on-change mode stayed off
    assert "Watching for file changes" not in child.output


PANDAS = """
import time
import pandas as pd

FRAME = pd.DataFrame({"a": [1, 2]})
SERIES = pd.Series([1.5, 2.5])
"""

PANDAS_MAIN = """
import time
import data

if __name__ == "__main__":
    held = data.FRAME
    print("started", flush=True)
    last = None
    while True:
        state = (data.FRAME is held, data.FRAME["a"].tolist(), data.SERIES.tolist())
        if state != last:
            print("STATE", state, flush=True)
            last = state
        time.sleep(0.02)
"""


def test_pandas_frames_compare_by_value(project):
    project.write("data.py", PANDAS)
    project.write("main.py", PANDAS_MAIN)
    child = project.start("run", "main.py", env=project.env(tool_log=True))
    child.expect(r"^STATE \(True, \[1, 2\], \[1.5, 2.5\]\)$")
    data = project.root / "data.py"
    # equal contents in new objects: nothing to do, the program keeps its frame
    start = len(child.lines)
    data.write_text(PANDAS.replace("import time\n", ""), encoding="utf-8")
    child.expect(f'Hot reloaded file "{data}"', start=start)
    report = "\n".join(line for _, line in child.lines[start:])
    assert "'FRAME: Dataframe', 'SERIES: Series'" in report
    assert "Pandas.Dataframe:" not in report and "Pandas.Series:" not in report
    start = len(child.lines)
    data.write_text(PANDAS.replace("[1, 2]", "[1, 3]"), encoding="utf-8")
    child.expect(r"^STATE \(False, \[1, 3\], \[1.5, 2.5\]\)$", start=start)
    child.expect(f'Hot reloaded file "{data}"', start=start)
    report = "\n".join(line for _, line in child.lines[start:])
    assert "Update Pandas.Dataframe: data.FRAME" in report, report


SQLALCHEMY = """
import builtins, sys, types
import pydevd  # a debugger attaching: the plugin's mementos are for frames it holds
import sqlalchemy
from sqlalchemy import text
from sqlalchemy.orm import Session

engine = sqlalchemy.create_engine("sqlite:///db.sqlite", echo=False, hide_parameters=True)
with engine.begin() as connection:
    connection.exec_driver_sql("create table t (x integer)")

# The debugger's place: it holds a breakpoint in `work`, so the tool may restart it.
Breakpoint = types.SimpleNamespace
core = getattr(builtins, "__dm_core__")
core.debugger_bridge = types.SimpleNamespace(
    debugger=object(), copy_breakpoints=lambda: {__file__: {1: Breakpoint(func_name="work")}})

def work(session, end):
    session.execute(text("insert into t values (2)"))
    mementos = locals()["__mementos__"]
    for memento in mementos:
        getattr(memento, end)()
    return [type(m).__name__ for m in mementos]

def other(session):
    return list(locals()["__mementos__"])

for end in ("restore", "cleanup"):
    with Session(engine) as session:
        session.execute(text("delete from t"))
        session.execute(text("insert into t values (1)"))
        made = work(session, end)
        session.commit()
        rows = [r[0] for r in session.execute(text("select x from t order by x"))]
        print("RUN", end, made, rows, other(session), flush=True)
"""


def test_sqlalchemy_savepoints_of_a_guarded_function(project):
    """The guard of a function the debugger may restart asks the plugin for a
    memento: a savepoint on the program's session, rolled back or kept."""
    project.write("app.py", SQLALCHEMY)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    assert "RUN restore ['DbMemento'] [1] []" in result.stdout
    assert "RUN cleanup ['DbMemento'] [1, 2] []" in result.stdout


def test_a_plugin_loads_with_its_framework(project):
    """The tool loads no plugin module before the program imports a framework,
    and then only that framework's plugin."""
    project.write("app.py", """
        import sys

        def loaded():
            return sorted(m.rsplit(".", 1)[1] for m in sys.modules
                          if m.startswith("kavesto.trellic.plugins.") and m.endswith("_plugin"))

        print("before", loaded(), flush=True)
        import flask
        print("after", loaded(), flush=True)
        """)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    assert "before []" in result.stdout.splitlines() and "after ['flask_plugin']" in result.stdout.splitlines()


def test_database_mementos_are_asked_for_once_a_debugger_arrives(project):
    """The database plugins' mementos are for frames a debugger holds: until pydevd
    is loaded the guards' switch stays off and no guarded call asks for them."""
    project.write("app.py", """
        import builtins
        import sqlalchemy
        print("switch", builtins.__dm_active__, flush=True)
        import pydevd
        print("switch", builtins.__dm_active__, flush=True)
        """)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    assert [l for l in result.stdout.splitlines() if l.startswith("switch")] == ["switch False", "switch True"]

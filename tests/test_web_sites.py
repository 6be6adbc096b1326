"""Small but real web sites under `kavesto run`, checked over HTTP after each save.

The Flask site (tests/fixtures/flask_site) has views that import `request`, a
helper that uses `current_app`, `g` and `session`, and a SQLAlchemy model on
SQLite; its next versions are the `*_v2.py` files beside it."""
import shutil
import socket
import time
from pathlib import Path

import pytest
import websocket

from browser_testing import Browser, chromium_path
from kavesto.trellic.frames import import_hooks
from web_testing import free_app_port, get, wait_for_server, websocket_address

pytestmark = pytest.mark.skipif(not hasattr(import_hooks, "tracking_import"),
                                reason="the import hook does not pass imports to the plugins yet")

FIXTURES = Path(__file__).resolve().parent / "fixtures"


def copy_site(project, name):
    for source in (FIXTURES / name).rglob("*"):
        if source.is_file() and "_v" not in source.stem:
            target = project.root / source.relative_to(FIXTURES / name)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def body(url):
    status, _, text = get(url)
    assert status == 200, (url, status, text)
    return text


class Site:
    def __init__(self, project, child, name):
        self.project, self.child, self.name = project, child, name

    def save(self, stem, *expected, text=None):
        """Saves the next version of a module (or the given text) and waits for
        the lines the user is shown (the reload's action lines, a message);
        returns what the save printed."""
        start = len(self.child.lines)
        path = self.project.root / f"{stem}.py"
        if text is None:
            text = (FIXTURES / self.name / f"{stem}_v2.py").read_text(encoding="utf-8")
        path.write_text(text, encoding="utf-8")
        for pattern in expected:
            self.child.expect(pattern, start=start)
        return "\n".join(line for _, line in self.child.lines[start:])


@pytest.fixture
def flask_site(project):
    copy_site(project, "flask_site")
    port = free_app_port()
    child = project.start("run", "main.py", str(port), env=project.env(DM_PAGERELOADONSTART="0"))
    base = f"http://127.0.0.1:{port}"
    wait_for_server(base + "/rules")
    return Site(project, child, "flask_site"), base


def test_flask_site_views_helpers_and_models_reload(flask_site):
    site, base = flask_site
    assert body(base + "/hello?who=x") == "hello x"
    assert body(base + "/add?name=a") == "added"
    assert body(base + "/items") == "item a"
    assert body(base + "/who") == "site_app:anon:1"
    rules = body(base + "/rules")

    # modules that import the framework's context globals reload
    site.save("helpers", "^Update Function: helpers.visitor$")
    assert body(base + "/who") == "site_app as anon:1"
    site.save("views", "^Update Function: views.hello$", "^Add Function: views.new$")
    assert body(base + "/hello") == "hello v2"
    # the new route answers with its view; the others were not registered twice
    assert body(base + "/new?x=1") == "new 1"
    assert body(base + "/about") == "about"  # a blueprint's view in the same file
    assert body(base + "/rules").split() == sorted(rules.split() + ["/new"])

    # a model's method: its mapped columns, table and mapper stay the running ones
    report = site.save("models", "^Update Method: models.Item.label$")
    assert "models.Item.id" not in report and "models.Item.name" not in report
    assert body(base + "/add?name=b") == "added"
    assert body(base + "/items") == "thing a,thing b"


@pytest.mark.parametrize("old, new, told", [
    ('@app.route("/hello")', '@app.route("/hi")', 'view "hello" routed as \'/hi\''),
    ('@app.route("/who")\n', "", 'the route of view "who" was removed'),
])
def test_flask_routing_that_cannot_change_is_refused(flask_site, old, new, told):
    site, base = flask_site
    views = (site.project.root / "views.py").read_text(encoding="utf-8")
    assert old in views
    edited = views.replace(old, new).replace('"v1"', '"v2"')
    report = site.save("views", "routing of the running Flask application cannot change", text=edited)
    assert told in report and "the change was not applied" in report
    # nothing of the save was applied, and the site serves on with its old code
    # (the check runs after the save's actions, which are then rolled back)
    wait_until(lambda: body(base + "/hello") == "hello v1")
    assert body(base + "/who") == "site_app:anon:1"


def test_flask_application_of_the_main_script_reloads(project):
    """The views and `app.run` in the main script: the sandbox runs it under a
    name that is not "__main__", and its routes still stand for the served ones."""
    copy_site(project, "flask_script")
    port = free_app_port()
    child = project.start("run", "app.py", str(port), env=project.env(DM_PAGERELOADONSTART="0"))
    site, base = Site(project, child, "flask_script"), f"http://127.0.0.1:{port}"
    wait_for_server(base + "/")
    assert body(base + "/") == "index 2"
    report = site.save("app", "^Update Function: __main__.index$", "^Add Function: __main__.count$")
    assert "routing" not in report and "rolled back" not in report
    # the edited view and the new route answer; the module's state is the running one
    assert body(base + "/") == "home 3"
    assert body(base + "/count") == "count 3"


def free_port_above(lowest):
    for port in range(65535, lowest, -1):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no free port")


def test_an_application_on_a_high_port_serves_with_its_page_refresher(project):
    """The application's port plus the refresher's offset is no port: the
    refresher takes a free one and the application serves."""
    copy_site(project, "flask_site")
    port = free_port_above(65535 - 4512)
    project.start("run", "main.py", str(port), env=project.env(DM_PAGERELOADONSTART="0"))
    _, content_type, page = wait_for_server(f"http://127.0.0.1:{port}/")
    assert content_type.startswith("text/html")
    client = websocket.create_connection(websocket_address(page), timeout=5)
    client.close()


def test_flask_run_command_gets_the_page_refresh(project):
    """`flask run` starts werkzeug through its own import of `run_simple`."""
    copy_site(project, "flask_site")
    port = free_app_port()
    project.start("run", "-m", "flask", "--app", "views", "run", "--port", str(port),
                  env=project.env(DM_PAGERELOADONSTART="0"))
    _, _, page = wait_for_server(f"http://127.0.0.1:{port}/")
    client = websocket.create_connection(websocket_address(page), timeout=10)
    template = project.root / "templates" / "index.html"
    template.write_text(template.read_text(encoding="utf-8").replace("first", "second"), encoding="utf-8")
    assert client.recv() == "reload"
    client.close()
    assert '<p id="content">second</p>' in body(f"http://127.0.0.1:{port}/")


def test_django_project_views_models_and_templates_reload(project):
    copy_site(project, "django_site")
    migrated = project.python("manage.py", "migrate", "-v0")
    assert migrated.returncode == 0, migrated.stderr
    port = free_app_port()
    child = project.start("run", "manage.py", "runserver", f"127.0.0.1:{port}",
                          env=project.env(DM_PAGERELOADONSTART="0"))
    site, base = Site(project, child, "django_site"), f"http://127.0.0.1:{port}/notes/"
    _, _, page = wait_for_server(base)
    assert body(base + "add?text=a") == "added"
    assert body(base + "labels") == "note a"

    # a model's method: the model keeps its fields and its place in the app registry
    report = site.save("notes/models", "^Update Method: notes.models.Note.label$")
    assert "Note.text" not in report and "already registered" not in child.output
    assert body(base + "registered") == "True"
    assert body(base + "labels") == "memo a"
    site.save("notes/views", "^Update Function: notes.views.add$")
    assert body(base + "add?text=b") == "stored"
    assert body(base + "labels") == "memo a,memo b"

    client = websocket.create_connection(websocket_address(page), timeout=10)
    template = project.root / "notes" / "templates" / "notes" / "index.html"
    template.write_text(template.read_text(encoding="utf-8").replace("first", "second"), encoding="utf-8")
    assert client.recv() == "reload"
    client.close()
    assert '<p id="content">second</p>' in body(base)


@pytest.mark.skipif(chromium_path() is None, reason="chromium is not installed (./dev installs it)")
def test_a_template_save_reloads_the_page_in_a_real_browser(flask_site):
    site, base = flask_site
    browser = Browser(base + "/")
    try:
        browser.wait_for("document.getElementById('content') && document.getElementById('content').textContent",
                         "first")
        # the page's script is connected to the refresher before the save
        browser.wait_for("typeof socket !== 'undefined' && socket.readyState", 1)
        browser.evaluate("window.unreloaded = true")
        template = site.project.root / "templates" / "index.html"
        template.write_text(template.read_text(encoding="utf-8").replace("first", "second"), encoding="utf-8")
        browser.wait_for("document.getElementById('content') && document.getElementById('content').textContent",
                         "second")
        assert browser.evaluate("window.unreloaded === true") is False  # a new page, not an edited one
    finally:
        browser.close()

"""The Flask plugin on a real Flask application: route registration switched off
in a reload context, the server wrappers' port and page-refresher set-up, and the
script put into the views' HTML results."""
import gzip
import types

import flask
import flask.app
import pytest
import waitress
import werkzeug.serving

from kavesto.trellic.environ import env
from kavesto.trellic.plugins import flask_plugin as fp
from kavesto.trellic.plugins import page_reload as pr


class Refresher:
    def __init__(self):
        self.delays = []

    def reload_page_after(self, delay):
        self.delays.append(delay)


class Recording(fp.FlaskPlugin):
    """Records its page refreshers instead of starting websocket servers."""

    def create_page_refresher(self, port):
        self.ports = getattr(self, "ports", []) + [port]
        return Refresher()


def plugin(cls=fp.FlaskPlugin):
    return cls(types.SimpleNamespace())


def test_routes_register_nothing_inside_a_reload_context():
    app = flask.Flask("routes")

    def view():
        return "v"

    for leave in ("normally", "through an error"):
        with pytest.raises(KeyError) if leave != "normally" else _nothing(), plugin().reload_context(1, 2) as pair:
            assert pair == (1, 2)
            assert app.route("/x")(view) is view and app.get("/y")(view) is view
            if leave != "normally":
                raise KeyError
        assert [r.rule for r in app.url_map.iter_rules()] == ["/static/<path:filename>"]
        assert "route" not in flask.Flask.__dict__
    app.route("/z")(view)
    assert "/z" in [r.rule for r in app.url_map.iter_rules()]


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("name, patched", [("flask.app", True), ("flask.app.extra", False),
                                           ("other.flask.app", False), ("flask", False)])
def test_only_flask_app_installs_the_server_patches(name, patched):
    class Counting(fp.FlaskPlugin):
        def patch_run_simple(self):
            self.done = getattr(self, "done", []) + ["run_simple"]

        def patch_waitress_serve(self):
            self.done = getattr(self, "done", []) + ["serve"]

    counting = plugin(Counting)
    counting.on_import(types.ModuleType(name))
    assert getattr(counting, "done", []) == (["run_simple", "serve"] if patched else [])


@pytest.fixture
def servers(monkeypatch):
    """werkzeug's run_simple and waitress's serve replaced by recorders, then wrapped."""
    calls = []
    monkeypatch.setattr(werkzeug.serving, "run_simple", lambda *a, **k: calls.append(("run_simple", a, k)) or 7)
    monkeypatch.setattr(waitress, "serve", lambda *a, **k: calls.append(("serve", a, k)))
    recording = plugin(Recording)
    recording.patch_run_simple()
    recording.patch_waitress_serve()
    return recording, calls


OFF = {"use_reloader": False}


# The last two columns: what the program's own server function is given
# (werkzeug's restart-on-change mode is always switched off).
@pytest.mark.parametrize("server, args, kwargs, port, passed_args, passed_kwargs", [
    ("run_simple", ("localhost", 5000, "app"), {}, 5000, ("localhost", 5000, "app"), OFF),
    ("run_simple", (), {"hostname": "localhost", "port": 5001, "application": "app"}, 5001,
     (), {"hostname": "localhost", "port": 5001, "application": "app", **OFF}),
    ("run_simple", ("localhost", 5002, "app"), {"use_reloader": True, "use_debugger": True}, 5002,
     ("localhost", 5002, "app"), {"use_reloader": False, "use_debugger": True}),
    ("run_simple", ("localhost", 5003, "app", True, True), {}, 5003, ("localhost", 5003, "app", False, True), {}),
    ("serve", ("app",), {"port": "8080"}, 8080, ("app",), {"port": "8080"}),
    ("serve", ("app",), {"listen": "127.0.0.1:8090 [::1]:8091"}, 8090,
     ("app",), {"listen": "127.0.0.1:8090 [::1]:8091"}),
    ("serve", ("app",), {}, 8080, ("app",), {}),
])
def test_server_starts_create_the_page_refresher(servers, monkeypatch, server, args, kwargs, port,
                                                 passed_args, passed_kwargs):
    recording, calls = servers
    module = werkzeug.serving if server == "run_simple" else waitress
    assert getattr(module, server).__name__ == "wrapper"
    assert getattr(module, server)(*args, **kwargs) is None
    assert recording.ports == [port] and recording.page_refresher.delays == [1.0]
    assert calls == [(server, passed_args, passed_kwargs)]
    monkeypatch.setattr(env, "page_reload_on_start", False)
    getattr(module, server)(*args, **kwargs)
    assert recording.page_refresher.delays == []


def test_a_failed_refresher_set_up_still_starts_the_server(servers):
    recording, calls = servers
    werkzeug.serving.run_simple("localhost")  # no port: an internal error of the set-up
    assert calls == [("run_simple", ("localhost",), OFF)] and recording.page_refresher is None


@pytest.fixture
def client(monkeypatch):
    monkeypatch.setattr(flask.app.Flask, "dispatch_request", flask.app.Flask.dispatch_request)
    app = flask.Flask("pages")
    page = "<html><head></head><body>ok</body></html>"
    routes = {
        "/text": lambda: page,
        "/short": lambda: "short",
        "/response": lambda: flask.Response(page, content_type="text/html; charset=utf-8"),
        "/json": lambda: flask.jsonify(a=1),
        "/tuple": lambda: (page, 201),
        "/stream": lambda: flask.Response((part for part in [page]), content_type="text/html"),
        "/latin": lambda: flask.Response("<head>caf\xe9".encode("latin-1"), content_type="text/html"),
        "/gzip": lambda: flask.Response(gzip.compress(page.encode()), content_type="text/html",
                                        headers={"Content-Encoding": "gzip"}),
    }
    for rule, view in routes.items():
        app.add_url_rule(rule, rule, view)
    web = plugin()
    web.patch_response_injection()
    return app.test_client(), web, page


def test_html_results_carry_the_script(client):
    test_client, web, page = client
    assert test_client.get("/text").text == page  # no refresher yet
    web.page_refresher = pr.PageRefresher("127.0.0.1", 1, web.logger)
    web.page_refresher.script = "<s/>"
    expected = {
        "/text": page.replace("<head>", "<head><s/>"),
        "/short": "short",  # not an HTML document
        "/response": page.replace("<head>", "<head><s/>"),
        "/json": '{"a":1}\n',
        "/tuple": page,
        "/stream": page,
    }
    for rule, body in expected.items():
        answer = test_client.get(rule)
        assert (answer.text, answer.headers.get("Content-Length")) == (
            body, None if rule == "/stream" else str(len(body.encode()))), rule
    assert test_client.get("/latin").data == "<head>caf\xe9".encode("latin-1")
    assert gzip.decompress(test_client.get("/gzip").data).decode() == page

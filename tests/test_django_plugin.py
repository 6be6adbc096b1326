"""The Django plugin on a real (in-memory SQLite) Django: the atomic-block memento,
the runserver wrappers, the response injection and the page reloads."""
import types

import django
import pytest
from django.conf import settings

if not settings.configured:
    settings.configure(DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
                       INSTALLED_APPS=[], ALLOWED_HOSTS=["*"], USE_TZ=False, ROOT_URLCONF=[])
    django.setup()

import django.core.handlers.base  # noqa: E402
import django.core.management  # noqa: E402
import django.core.management.commands.runserver as runserver  # noqa: E402
from django.db import connection  # noqa: E402
from django.http import HttpResponse, JsonResponse, StreamingHttpResponse  # noqa: E402

from kavesto.trellic.diagnostics import errors  # noqa: E402
from kavesto.trellic.environ import env  # noqa: E402
from kavesto.trellic.frames import frame_reload_manager as frm  # noqa: E402
from kavesto.trellic.plugins import django_plugin as dp  # noqa: E402
from kavesto.trellic.plugins import page_reload as pr  # noqa: E402


class Refresher:
    def __init__(self):
        self.delays, self.reloads = [], 0

    def reload_page_after(self, delay):
        self.delays.append(delay)

    def reload_page(self):
        self.reloads += 1


class Recording(dp.DjangoPlugin):
    def create_page_refresher(self, port):
        self.ports = getattr(self, "ports", []) + [port]
        return Refresher()


def plugin(cls=dp.DjangoPlugin):
    return cls(types.SimpleNamespace(core=types.SimpleNamespace(debugger_bridge=None)))


@pytest.fixture
def table():
    with connection.cursor() as cursor:
        cursor.execute("create table if not exists t (x integer)")
        cursor.execute("delete from t")

    def rows():
        with connection.cursor() as cursor:
            cursor.execute("select x from t order by x")
            return [row[0] for row in cursor.fetchall()]

    def insert(value):
        with connection.cursor() as cursor:
            cursor.execute("insert into t values (%s)", [value])

    return types.SimpleNamespace(rows=rows, insert=insert)


@pytest.mark.parametrize("calls, rows", [
    (["restore"], [1]),
    (["restore", "restore"], [1]),
    (["restore", "cleanup"], [1]),
    (["cleanup"], [1, 2]),
    (["cleanup", "cleanup"], [1, 2]),
    (["cleanup", "restore"], [1, 2]),
])
def test_the_atomic_block_memento(table, calls, rows):
    table.insert(1)
    memento = dp.DbMemento(plugin())
    assert connection.in_atomic_block
    table.insert(2)
    for call in calls:
        getattr(memento, call)()
    assert memento.finished and not connection.in_atomic_block
    assert table.rows() == rows


def test_mementos_need_the_settings_variable(monkeypatch):
    class Held(dp.DjangoPlugin):
        def find_reloaded_function(self):
            return True

    for value in (None, ""):
        if value is None:
            monkeypatch.delenv("DJANGO_SETTINGS_MODULE", raising=False)
        else:
            monkeypatch.setenv("DJANGO_SETTINGS_MODULE", value)
        assert plugin(Held).create_function_memento() is None
    monkeypatch.setenv("DJANGO_SETTINGS_MODULE", "site.settings")
    assert plugin().create_function_memento() is None  # no debugger holds the frame
    memento = plugin(Held).create_function_memento()
    assert isinstance(memento, dp.DbMemento)
    memento.cleanup()


@pytest.fixture
def command(monkeypatch):
    """runserver's handle and get_handler replaced by recorders, then wrapped."""
    calls = []
    monkeypatch.setattr(runserver.Command, "handle", lambda *a, **k: calls.append(("handle", a, k)) or "handled")
    monkeypatch.setattr(runserver.Command, "get_handler", lambda *a, **k: calls.append(("get_handler", a, k)) or "h")
    recording = plugin(Recording)
    recording.patch_runserver()
    recording.patch_get_handler()
    return recording, calls


@pytest.mark.parametrize("options, port", [
    ({}, 8000),
    ({"addrport": None}, 8000),
    ({"addrport": ""}, 8000),
    ({"addrport": "0.0.0.0:8001"}, 8001),
    ({"addrport": "8002", "use_reloader": True}, 8002),
    ({"addrport": "[::1]:8003"}, 8003),
])
def test_runserver_learns_its_port_and_never_reloads_itself(command, options, port):
    recording, calls = command
    cmd = runserver.Command()
    assert runserver.Command.handle(cmd, **options) == "handled"
    assert recording.server_port == port
    assert calls == [("handle", (cmd,), {**options, "use_reloader": False})]
    assert cmd.get_handler(1, x=2) == "h" and calls[-1] == ("get_handler", (cmd, 1), {"x": 2})
    assert recording.ports == [port] and recording.page_refresher.delays == [2.0]


def test_runserver_set_up_errors_are_internal_errors(command, monkeypatch):
    recording, calls = command
    # the page refresher's set-up failing never keeps the server from serving
    cmd = runserver.Command()
    assert cmd.get_handler() == "h"  # before handle: the port is unknown
    assert calls == [("get_handler", (cmd,), {})]
    with pytest.raises(errors.HandledError):
        runserver.Command.handle(runserver.Command(), addrport="localhost")
    assert calls == [("get_handler", (cmd,), {})] and recording.page_refresher is None
    monkeypatch.setattr(env, "page_reload_on_start", False)
    runserver.Command.handle(runserver.Command(), addrport="9000")
    runserver.Command().get_handler()
    assert recording.page_refresher.delays == []


def test_the_management_package_brings_the_runserver_patch():
    class Counting(dp.DjangoPlugin):
        def patch_runserver(self):
            self.done = getattr(self, "done", 0) + 1

        def patch_get_handler(self):
            pass

    counting = plugin(Counting)
    counting.on_import(types.ModuleType("django.core.management.commands.runserverx"))
    assert getattr(counting, "done", 0) == 0
    counting.on_import(django.core.management)
    counting.on_import(runserver)
    assert counting.done == 1


@pytest.fixture
def responses(monkeypatch):
    monkeypatch.setattr(django.core.handlers.base.BaseHandler, "get_response",
                        django.core.handlers.base.BaseHandler.get_response)
    web = plugin()
    web.patch_response_injection()

    def answer(response):
        handler = django.core.handlers.base.BaseHandler()
        handler._middleware_chain = lambda request: response
        return handler.get_response(types.SimpleNamespace(close=lambda: None))

    return web, answer


def test_html_responses_carry_the_script(responses):
    web, answer = responses
    page = "<html><head></head>caf\xe9</html>"
    assert answer(HttpResponse(page)).content == page.encode()  # no refresher yet
    web.page_refresher = pr.PageRefresher("127.0.0.1", 1, web.logger)
    web.page_refresher.script = "<s/>"
    injected = page.replace("<head>", "<head><s/>").encode()
    cases = [
        (HttpResponse(page, content_type="text/html; charset=utf-8"), injected),
        (HttpResponse("plain", content_type="text/html"), b"plain"),  # not an HTML document
        (JsonResponse({"a": 1}), b'{"a": 1}'),
        (HttpResponse(b"<head>", content_type=None), b"<head><s/>"),  # Django's default type is HTML
        (HttpResponse("<head>\xe9".encode("latin-1"), content_type="text/html"), "<head>\xe9".encode("latin-1")),
    ]
    for response, body in cases:
        response["Content-Length"] = "1"
        got = answer(response)
        assert got.content == body
        assert got["Content-Length"] == ("1" if body in (b'{"a": 1}', "<head>\xe9".encode("latin-1"))
                                         else str(len(body)))
    response = HttpResponse(page)
    del response["Content-Type"]
    assert answer(response).content == page.encode()
    streaming = answer(StreamingHttpResponse(iter([b"<head>"]), content_type="text/html"))
    assert b"".join(streaming.streaming_content) == b"<head>"


def test_page_reloads_after_reloads_and_template_changes(monkeypatch):
    class UpdateFrame:
        pass

    monkeypatch.setattr(frm, "UpdateFrame", UpdateFrame, raising=False)
    web = plugin()
    web.on_after_reload("p.py", [])
    web.on_other_file_modified("t.html")
    web.page_refresher = Refresher()
    web.on_after_reload("p.py", [UpdateFrame()])
    assert web.page_refresher.reloads == 0
    web.on_after_reload("p.py", [object()])
    web.on_other_file_modified("t.html")
    assert web.page_refresher.reloads == 2
    with web.reload_context(1, 2) as pair:
        assert pair == (1, 2)

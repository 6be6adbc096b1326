"""The README's example kavesto_config.py does what the README says of it."""
import re
import time

from kavesto_testing import REPO
from web_testing import free_app_port, get, wait_for_server


def example_config():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("## kavesto_config.py", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


APP = """
import time
import helper
from migrations import first
print("started", flush=True)
while True:
    time.sleep(0.05)
    print("tick", helper.VALUE, first.VALUE, flush=True)
"""


def test_the_example_configuration(project):
    project.write("kavesto_config.py", example_config())
    project.write("helper.py", "VALUE = 1\n\ndef spare():\n    pass\n")
    project.write("migrations/__init__.py", "")
    project.write("migrations/first.py", "VALUE = 1\n")
    project.write("app.py", APP)
    child = project.start("run", "app.py")
    child.expect("^tick 1 1$")
    # a save is applied; the hook reports it and, verbose being off, nothing else is listed
    (project.root / "helper.py").write_text("VALUE = 2\n\ndef spare():\n    pass\n")
    child.expect(r"^helper\.py: \d+ change\(s\) applied$")
    child.expect("^tick 2 1$")
    assert "Update Module" not in child.stdout
    # an ignored file is never reloaded
    mark = len(child.lines)
    (project.root / "migrations" / "first.py").write_text("VALUE = 2\n")
    time.sleep(1.5)
    child.expect("^tick 2 1$", start=len(child.lines) - 1)
    assert not [l for _, l in child.lines[mark:] if "first.py" in l]
    # full_reload_on_desync: a save that cannot be applied restarts the program, which loads the new file
    (project.root / "helper.py").write_text("VALUE = 3\n")
    child.expect("^started$")
    child.expect("^tick 3 2$")


def test_flask_run_in_debug_mode_hot_reloads_without_its_reloader(project):
    """The README's `flask` command line: debug mode asks for werkzeug's reloader,
    which would restart the program at every save; the save is applied in place."""
    project.write("views.py", """
        from flask import Flask
        app = Flask(__name__)

        @app.route("/")
        def index():
            return "v1"
        """)
    port = free_app_port()
    child = project.start("run", "-m", "flask", "--app", "views", "run", "--port", str(port),
                          env=project.env(FLASK_DEBUG="1", DM_PAGERELOADONSTART="0"))
    assert wait_for_server(f"http://127.0.0.1:{port}/")[2] == "v1"
    path = project.root / "views.py"
    path.write_text(path.read_text().replace('"v1"', '"v2"'))
    child.expect("^Update Function: views.index$")
    assert get(f"http://127.0.0.1:{port}/")[2] == "v2"
    assert "Restarting with" not in child.output and "Detected change" not in child.output

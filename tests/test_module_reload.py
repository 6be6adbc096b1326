"""Reloads of whole modules through `python3 -m kavesto run`: the new version runs
in a sandbox beside the running program (the main block and the running loop are
not started again), and a new version that does not load is rolled back while
the program goes on with the old code."""
import pytest

HOOKS_CONFIG = """
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("EVENT after_reload", path.name, [str(a) for a in actions], flush=True)
    def after_rollback(self, path, actions):
        print("EVENT after_rollback", path.name, flush=True)
"""

MAIN = """
import time
import helper
print("top", {version}, flush=True)
if __name__ == "__main__":
    print("main block", flush=True)
print("started", flush=True)
while True:
    time.sleep(0.02)
    print("tick", helper.VALUE, flush=True)
"""


@pytest.fixture
def running(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", MAIN.format(version=1))
    child = project.start("run", "app.py")
    child.expect("^started")
    return project, child


def test_a_main_script_reloads_without_starting_again(running):
    project, child = running
    path = project.root / "app.py"
    path.write_text(MAIN.format(version=2))
    # (stdout and stderr arrive through two pipes: only lines of one stream keep their order)
    child.expect(f'Hot reloaded file "{path}"')  # the running loop was not started again
    child.expect("^top 2$", start=0)  # the new body up to the running loop, in the sandbox
    child.expect("^EVENT after_reload app.py")
    child.expect("^tick 1$")
    out = [line for stream, line in child.lines if stream == "out"]
    assert out.count("main block") == 1 and out.count("top 1") == 1
    assert not [line for line in out if line.startswith("Delete")]  # the running side knows its imports too
    assert child.proc.poll() is None


@pytest.mark.parametrize("text, shown", [
    ("VALUE = (\n", "SyntaxError"),
    ("VALUE = 2\nraise LookupError('the new version fails')\n", "LookupError: the new version fails"),
    ("VALUE = 2\nreturn VALUE\n", "SyntaxError: 'return' outside function"),
])
def test_a_new_version_that_does_not_load_is_rolled_back(running, text, shown):
    project, child = running
    path = project.root / "helper.py"
    path.write_text(text)
    child.expect(shown)
    child.expect("^EVENT after_rollback helper.py$", start=0)
    child.expect("^tick 1$")
    assert "Hot reloaded file" not in child.stderr and child.proc.poll() is None
    path.write_text("VALUE = 1\nOTHER = 2\n")  # the next good save reloads
    child.expect(f'Hot reloaded file "{path}"', start=0)
    child.expect("^EVENT after_reload helper.py", start=0)
    child.expect("^tick 1$")

import pytest

from kavesto_testing import Project


@pytest.fixture
def project(tmp_path):
    """A temporary project directory with its own HOME; started children are killed at the end."""
    root = tmp_path / "project"
    home = tmp_path / "home"
    root.mkdir()
    home.mkdir()
    proj = Project(root=root, home=home)
    children = []
    original_start = proj.start

    def start(*args, **kwargs):
        child = original_start(*args, **kwargs)
        children.append(child)
        return child

    proj.start = start
    yield proj
    for child in children:
        child.kill()


@pytest.fixture
def tracer():
    """A Python trace function installed for the test; it records the names of the calls it sees."""
    import sys

    calls = []

    def trace(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)
        return None

    trace.calls = calls
    previous = sys.gettrace()
    sys.settrace(trace)
    try:
        yield trace
    finally:
        sys.settrace(previous)

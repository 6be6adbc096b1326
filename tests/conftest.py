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

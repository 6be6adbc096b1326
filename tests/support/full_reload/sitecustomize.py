"""Put on a child interpreter's path (`Project.env(full_reload=True)`), this
module turns the reuse of unchanged blocks off in that child: every reload
builds the new version of a file from nothing, as a reference for what the
reuse must give."""
import runpy
from pathlib import Path

set_dev_switch = runpy.run_path(str(Path(__file__).resolve().parent.parent / "dev_switch.py"))["set_dev_switch"]
set_dev_switch("incremental_reload", False)
set_dev_switch("check_running_tree", True)  # as in every child of the tests

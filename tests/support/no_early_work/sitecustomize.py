"""Put on a child interpreter's path, this module turns off the reload work that
starts while the merge period runs: every reload does all its work after the
period, as a reference for what the early work must give."""
import runpy
from pathlib import Path

set_dev_switch = runpy.run_path(str(Path(__file__).resolve().parent.parent / "dev_switch.py"))["set_dev_switch"]
set_dev_switch("early_reload_work", False)
set_dev_switch("check_running_tree", True)  # as in every child of the tests

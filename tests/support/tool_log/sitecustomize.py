"""Put on a child interpreter's path (`Project.env(tool_log=True)`), this
module turns the console handler of the tool's logger on in that child: every
record the tool logs is written to the child's standard error, one line
"[LEVEL]:(seconds)message" followed by the record's data, as a development
build shows them. A release build keeps its console silent.

Python imports `sitecustomize` at start-up, before the tool's logger exists, so
the logger is created with the changed switch."""
from kavesto.trellic import build_config

_release_settings = build_config.build_settings


def build_settings():
    record = _release_settings()
    record.console_logging = True
    record.dev.check_running_tree = True  # as in every child of the tests (support/checked/)
    return record


build_config.build_settings = build_settings

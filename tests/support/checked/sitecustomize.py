"""Put on the path of every child interpreter the tests start (see
`kavesto_testing.child_env`), this module turns on the check of the running
tree: each module update also builds the running module's tree in full and
fails the reload when the tree it took unchanged parts of over from the last
update differs from it. Each of the other `sitecustomize` modules here turns it
on too, since only the first one on the path is imported. (It imports nothing
else: a child's start must load what it loads without the tests.)"""
from kavesto.trellic import build_config

_release_settings = build_config.build_settings


def build_settings():
    record = _release_settings()
    record.dev.check_running_tree = True
    return record


build_config.build_settings = build_settings

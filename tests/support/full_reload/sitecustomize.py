"""Put on a child interpreter's path (`Project.env(full_reload=True)`), this
module turns the reuse of unchanged blocks off in that child: every reload
builds the new version of a file from nothing, as a reference for what the
reuse must give."""
from kavesto.trellic import build_config

_release_settings = build_config.build_settings


def build_settings():
    record = _release_settings()
    record.dev.incremental_reload = False
    return record


build_config.build_settings = build_settings

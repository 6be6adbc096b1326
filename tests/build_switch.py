"""Build switches for tests: `build_settings` replaced by one that returns
records with some fields changed (dotted names reach the `dev` and
`log_settings` groups)."""
import copy

from kavesto.trellic import build_config


def patch_build(monkeypatch, **fields):
    """Every later `build_settings()` returns a fresh record with `fields` set;
    `dev__log_file=...` sets `record.dev.log_file`."""
    original = getattr(build_config.build_settings, "unpatched", build_config.build_settings)

    def build_settings():
        record = original()
        record.dev = copy.copy(record.dev)
        record.log_settings = copy.copy(record.log_settings)
        for name, value in fields.items():
            target = record
            *groups, last = name.split("__")
            for group in groups:
                target = getattr(target, group)
            setattr(target, last, value)
        return record

    build_settings.unpatched = original
    monkeypatch.setattr(build_config, "build_settings", build_settings)
    return build_settings

"""Sets a switch of the build record's `dev` part in a child interpreter, for
the `sitecustomize` modules of the folders beside this one: the tool looks
`build_settings` up at each use, so the wrapped one is what it reads."""
from kavesto.trellic import build_config


def set_dev_switch(name, value):
    release_settings = build_config.build_settings

    def build_settings():
        record = release_settings()
        setattr(record.dev, name, value)
        return record

    build_config.build_settings = build_settings

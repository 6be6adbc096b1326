"""A logging handler that keeps the records it is given, for tests that look at
what the tool logged."""
import logging


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def texts(self):
        return [(r.levelname, r.msg) for r in self.records]

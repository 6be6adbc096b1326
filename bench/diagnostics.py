"""Cost of the logger, the anonymiser and the disk cache on their hot paths.

    /usr/bin/python3 bench/diagnostics.py
"""
import logging
import sys
import tempfile
import timeit
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=3)) / number


def main():
    from kavesto.trellic import build_config
    from kavesto.trellic.diagnostics import logger
    from kavesto.trellic.diagnostics.anonymizer import Anonymizer
    from kavesto.trellic.diagnostics.disk_cache import CacheEntry, DiskCache

    log = logger.app_log
    log.console_handler.setLevel(60)  # measure the tool, not the terminal
    log.buffer_handler.batch_sink = lambda batch: None
    n = 100_000
    print(f"app_log.debug below the threshold: {per_call(lambda: log.debug('x'), n) * 1e9:.0f} ns")
    print(f"app_log.info, buffered record: {per_call(lambda: log.info('x', {'k': 1}), n // 4) * 1e6:.2f} us")
    record = logging.LogRecord("kavesto", logging.INFO, __file__, 1, "m", None, None)
    handler = logger.BufferedReportHandler()
    handler.batch_sink = lambda batch: None
    handler.capacity = 10**9
    print(f"buffering handler, one record: {per_call(lambda: handler.handle(record), n) * 1e9:.0f} ns")

    anon = Anonymizer()
    original = build_config.build_settings

    def aliasing():
        record = original()
        record.plain_output = False
        return record

    build_config.build_settings = aliasing
    anon.alias_name("known")
    print(f"alias_name, known name: {per_call(lambda: anon.alias_name('known'), n) * 1e9:.0f} ns")
    print(f"alias_path, 4 parts: {per_call(lambda: anon.alias_path('/a/b/c/main.py'), n // 4) * 1e6:.2f} us")
    build_config.build_settings = original

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        source = root / "app.py"
        source.write_text("x = 1\n" * 200)
        cache = DiskCache(root, "bench")
        cache.store(CacheEntry(source))
        print(f"DiskCache.load, hit: {per_call(lambda: cache.load(source), 5000) * 1e6:.1f} us")
        print(f"DiskCache.store, new entry: {per_call(lambda: cache.store(CacheEntry(source)), 2000) * 1e6:.1f} us")


if __name__ == "__main__":
    main()

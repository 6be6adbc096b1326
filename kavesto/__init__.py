"""Kavesto: hot reloading for Python programs.

The tool itself is the native extension ``kavesto.trellic``; this package only
holds it, the version and the ``python -m kavesto`` entry.
"""
from kavesto.__version__ import version as __version__

__all__ = ["__version__"]

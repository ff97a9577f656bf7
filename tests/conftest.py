"""Shared pytest setup for the Python surface of Quillmarsh.

`make test-python` puts the build directory on PYTHONPATH. When pytest is run
directly (`.venv/bin/python -m pytest tests`), fall back to the in-tree build
so that `import Quillmarsh` works in every test module.
"""

import importlib.util
import pathlib
import sys

_BUILD_DIR = pathlib.Path(__file__).resolve().parent.parent / "build"

if importlib.util.find_spec("Quillmarsh") is None and _BUILD_DIR.is_dir():
    sys.path.insert(0, str(_BUILD_DIR))

"""Every ```python block of README.md runs, in order, as one program.

The blocks run in a fresh interpreter (they create objects, threads and
indexes of their own), compiled under the name README.md with their own line
numbers, so a failing example points at its line in the README.
"""

import os
import pathlib
import re
import subprocess
import sys

import Quillmarsh

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

RUNNER = r"""
for line, code in BLOCKS:
    exec(compile("\n" * line + code, "README.md", "exec"), NAMESPACE)
"""


def python_blocks(text):
    """(line of the first code line minus one, code) of every ```python block."""
    return [
        (text.count("\n", 0, m.start(1)), m.group(1))
        for m in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M)
    ]


def module_env():
    env = dict(os.environ)
    here = os.path.dirname(Quillmarsh.__file__)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    return env


def test_readme_examples_run():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "README.md has no ```python blocks"
    program = f"BLOCKS = {blocks!r}\nNAMESPACE = {{'__name__': '__readme__'}}\n" + RUNNER
    done = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, env=module_env(), timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr

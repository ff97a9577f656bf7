"""Every program in examples/ runs to the end in a fresh interpreter and prints its results."""

import os
import pathlib
import subprocess
import sys

import pytest
import Quillmarsh

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parent.parent / "examples").glob("*.py"))


def module_env():
    env = dict(os.environ)
    here = os.path.dirname(Quillmarsh.__file__)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    return env


def test_there_are_examples():
    assert {p.name for p in EXAMPLES} >= {"demo.py", "event_log.py", "orders.py"}


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(example):
    done = subprocess.run(
        [sys.executable, str(example)], capture_output=True, text=True, env=module_env(), timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip(), f"{example.name} printed nothing"
    assert "Traceback" not in done.stderr, done.stderr

"""The README's examples run as they stand, each as a script of its own."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"

# Runs a script as __main__ with a chosen start method; spawned workers then
# import it by path, as they do on platforms without fork.
WITH_START_METHOD = (
    "import multiprocessing, runpy, sys\n"
    "multiprocessing.set_start_method(sys.argv[1])\n"
    "runpy.run_path(sys.argv[2], run_name='__main__')\n"
)


def python_blocks(heading):
    """The fenced python blocks of the README section under `heading`."""
    text = README.read_text()
    sections = re.split(r"^(?=## )", text, flags=re.M)
    matching = [s for s in sections if s.splitlines()[0] == heading]
    assert len(matching) == 1, f"no single README section {heading!r}"
    return re.findall(r"^```python\n(.*?)^```$", matching[0], flags=re.M | re.S)


@pytest.mark.parametrize(
    "heading, start_method",
    [
        ("## Using every core", None),
        ("## Beyond one machine", None),
        ("## Beyond one machine", "spawn"),
    ],
)
def test_readme_example_runs_as_it_stands(tmp_path, heading, start_method):
    blocks = python_blocks(heading)
    assert len(blocks) == 1
    script = tmp_path / "example.py"
    script.write_text(blocks[0])
    if start_method is None:
        command = [sys.executable, str(script)]
    else:
        command = [sys.executable, "-c", WITH_START_METHOD, start_method, str(script)]
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr

"""Every ```python block of README.md runs as written, in a fresh interpreter, and prints what the README says
it prints (the ```text block after "prints")."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# A python block, optionally followed by a "prints" line and the text block holding its output. Blocks inside
# list items are indented; the indentation is removed.
BLOCK = re.compile(
    r"^(?P<indent>[ ]*)```python\n(?P<code>.*?)^[ ]*```\n(?:\s*prints\n\s*```text\n(?P<out>.*?)^[ ]*```\n)?",
    re.MULTILINE | re.DOTALL)


def _dedent(text, indent):
    return "".join(line[len(indent):] if line.startswith(indent) else line for line in text.splitlines(True))


def _snippets():
    text = README.read_text(encoding="utf-8")
    out = []
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        code = _dedent(m["code"], m["indent"])
        expected = None if m["out"] is None else _dedent(m["out"], m["indent"])
        out.append(pytest.param(code, expected, id=f"README.md:{line}"))
    return out


SNIPPETS = _snippets()


def test_the_readme_has_python_snippets():
    # The extraction pattern must keep finding the blocks, or every snippet would go unchecked.
    assert SNIPPETS


@pytest.mark.parametrize("code,expected", SNIPPETS)
def test_snippet_runs_and_prints_what_the_text_says(code, expected, tmp_path):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=dict(os.environ), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if expected is not None:
        assert done.stdout.strip() == expected.strip()

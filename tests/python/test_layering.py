"""The core (circuit/, numerics/, solvers/, netlist/, control/, engine/) builds without Python: only bindings/
includes the binding library or the interpreter's headers, and nothing in the core includes from bindings/."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE = ("circuit", "numerics", "solvers", "netlist", "control", "engine")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def core_sources():
    for folder in CORE:
        yield from sorted((ROOT / folder).glob("*.[ch]pp"))


@pytest.mark.parametrize("path", list(core_sources()), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_core_file_includes_nothing_of_the_binding_layer(path):
    includes = INCLUDE.findall(path.read_text())
    upward = [i for i in includes if i.startswith(("pybind11/", "bindings/")) or i == "Python.h"]
    assert not upward, f"{path.relative_to(ROOT)} includes {upward}"


def test_every_binding_source_is_in_bindings():
    stray = [p for folder in CORE for p in (ROOT / folder).glob("*bindings*")]
    assert not stray

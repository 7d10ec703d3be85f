import sys

import _tarvex


KERNEL_DOC = ("Tarvex kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, "
              "and the high-level CircuitBuilder API.")


def test_module_attributes():
    assert _tarvex.__version__ == "2.0.0"
    assert _tarvex.__doc__ == KERNEL_DOC


def test_reimport_returns_identical_module():
    first = sys.modules.pop("_tarvex")
    import _tarvex as again
    assert again is first


def _docstrings():
    """(qualified name, docstring) of the module, its functions, classes, methods and properties."""
    import inspect
    out, seen = [], set()

    def walk(obj, path):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(getattr(obj, "__doc__", None), str):
            out.append((path, obj.__doc__))
        if inspect.ismodule(obj) or inspect.isclass(obj):
            for key, value in vars(obj).items():
                if key.startswith("__") and key != "__init__":
                    continue
                if isinstance(value, property):
                    out.append((f"{path}.{key}", value.__doc__ or ""))
                else:
                    walk(value, f"{path}.{key}")

    walk(_tarvex, "_tarvex")
    return out


def test_docstrings_name_only_entry_points_that_exist():
    # Docstrings used to send users to simulate(...), engine='...' arguments and tarvex.* names the module does
    # not have. Every such reference must resolve to something a user can call.
    import re
    members = set(dir(_tarvex)) | {name for value in vars(_tarvex).values() if isinstance(value, type)
                                   for name in dir(value)}
    dangling = []
    for path, doc in _docstrings():
        for m in re.finditer(r"\bsimulate\(|\bengine='\w+'", doc):
            dangling.append((path, m.group()))
        for m in re.finditer(r"(?<![\w.])tarvex\.(\w+)", doc):
            if not hasattr(_tarvex, m.group(1)):
                dangling.append((path, m.group()))
        for m in re.finditer(r"\b((?:run|make|compute|load)_\w+)\(", doc):
            if m.group(1) not in members:
                dangling.append((path, m.group()))
    assert dangling == []

"""The stubs of the native modules against what pybind11 registered: every function's arguments
(names, order, defaults). mypy.stubtest checks the rest in the lint step, but it cannot read a
signature from pybind11's functions; pybind11 writes it as the first line of the docstring."""

import ast
import importlib

import pytest
from package_files import package_file, top_level_file

# Where Python finds them: the sources' (on a build tree) or the wheel's (installed).
STUBS = {
    "_pykrv_boards_pp": top_level_file("_pykrv_boards_pp.pyi"),
    "pykrv_boards._native": package_file("_native.pyi"),
}


def split_top_level(text):
    """Splits at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    return [p.strip() for p in [*parts, text[start:]] if p.strip()]


def runtime_arguments(function, method):
    """(name, default text or None) of each argument, from pybind11's signature line."""
    line = function.__doc__.lstrip().splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    arguments = []
    for part in split_top_level(inside):
        name, _, rest = part.partition(":")
        arguments.append((name.strip(), rest.partition(" = ")[2] or None))
    return arguments[1:] if method else arguments


def stub_arguments(node, method):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [
        ast.unparse(d) for d in args.defaults
    ]
    arguments = [(a.arg, d) for a, d in zip(positional, defaults, strict=True)]
    return arguments[1:] if method else arguments


def stubbed_functions():
    """(module, runtime object path, accessor, stub node, method) of every def in the stubs."""
    for module, path in STUBS.items():
        tree = ast.parse(path.read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                yield module, (node.name,), None, node, False
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if not isinstance(item, ast.FunctionDef):
                        continue
                    decorators = [ast.unparse(d) for d in item.decorator_list]
                    accessor = (
                        "fget"
                        if "property" in decorators
                        else "fset"
                        if any(d.endswith(".setter") for d in decorators)
                        else None
                    )
                    yield module, (node.name, item.name), accessor, item, True


CASES = list(stubbed_functions())


@pytest.mark.parametrize(
    "module, path, accessor, node, method",
    CASES,
    ids=[f"{c[0]}.{'.'.join(c[1])}{'.' + c[2] if c[2] else ''}" for c in CASES],
)
def test_stub_arguments_match_the_binding(module, path, accessor, node, method):
    runtime = importlib.import_module(module)
    for name in path:
        runtime = getattr(runtime, name)
    if accessor:
        runtime = getattr(runtime, accessor)
    assert stub_arguments(node, method) == runtime_arguments(runtime, method)

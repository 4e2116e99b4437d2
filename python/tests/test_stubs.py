"""The type stub of quorvex._native against the module itself: every public
attribute is named, every signature and docstring agrees, and the stub and
the py.typed marker sit in the built package."""
import ast
import inspect
import pathlib

import pytest

import quorvex
from quorvex import _native

PACKAGE = pathlib.Path(quorvex.__file__).resolve().parent
STUB = PACKAGE / "_native.pyi"


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public(names):
    return {n for n in names if not n.startswith("_") or n == "__version__"}


def stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return public(names)


def stub_signature(fn, drop_first):
    """(name, kind, default) of each parameter of a stub function."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for p, d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append((p.arg, inspect.Parameter.KEYWORD_ONLY,
                       inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        params.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return params[1:] if drop_first else params


def runtime_signature(obj, drop_self):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        assert params[0].name == "self" and params[0].kind is inspect.Parameter.POSITIONAL_ONLY
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def callables():
    """(qualified name, runtime object, stub function, receiver dropped on both sides)."""
    tree = stub_tree()
    out = []
    for node in tree.body:
        obj = getattr(_native, getattr(node, "name", ""), None)
        if obj is None:
            continue  # a name the module lacks fails the test of the names
        if isinstance(node, ast.FunctionDef):
            out.append((node.name, obj, node, False, False))
        elif isinstance(node, ast.ClassDef) and not issubclass(obj, BaseException):
            cls = obj
            for fn in node.body:
                if not isinstance(fn, ast.FunctionDef):
                    continue
                if fn.name == "__init__":
                    out.append((f"{node.name}()", cls, fn, True, False))
                    continue
                is_class = any(isinstance(d, ast.Name) and d.id == "classmethod" for d in fn.decorator_list)
                # A class method is read bound to its class; a method from the class, receiver first.
                out.append((f"{node.name}.{fn.name}", getattr(cls, fn.name), fn, True, not is_class))
    return out


def test_stub_names_every_public_attribute():
    tree = stub_tree()
    assert stub_names(tree.body) == public(vars(_native))
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(_native, node.name, None)
            assert isinstance(cls, type), node.name
            if issubclass(cls, BaseException):
                bases = [b.id for b in node.bases]
                assert [c.__name__ for c in cls.__bases__] == bases, node.name
            else:
                assert stub_names(node.body) == public(vars(cls)), node.name


CALLABLES = callables()


@pytest.mark.parametrize("name, obj, fn, drop_stub, drop_runtime", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_stub_signature_agrees(name, obj, fn, drop_stub, drop_runtime):
    assert stub_signature(fn, drop_stub) == runtime_signature(obj, drop_runtime), name


def test_stub_docstrings_are_the_module_s():
    tree = stub_tree()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            doc = ast.get_docstring(node)
            if doc is not None:
                runtime = inspect.getdoc(getattr(_native, node.name))
                assert doc == runtime, node.name


def test_typed_package_ships_the_stub():
    assert STUB.is_file()
    assert (PACKAGE / "py.typed").is_file()

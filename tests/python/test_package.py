"""The package quillmar as Python's tools see it: its version, the signature
of each function (help, inspect.signature, the type stubs) and short errors
for arguments a function cannot take.

Run by CTest with PYTHONPATH at the built package and QUILLMAR_VERSION the
CMake project's version."""
import ast
import inspect
import os
import pathlib
import pydoc

import numpy as np
import pytest

import quillmar

PACKAGE = pathlib.Path(quillmar.__file__).parent


def stub_functions():
    """The stub of each function, and of each class the extension makes (one
    with an __init__) that __init__ without self."""
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    stubs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__init__":
                    item.args.args = item.args.args[1:]
                    stubs[node.name] = item
    return stubs


def test_version_is_the_projects():
    assert quillmar.__version__ == os.environ["QUILLMAR_VERSION"]
    assert quillmar._quillmar.__version__ == quillmar.__version__


def test_every_function_of_the_extension_is_offered_with_its_signature():
    offered = {name for name in dir(quillmar._quillmar) if not name.startswith("_")}
    assert "solve" in offered and set(quillmar.__all__) == offered
    for name in offered:
        signature = inspect.signature(getattr(quillmar, name))
        assert signature.parameters, name


def test_signature_and_help_show_every_keyword_with_its_default():
    parameters = inspect.signature(quillmar.solve).parameters
    defaults = {name: p.default for name, p in parameters.items() if p.kind is inspect.Parameter.KEYWORD_ONLY}
    assert defaults == dict(iterations=5, c_cost=1.0, d_cost=4.0, bounds=None, threads=0, smoothness="linear")
    assert parameters["costs"].default is inspect.Parameter.empty
    text = pydoc.render_doc(quillmar.solve, renderer=pydoc.plaintext)
    for shown in ["iterations: int = 5", "c_cost: float = 1.0", "d_cost: float = 4.0",
                  "bounds: object = None", "threads: int = 0", "smoothness: str = 'linear'"]:
        assert shown in text, text
    # The signature line appears once, not again at the top of the docstring.
    assert text.count("solve(costs") == 1, text
    assert "Labels every pixel" in text


def test_stubs_agree_with_the_functions_at_run_time():
    stubs = stub_functions()
    assert set(stubs) == set(quillmar.__all__), "every function needs its line in quillmar/__init__.pyi"
    for name, node in stubs.items():
        runtime = inspect.signature(getattr(quillmar, name)).parameters
        arguments = node.args
        stubbed = [(a.arg, "positional") for a in arguments.posonlyargs + arguments.args] + \
                  [(a.arg, "keyword") for a in arguments.kwonlyargs]
        kinds = [(p.name, "keyword" if p.kind is inspect.Parameter.KEYWORD_ONLY else "positional")
                 for p in runtime.values()]
        assert stubbed == kinds, name
        stub_defaults = {a.arg: ast.literal_eval(d) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)
                         if d is not None}
        runtime_defaults = {p.name: p.default for p in runtime.values()
                            if p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is not inspect.Parameter.empty}
        assert stub_defaults == runtime_defaults, name
    assert (PACKAGE / "py.typed").is_file()


@pytest.mark.parametrize("call,named", [
    (lambda costs: quillmar.solve(costs, iteration=3), "unexpected keyword argument 'iteration'"),
    (lambda costs: quillmar.solve(costs, iterations="5"), "iterations must be int, not str"),
    (lambda costs: quillmar.solve(costs, c_cost=None, threads=1.5),
     "c_cost must be float, not NoneType; threads must be int, not float"),
    (lambda costs: quillmar.solve(costs, 5), "too many positional arguments"),
    (lambda costs: quillmar.solve(), "missing a required argument: 'costs'"),
])
def test_an_argument_a_function_cannot_take_gives_one_short_line(call, named):
    costs = np.zeros((60, 80, 4), np.float32)  # large enough that its repr would run to many lines
    with pytest.raises(TypeError) as raised:
        call(costs)
    message = str(raised.value)
    assert named in message and message.startswith("solve()")
    assert "\n" not in message and "array(" not in message and len(message) < 200, message
    # Nor does the traceback carry the extension's long message as its cause.
    assert raised.value.__context__ is None and raised.value.__cause__ is None


def test_numpy_scalars_and_other_errors_pass_through_unchanged():
    costs = np.zeros((3, 4, 2), np.float32)
    expected = quillmar.solve(costs, iterations=2, c_cost=2.0, threads=1)
    np.testing.assert_array_equal(
        quillmar.solve(costs, iterations=np.int64(2), c_cost=np.float32(2.0), threads=np.int32(1)), expected)
    with pytest.raises(TypeError, match="floating-point"):
        quillmar.solve(costs.astype(np.int32))
    with pytest.raises(ValueError, match=r"\(4, 5\)"):
        quillmar.solve(np.zeros((4, 5), np.float32))

"""Quillmar: coarse-to-fine min-sum belief propagation on a grid of labels
(stereo disparity, restoration, segmentation).

The functions are those of the extension quillmar._quillmar, each offered
here with its signature (for help() and inspect.signature) and with short
errors for arguments it cannot take.
"""
import ast as _ast
import builtins as _builtins
import functools as _functools
import inspect as _inspect
import typing as _typing

import numpy as _numpy

from . import _quillmar

__version__ = _quillmar.__version__


class QuillmarWarning(UserWarning):
    """A result that looks like a mistake of the call rather than a hard
    scene: views that agree on too few pixels (swapped?), a disparity range
    that ends inside the scene (labels too small?), a nearly constant
    image. The result is returned all the same."""

_EMPTY = _inspect.Parameter.empty


def _annotation(node):
    """The annotation pybind11 wrote, as an object where Python can name it."""
    text = _ast.unparse(node)
    try:
        return eval(text, {"__builtins__": _builtins, "numpy": _numpy,  # noqa: S307 - our own docstrings
                           "Optional": _typing.Optional})
    except Exception:
        return text


def _signature(function):
    """The signature on the first line of a pybind11 docstring, or None
    (an overloaded function, or a default Python cannot read back)."""
    head = (function.__doc__ or "").split("\n", 1)[0]
    try:
        tree = _ast.parse(f"def {head}: pass")
        arguments = tree.body[0].args
        parameters = []
        positional = arguments.posonlyargs + arguments.args
        defaults = [_EMPTY] * (len(positional) - len(arguments.defaults)) + arguments.defaults
        kinds = ([_inspect.Parameter.POSITIONAL_ONLY] * len(arguments.posonlyargs) +
                 [_inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(arguments.args))
        keyword = [(a, d, _inspect.Parameter.KEYWORD_ONLY) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
        for argument, default, kind in list(zip(positional, defaults, kinds)) + keyword:
            value = _EMPTY if default is _EMPTY or default is None else _ast.literal_eval(default)
            annotation = _EMPTY if argument.annotation is None else _annotation(argument.annotation)
            parameters.append(_inspect.Parameter(argument.arg, kind, default=value, annotation=annotation))
        returns = tree.body[0].returns
        return _inspect.Signature(parameters,
                                  return_annotation=_EMPTY if returns is None else _annotation(returns))
    except (SyntaxError, ValueError, TypeError, IndexError):
        return None


def _fits(value, annotation):
    """Whether pybind11 could convert value to the annotated plain type."""
    if _typing.get_origin(annotation) is _typing.Union:
        return any(value is None if kind is type(None) else _fits(value, kind) for kind in _typing.get_args(annotation))
    if annotation is float:
        return hasattr(value, "__float__") or hasattr(value, "__index__")
    if annotation is int or annotation is bool:
        return hasattr(value, "__index__")
    return not isinstance(annotation, type) or annotation is object or isinstance(value, annotation)


def _annotation_name(annotation):
    """float, or "float or None" for Optional[float]."""
    if _typing.get_origin(annotation) is _typing.Union:
        return " or ".join("None" if kind is type(None) else _annotation_name(kind)
                           for kind in _typing.get_args(annotation))
    return getattr(annotation, "__name__", str(annotation))


def _mismatch(name, signature, args, kwargs):
    """One short line saying which arguments the call cannot take."""
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError as error:
        return f"{name}() {error}"
    wrong = [f"{key} must be {_annotation_name(signature.parameters[key].annotation)}, not {type(value).__name__}"
             for key, value in bound.arguments.items()
             if not _fits(value, signature.parameters[key].annotation)]
    if wrong:
        return f"{name}(): " + "; ".join(wrong)
    given = ", ".join(f"{key}: {type(value).__name__}" for key, value in bound.arguments.items())
    return f"{name}() cannot take ({given}); it takes {name}{signature}"


def _offered(function):
    """function with its signature and short argument errors; function
    itself when its docstring gives no signature to read."""
    signature = _signature(function)
    if signature is None:
        return function
    name = function.__name__
    incompatible = f"{name}(): incompatible function arguments"

    @_functools.wraps(function)
    def offered(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except TypeError as error:
            if not str(error).startswith(incompatible):
                raise
        # Outside the handler, so the traceback does not repeat pybind11's
        # message with the whole of every array passed.
        raise TypeError(_mismatch(name, signature, args, kwargs))

    offered.__module__ = __name__
    offered.__qualname__ = name
    offered.__signature__ = signature
    # help() prints the signature itself; the docstring's own first line
    # would repeat it.
    offered.__doc__ = (function.__doc__ or "").split("\n", 1)[-1].lstrip("\n")
    return offered


def _offered_class(cls):
    """A class of the extension with its constructor's signature (without
    self) for help() and inspect.signature."""
    signature = _signature(cls.__init__)
    if signature is not None:
        cls.__signature__ = signature.replace(parameters=list(signature.parameters.values())[1:],
                                              return_annotation=_EMPTY)
    return cls


__all__ = []  # the extension's functions and classes; QuillmarWarning is named apart
for _name in dir(_quillmar):
    _value = getattr(_quillmar, _name)
    if not _name.startswith("_") and callable(_value):
        globals()[_name] = _offered_class(_value) if isinstance(_value, type) else _offered(_value)
        __all__.append(_name)
del _name, _value


def _compute_right(self, left, right):
    """compute_right(left, right) -> (disparity, valid): the right view's map,
    right pixel x matching left pixel x + disparity, with the same options,
    checks, fill and refinement as compute. The right view seen in a mirror
    is the left view of the mirrored pair (its matches lie to the left), so
    it is compute on the mirrored, swapped pair, mirrored back."""
    for name, image in (("left", left), ("right", right)):
        if image is None:
            raise TypeError(name + " is None: did cv2.imread fail to read the file?")
    # A view that is no image is left to compute to name (as the other view).
    mirrored = [_numpy.ascontiguousarray(image[:, ::-1]) if isinstance(image, _numpy.ndarray) and image.ndim >= 2
                else image for image in (right, left)]
    disparity, valid = self.compute(*mirrored)
    return _numpy.ascontiguousarray(disparity[:, ::-1]), _numpy.ascontiguousarray(valid[:, ::-1])


StereoSolver.compute_right = _compute_right
del _compute_right

"""Arguments of the right kind for every required parameter of every
function: each passes argument extraction, so a test can give one parameter
a value of its own and see what that value alone causes. The values are not
meant to pass the bodies' own checks."""

import inspect

import numpy as np


def _f32(*shape):
    return np.zeros(shape, np.float32)


def _response():
    return (np.zeros((2, 3)), 0)


_COMMON = {
    "data": lambda: _f32(2, 2, 2, 3),
    "bvals": lambda: np.zeros(3),
    "bvecs": lambda: np.zeros((3, 3)),
    "mask": lambda: np.ones((2, 2, 2), bool),
    "affine": lambda: np.eye(4),
    "coefficients": lambda: _f32(2, 2, 2, 8),
    "radial_order": lambda: 2,
    "zeta": lambda: 700.0,
    "principal_dir": lambda: _f32(2, 2, 2, 3),
    "fa": lambda: _f32(2, 2, 2),
    "text": lambda: "1 2 3\n",
    "coeffs": lambda: np.zeros((2, 3)),
    "lmax": lambda: 0,
    "dti": lambda: {},
    "path": lambda: "out.tul",
    "lmax_wm": lambda: 0,
    "wm_response": _response,
    "gm_response": _response,
    "csf_response": _response,
}

# Parameters whose kind depends on the function.
_BY_FUNCTION = {
    "ss3t_fit": {"wm": _response, "gm": _response, "csf": _response},
    "mtnormalise": {"wm": lambda: _f32(2, 2, 2, 1), "gm": lambda: _f32(2, 2, 2), "csf": lambda: _f32(2, 2, 2)},
    "ss3t_export": {"wm": lambda: _f32(2, 2, 2, 1), "gm": lambda: _f32(2, 2, 2), "csf": lambda: _f32(2, 2, 2)},
}


def argument(function, parameter):
    """A fresh value of the right kind for one parameter."""
    make = _BY_FUNCTION.get(function, {}).get(parameter) or _COMMON[parameter]
    return make()


def parameters(signature):
    """The parameters of a text signature, as the interpreter reads them."""
    namespace = {}
    exec(f"def {signature}:\n    pass", namespace)
    return inspect.signature(namespace[signature[: signature.index("(")]]).parameters.values()


def required_arguments(function, signature):
    """Fresh values of the right kind for the required parameters."""
    return {
        p.name: argument(function, p.name)
        for p in parameters(signature)
        if p.kind == p.POSITIONAL_OR_KEYWORD and p.default is p.empty
    }

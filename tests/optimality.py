"""Whether a point solves min f(x) subject to C x ≥ 0, for a convex f, judged
on the point itself (the Karush-Kuhn-Tucker conditions) rather than on what
another solver reports of its own run."""

import numpy as np
from scipy.optimize import nnls


def assert_kkt_point(gradient, constraints, x, feasibility=1e-10, active=1e-8, stationarity=1e-8):
    """x is feasible (C x ≥ −`feasibility`), and the gradient of f there,
    `gradient`, is a non-negative combination of the normals of the
    constraints that hold with equality (C x ≤ `active`), to within
    `stationarity` of its own size: no feasible direction descends, so x is
    the minimum. The multipliers come from a non-negative least-squares
    fit, so a constraint counted active that is not costs nothing."""
    slack = constraints @ x
    assert slack.min() >= -feasibility, f"a constraint is violated by {-slack.min():.3g}"
    normals = constraints[slack <= active]
    multipliers, _ = nnls(normals.T, gradient) if len(normals) else (np.zeros(0), None)
    residual = np.linalg.norm(normals.T @ multipliers - gradient)
    assert residual <= stationarity * max(np.linalg.norm(gradient), 1.0), \
        f"the gradient is {residual:.3g} from the cone of the active constraints' normals"

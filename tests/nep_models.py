"""NEP model files written for the tests: every size and weight is chosen
here, so no file from elsewhere is needed."""

import numpy as np

import _nimbrel_native as nn


def model_lines(
    version=4,
    symbols=("C",),
    suffix="",
    cutoff=None,
    n_max=(4, 4),
    basis=(8, 8),
    l_max=4,
    flags=(2, 1),
    ann=(30, 0),
    zbl=False,
    extra=0,
    seed=0,
    radial=None,
    angular=None,
    q_scaler=None,
):
    """Lines of a valid NEP model and what it holds.

    radial/angular, when given, are arrays of shape (n+1, k+1, N, N) in the
    file's index order; q_scaler has dim values."""
    N = len(symbols)
    num_l = l_max + sum(1 for f in flags[:6] if f != 0)
    dim = n_max[0] + (n_max[1] + 1) * num_l + 1
    n1, n2 = ann
    if n2 > 0:
        weights = (n1 * (dim + 1) + n2 * (n1 + 2)) * N
    elif version == 3:
        weights = n1 * (dim + 2)
    elif version == 4:
        weights = n1 * (dim + 2) * N
    else:
        weights = (n1 * (dim + 2) + 1) * N
    rng = np.random.default_rng(seed)
    shape_r = (n_max[0] + 1, basis[0] + 1, N, N)
    shape_a = (n_max[1] + 1, basis[1] + 1, N, N)
    if radial is None:
        radial = rng.uniform(-1, 1, shape_r)
    if angular is None:
        angular = rng.uniform(-1, 1, shape_a)
    if q_scaler is None:
        q_scaler = rng.uniform(0.5, 2.0, dim)
    radial = np.asarray(radial, float).reshape(shape_r)
    angular = np.asarray(angular, float).reshape(shape_a)
    q_scaler = np.asarray(q_scaler, float).reshape(dim)
    params = np.concatenate(
        [rng.uniform(-1, 1, weights + 1), radial.ravel(), angular.ravel(), q_scaler, rng.uniform(-1, 1, extra)]
    )
    lines = [f"nep{version}{suffix} {N} " + " ".join(symbols)]
    if zbl:
        lines.append("zbl 0.5 1.0")
    lines.append(cutoff if cutoff is not None else "cutoff 5 4 20 20")
    lines += [
        f"n_max {n_max[0]} {n_max[1]}",
        f"basis_size {basis[0]} {basis[1]}",
        "l_max " + " ".join(str(v) for v in (l_max,) + tuple(flags)),
        f"ANN {n1} {n2}",
    ]
    lines += [repr(float(v)) for v in params]
    info = dict(
        dim=dim,
        num_l=num_l,
        weights=weights,
        radial=radial,
        angular=angular,
        q_scaler=q_scaler,
        count=len(params) - extra,
    )
    return lines, info


def write(path, lines):
    path.write_text("\n".join(lines) + "\n")
    return path


def load(path, num_threads=0):
    options = nn.NepOptions()
    options.model_path = str(path)
    options.num_threads = num_threads
    return nn.NepCalculator(options)


def load_lines(tmp_path, lines, name="model.txt", **kw):
    return load(write(tmp_path / name, lines), **kw)

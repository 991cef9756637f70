"""Time per structure of the matrix descriptors (run by hand, release build).

64 structures of 64 atoms: the Ewald kind at accuracy 1e-5, the sine kind and
the Coulomb matrix (sorted and reduced to its eigenspectrum).

The Coulomb eigenspectrum is also timed against a stand-in of our own written
with numpy: the same matrix built with array operations and handed to
numpy.linalg.eigvalsh (LAPACK's symmetric eigenvalue routine). It is only a
yardstick for the time; its values agree to rounding, not to the bit. LAPACK
runs on one thread, as our functions do.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from bench_support import batch, best_of, random_triclinic  # noqa: E402

import _nimbrel_native as nn  # noqa: E402

N_STRUCTURES = 64
N_ATOMS = 64
REPEATS = 7


def numpy_coulomb_eigenspectrum(structures, n_atoms_max, exponent=2.4):
    """Our numpy stand-in: Coulomb matrix by array operations, LAPACK eigenvalues."""
    out = np.zeros((len(structures), n_atoms_max))
    for k, (z, r, _) in enumerate(structures):
        z = z.astype(np.float64)
        distance = np.sqrt(((r[:, None, :] - r[None, :, :]) ** 2).sum(axis=-1))
        with np.errstate(divide="ignore"):
            m = np.outer(z, z) / distance
        np.fill_diagonal(m, 0.5 * z**exponent)
        lam = np.linalg.eigvalsh(m)
        out[k, : len(lam)] = lam[np.argsort(-np.abs(lam), kind="stable")]
    return out


def main():
    rng = np.random.default_rng(2024)
    structures = [random_triclinic(rng, N_ATOMS, species=(1, 6, 8, 14)) for _ in range(N_STRUCTURES)]
    b = batch(structures)
    cases = [
        ("ewald, accuracy 1e-5, none", lambda: nn.compute_matrix(*b, N_ATOMS, "none", kind=1, accuracy=1e-5)),
        (
            "ewald, accuracy 1e-5, eigenspectrum",
            lambda: nn.compute_matrix(*b, N_ATOMS, "eigenspectrum", kind=1, accuracy=1e-5),
        ),
        ("sine, none", lambda: nn.compute_matrix(*b, N_ATOMS, "none", kind=0)),
        ("sine, eigenspectrum", lambda: nn.compute_matrix(*b, N_ATOMS, "eigenspectrum", kind=0)),
        ("coulomb, sorted_l2", lambda: nn.compute_coulomb_matrix(*b, N_ATOMS, "sorted_l2")),
        ("coulomb, eigenspectrum", lambda: nn.compute_coulomb_matrix(*b, N_ATOMS, "eigenspectrum")),
        (
            "numpy stand-in: coulomb eigenspectrum",
            lambda: numpy_coulomb_eigenspectrum(structures, N_ATOMS),
        ),
    ]
    print(f"{N_STRUCTURES} structures of {N_ATOMS} atoms, best of {REPEATS}")
    best = {}
    for name, call in cases:
        call()  # warm-up
        best[name] = best_of(REPEATS, call)
        t = best[name]
        print(f"{name:40s} {1e3 * t / N_STRUCTURES:9.3f} ms per structure  ({t:.3f} s per batch)")
    ours = nn.compute_coulomb_matrix(*b, N_ATOMS, "eigenspectrum")
    stand_in = numpy_coulomb_eigenspectrum(structures, N_ATOMS)
    scale = np.abs(stand_in).max(axis=1, keepdims=True)
    print(
        f"coulomb eigenspectrum, ours / numpy stand-in: "
        f"{best['coulomb, eigenspectrum'] / best['numpy stand-in: coulomb eigenspectrum']:.3f} "
        f"(largest difference {np.abs(ours - stand_in).max() / scale.min():.1e} of the spectral radius)"
    )


if __name__ == "__main__":
    main()

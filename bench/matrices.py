"""Time per structure of the matrix descriptors (run by hand, release build).

64 structures of 64 atoms: the Ewald kind at accuracy 1e-5, the sine kind and
the Coulomb matrix (sorted and reduced to its eigenspectrum).
"""

import numpy as np
from bench_support import batch, best_of, random_triclinic

import _nimbrel_native as nn

N_STRUCTURES = 64
N_ATOMS = 64


def main():
    rng = np.random.default_rng(2024)
    b = batch([random_triclinic(rng, N_ATOMS, species=(1, 6, 8, 14)) for _ in range(N_STRUCTURES)])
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
    ]
    print(f"{N_STRUCTURES} structures of {N_ATOMS} atoms")
    for name, call in cases:
        call()  # warm-up
        t = best_of(3, call)
        print(f"{name:40s} {1e3 * t / N_STRUCTURES:9.3f} ms per structure  ({t:.3f} s per batch)")


if __name__ == "__main__":
    main()

"""Short demo: SOAP and ACSF descriptors of a small crystal."""

import numpy as np

import _nimbrel_native as nn

# Rock salt, conventional cell of 8 atoms, as a batch of one structure.
a = 5.64
frac = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
positions = np.vstack([frac, frac + [0.5, 0, 0]]) * a
numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
cells = (np.eye(3) * a)[None]
pbc = np.ones((1, 3), dtype=np.int32)
offsets = np.array([0, len(numbers)], dtype=np.int64)

n_max, l_max, r_cut = 4, 3, 5.0
soap = nn.SoapOptions()
soap.species = [11, 17]
soap.species_weights = [1.0, 1.0]
soap.n_max, soap.l_max, soap.r_cut, soap.sigma = n_max, l_max, r_cut, 0.5
# Gaussian-type radial functions with exponents spread over the cutoff,
# left non-orthogonalised (betas = identity) for the demo.
widths = np.linspace(0.5, r_cut, n_max)
soap.alphas = list(np.tile(1.0 / (2.0 * widths**2), l_max + 1))
soap.betas = list(np.tile(np.eye(n_max).ravel(), l_max + 1))
calc = nn.SoapCalculator(soap)
per_atom = calc.compute(numbers, positions, cells, pbc, offsets, inner_average=False)
print("SOAP per atom: shape", per_atom.shape, "first values", np.round(per_atom[0, :4], 6))
averaged = calc.compute(numbers, positions, cells, pbc, offsets)
print("SOAP averaged over the structure: shape", averaged.shape)

acsf = nn.AcsfOptions()
acsf.species = [11, 17]
acsf.r_cut = 6.0
acsf.g2_params, acsf.n_g2 = [0.5, 2.8, 0.5, 4.0], 2
acsf.g4_params, acsf.n_g4 = [0.01, 1.0, 1.0, 0.01, 1.0, -1.0], 2
rows = nn.AcsfCalculator(acsf).compute(numbers, positions, cells, pbc, offsets)
print("ACSF per atom: shape", rows.shape, "Na row", np.round(rows[0], 6), "Cl row", np.round(rows[4], 6))

sine = nn.compute_matrix(numbers, positions, cells, pbc, offsets, 8, "eigenspectrum", kind=0)
print("sine-matrix eigenspectrum:", np.round(sine[0], 4))

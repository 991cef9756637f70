"""Short demo: a descriptor of a small crystal."""
import numpy as np

import _nimbrel_native as nn

# Rock salt, conventional cell of 8 atoms.
a = 5.64
frac = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
positions = np.vstack([frac, frac + 0.5]) * a
numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
cell = np.eye(3) * a

print(nn.__doc__)
print("names:", [n for n in dir(nn) if not n.startswith("_")])

"""Structure builders and small helpers shared by the Python tests."""
import threading
import time

import numpy as np


def batch(structures):
    """Flatten [(numbers, positions, cell), ...] into the five batch arrays."""
    numbers, positions, cells, offsets = [], [], [], [0]
    for z, r, cell in structures:
        z = np.asarray(z, dtype=np.int32).reshape(-1)
        numbers.append(z)
        positions.append(np.asarray(r, dtype=np.float64).reshape(-1, 3))
        cells.append(np.asarray(cell, dtype=np.float64).reshape(3, 3))
        offsets.append(offsets[-1] + len(z))
    n = len(structures)
    return (
        np.concatenate(numbers) if numbers else np.zeros(0, np.int32),
        np.concatenate(positions) if positions else np.zeros((0, 3)),
        np.array(cells, dtype=np.float64).reshape(n, 3, 3),
        np.ones((n, 3), dtype=np.int32),
        np.array(offsets, dtype=np.int64),
    )


def cubic(a):
    return np.eye(3) * a


def fcc(a, reps=1, z=13):
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(reps) for j in range(reps) for k in range(reps)])
    frac = (base[None, :, :] + grid[:, None, :]).reshape(-1, 3)
    return np.full(len(frac), z, np.int32), frac * a, cubic(a * reps)


def random_triclinic(rng, n_atoms, species=(1, 8), volume_per_atom=12.0, skew=0.3):
    """A random, well-conditioned skewed cell with uniformly placed atoms."""
    while True:
        cell = np.eye(3) + skew * rng.uniform(-1, 1, (3, 3))
        det = np.linalg.det(cell)
        if det > 0.3:
            break
    cell *= (n_atoms * volume_per_atom / det) ** (1 / 3)
    frac = rng.uniform(0, 1, (n_atoms, 3))
    numbers = rng.choice(np.asarray(species, np.int32), n_atoms).astype(np.int32)
    return numbers, frac @ cell, cell


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def cancel_when(control, predicate, limit=30.0):
    """Start a thread that cancels `control` once `predicate()` holds (or after
    `limit` seconds); the caller joins the returned thread."""
    def watch():
        deadline = time.monotonic() + limit
        while not predicate() and time.monotonic() < deadline:
            time.sleep(0)
        control.cancel()
    t = threading.Thread(target=watch)
    t.start()
    return t

"""What the Python tests (and the benchmarks) share: structure and batch
builders, one brute-force periodic neighbour reference, and one harness for
calls that another thread cancels."""

import contextlib
import itertools
import math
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


def with_pbc(b, row):
    """The batch `b` with the periodic flags of its first structure set to `row`."""
    numbers, positions, cells, pbc, offsets = b
    pbc = pbc.copy()
    pbc[0] = row
    return numbers, positions, cells, pbc, offsets


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


# ------------------------------------------------- neighbour reference


def translation(cell, l, m, n):
    """Lattice vector l a + m b + n c, rounded as the neighbour search rounds it."""
    a, b, c = cell
    return n * c + (l * a + m * b)


def squared(d):
    """Squared length of displacements, summed in the search's order."""
    return d[..., 2] * d[..., 2] + (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1])


def image_reach(positions, cell, cutoff):
    """Shifts per cell vector beyond which no image can be within `cutoff`.

    Along cell vector k a displacement's fractional component is at most
    cutoff * |column k of the inverse cell| plus the atoms' fractional span
    (atoms need not lie inside the cell); one shift more covers rounding."""
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    span = frac.max(axis=0) - frac.min(axis=0) if len(frac) else np.zeros(3)
    return [int(math.floor(cutoff * np.linalg.norm(inv[:, k]) + span[k])) + 1 for k in range(3)]


def periodic_pairs(positions, cell, cutoff):
    """Every periodic image within `cutoff` of every atom, by brute force.

    Returns arrays (centre, neighbour, shift, displacement, squared distance),
    ordered by centre, then shift, then neighbour; the centre's own unshifted
    image is included (callers that want it out drop it). Displacements and
    squared distances are rounded as the search rounds them, so they compare
    bit for bit."""
    positions = np.asarray(positions, np.float64).reshape(-1, 3)
    cell = np.asarray(cell, np.float64)
    n = len(positions)
    shifts = np.array(list(itertools.product(*(range(-r, r + 1) for r in image_reach(positions, cell, cutoff)))))
    found = []
    step = max(1, (1 << 20) // max(1, n * n))
    for first in range(0, len(shifts) if n else 0, step):
        s = shifts[first : first + step]
        t = translation(cell, s[:, 0:1], s[:, 1:2], s[:, 2:3])
        d = (positions[None, :, :] + t[:, None, :])[:, None, :, :] - positions[None, :, None, :]
        d2 = squared(d)
        k, centre, neighbour = np.nonzero(d2 <= cutoff * cutoff)
        found.append((centre, neighbour, s[k], d[k, centre, neighbour], d2[k, centre, neighbour]))
    if not found:
        return (np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 3), np.int64), np.zeros((0, 3)), np.zeros(0))
    centre, neighbour, shift, d, d2 = (np.concatenate(parts) for parts in zip(*found))
    order = np.argsort(centre, kind="stable")
    return centre[order], neighbour[order], shift[order], d[order], d2[order]


# --------------------------------------------------------- concurrency


def after(seconds):
    """A condition that holds once `seconds` have passed."""
    deadline = time.monotonic() + seconds
    return lambda: time.monotonic() >= deadline


@contextlib.contextmanager
def cancelled_when(control, condition):
    """While the block runs, another thread cancels `control` as soon as
    `condition()` holds, and never after the block has ended; so a call that
    finished too early to be cancelled fails its test instead of passing."""
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if condition():
                control.cancel()
                return
            time.sleep(0)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield
    finally:
        stop.set()
        watcher.join()


class InThread:
    """Runs `fn()` on another thread; `join()` hands back its value or
    re-raises what it raised."""

    def __init__(self, fn):
        self._box = {}

        def run():
            try:
                self._box["value"] = fn()
            except BaseException as exc:  # noqa: BLE001 - handed back by join()
                self._box["error"] = exc

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def alive(self):
        return self.thread.is_alive()

    def join(self):
        self.thread.join()
        if "error" in self._box:
            raise self._box["error"]
        return self._box["value"]

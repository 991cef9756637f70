"""Speed-up over Python threads (run by hand with the release build).

    python bench/threads.py            SOAP and ACSF at 1, 2, 4 and 8 threads
    python bench/threads.py soap 1 4   one calculator, chosen thread counts

512 structures of 64 atoms (the structures of bench/soap.py and
bench/acsf.py), cut into as many equal chunks as there are threads. Each
thread owns one calculator and computes its chunk; the module releases the
interpreter lock, so the chunks run in parallel. Time is the best of three
wall-clock runs, each over the whole batch, and the chunks' rows are checked
against the one-thread result with ==. On a machine shared with other work
the speed-up is a lower bound; the summed CPU time of the threads shows
whether the work itself grows with the thread count (contention) or only
the wall clock (a busy machine).
"""

import os
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import acsf as acsf_bench  # noqa: E402
import numpy as np
import soap as soap_bench  # noqa: E402
from bench_support import batch, fcc_block, solid  # noqa: E402

import _nimbrel_native as nn  # noqa: E402

N_STRUCTURES = 512


def structures(kind):
    rng = np.random.default_rng(11)
    if kind == "soap":
        return [solid(rng, (4, 4, 4)) for _ in range(N_STRUCTURES)]
    return [fcc_block(rng, (2, 2, 4)) for _ in range(N_STRUCTURES)]


def make_calculator(kind):
    if kind == "soap":
        return nn.SoapCalculator(soap_bench.options("gto"))
    return nn.AcsfCalculator(acsf_bench.options())


def compute(kind, calc, arrays):
    if kind == "soap":
        return calc.compute(*arrays, inner_average=False)
    return calc.compute(*arrays)


def run(kind, thread_counts, repeats=3):
    structs = structures(kind)
    n_atoms = sum(len(s[0]) for s in structs)
    reference = None
    base = None
    for count in thread_counts:
        bounds = np.linspace(0, N_STRUCTURES, count + 1).astype(int)
        chunks = [batch(structs[bounds[k] : bounds[k + 1]]) for k in range(count)]
        calcs = [make_calculator(kind) for _ in range(count)]
        results = [None] * count
        cpu = [0.0] * count

        def work(k):
            c0 = time.thread_time()
            results[k] = compute(kind, calcs[k], chunks[k])
            cpu[k] = time.thread_time() - c0

        best = float("inf")
        best_cpu = float("inf")
        for _ in range(repeats):
            threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
            t0 = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            best = min(best, time.perf_counter() - t0)
            best_cpu = min(best_cpu, sum(cpu))
        rows = np.concatenate(results)
        if reference is None:
            reference = rows
        elif not np.array_equal(rows, reference):
            raise SystemExit(f"{kind}: rows at {count} threads differ from one thread")
        if base is None:
            base = best
        print(
            f"{kind:4s} {count} threads: {best * 1e3:8.1f} ms  {best / n_atoms * 1e6:7.2f} us/atom  "
            f"speed-up {base / best:4.2f}  (CPU time of all threads {best_cpu * 1e3:8.1f} ms)",
            flush=True,
        )


def main():
    kinds = ["soap", "acsf"]
    counts = [1, 2, 4, 8]
    if len(sys.argv) > 1:
        kinds = [sys.argv[1]]
        if len(sys.argv) > 2:
            counts = [int(v) for v in sys.argv[2:]]
    for kind in kinds:
        run(kind, counts)


if __name__ == "__main__":
    main()

"""How long after cancel() each compute call raises, cancelled from another
thread at several times into the call. Every case runs in its own child
process with a time limit, so a call that never looks at its control shows
as a timeout instead of stalling the run.

    python bench/cancel_latency.py                 every case
    python bench/cancel_latency.py soap mbtr       cases whose name holds a word
    python bench/cancel_latency.py --list
    python bench/cancel_latency.py --at 0.01,0.2 --python OTHER_PYTHON ...

Prints one line per case: the latency (seconds from cancel() to the raise)
at each cancel time, or 'done' when the call ended before the cancel came.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import numpy as np  # noqa: E402

from structures import batch, cubic, random_triclinic  # noqa: E402

SPECIES = [1, 8]


def two_atoms():
    rng = np.random.default_rng(1)
    return batch([(np.array(SPECIES, np.int32), rng.uniform(0.0, 5.0, (2, 3)), cubic(5.0))])


def solid(n_atoms, volume_per_atom=10.0, seed=3, count=1):
    rng = np.random.default_rng(seed)
    return batch(
        [random_triclinic(rng, n_atoms, species=SPECIES, volume_per_atom=volume_per_atom) for _ in range(count)]
    )


def cases(nn, tmp):
    """name -> (arrays, call(arrays, control))."""
    import mtp_potentials
    from nep_models import load, model_lines, write
    from soap_reference import soap_options

    out = {}

    def add(name, arrays, call):
        out[name] = (arrays, call)

    two = two_atoms

    # SOAP: neighbour cutoff r_cut + 3.717 sigma.
    for tag, kw in [("avg", {}), ("per-atom", dict(inner_average=False))]:
        for n, l, rc, sig in [(3, 3, 3.0, 93.4), (8, 8, 40.0, 0.5), (10, 10, 20.0, 0.5)]:

            def soap(arrays, control, n=n, l=l, rc=rc, sig=sig, kw=kw):
                calc = nn.SoapCalculator(soap_options(n=n, lmax=l, r_cut=rc, sigma=sig))
                return calc.compute(*arrays, control, **kw)

            add(f"soap-{tag}-n{n}-l{l}-rc{rc}-s{sig}", two, soap)

    def soap_big_batch(arrays, control):
        calc = nn.SoapCalculator(soap_options(n=8, lmax=8, r_cut=6.0))
        return calc.compute(*arrays, control)

    add("soap-avg-1500atoms", lambda: solid(1500), soap_big_batch)

    # SOAPTurbo.
    for a, l, rc in [(8, 8, 300.0), (10, 16, 60.0), (10, 10, 120.0), (10, 20, 150.0), (10, 20, 60.0)]:

        def turbo(arrays, control, a=a, l=l, rc=rc):
            o = nn.SoapTurboOptions()
            o.species, o.alpha_max, o.l_max = SPECIES, [a, a], l
            o.rcut_hard, o.rcut_soft, o.nf = rc, rc - 1.0, 4.0
            o.atom_sigma_r, o.atom_sigma_t = [0.5, 0.4], [0.5, 0.45]
            o.atom_sigma_r_scaling, o.atom_sigma_t_scaling = [0.05, 0.1], [0.05, 0.0]
            o.amplitude_scaling, o.central_weight = [1.0, 1.0], [1.0, 0.5]
            return nn.SoapTurboCalculator(o).compute(*arrays, control)

        add(f"soap_turbo-a{a}-l{l}-rc{rc}", two, turbo)

    # ACSF, each kind alone and with many functions.
    def acsf_opts(r_cut, threads=0, g2=0, g3=0, g4=0, g5=0):
        o = nn.AcsfOptions()
        o.species, o.r_cut, o.num_threads = SPECIES, r_cut, threads
        o.g2_params = [x for i in range(g2) for x in (0.001 * (i + 1), 0.0)]
        o.g3_params = [0.5 + i for i in range(g3)]
        o.g4_params = [x for i in range(g4) for x in (0.001 * (i + 1), 1.0, 1.0)]
        o.g5_params = [x for i in range(g5) for x in (0.001 * (i + 1), 1.0, -1.0)]
        o.n_g2, o.n_g3, o.n_g4, o.n_g5 = g2, g3, g4, g5
        return o

    for tag, rc, kw in [
        ("g2", 350.0, dict(g2=1)),
        ("g2x200", 120.0, dict(g2=200)),
        ("g3x200", 120.0, dict(g3=200)),
        ("g4", 60.0, dict(g4=1)),
        ("g5", 60.0, dict(g5=1)),
        ("g4x50", 25.0, dict(g4=50)),
        ("g5x50", 25.0, dict(g5=50)),
        ("g5x50", 40.0, dict(g5=50)),
        ("g4x50", 40.0, dict(g4=50)),
        ("g2x2000", 150.0, dict(g2=2000)),
        ("g3x2000", 150.0, dict(g3=2000)),
    ]:
        for threads in (0, 1):

            def acsf(arrays, control, rc=rc, kw=kw, threads=threads):
                return nn.AcsfCalculator(acsf_opts(rc, threads, **kw)).compute(*arrays, control)

            add(f"acsf-{tag}-rc{rc}-t{threads}", two, acsf)

    # QUORL-MLFF.
    for rc in (40.0, 80.0):

        def quorl(arrays, control, rc=rc):
            o = nn.QUORLMlffOptions()
            o.species, o.r_cut = SPECIES, rc
            return nn.QUORLMlffCalculator(o).compute(*arrays, control)

        add(f"quorl-rc{rc}", two, quorl)

    # MBTR: geometry, weighting (0 unity, 1 exponential, 2 inverse square / smooth cutoff).
    for g in (1, 2, 3, 4):
        for w, extra in [(0, dict(r_cut=60.0)), (1, dict(scale=0.05)), (2, dict(r_cut=60.0, sharpness=2.0))]:
            for local in (False, True):
                for grid_n in (50, 3000):

                    def mbtr(arrays, control, g=g, w=w, extra=extra, local=local, grid_n=grid_n):
                        return nn.compute_mbtr(
                            *arrays,
                            SPECIES,
                            geometry=g,
                            weighting=w,
                            grid_max=1.0,
                            local=local,
                            grid_n=grid_n,
                            control=control,
                            **extra,
                        )

                    add(f"mbtr-g{g}-w{w}-local{int(local)}-n{grid_n}", two, mbtr)

    def mbtr_big_grid(arrays, control):
        return nn.compute_mbtr(*arrays, SPECIES, geometry=1, grid_n=50_000_000, control=control)

    add("mbtr-g1-grid5e7", two, mbtr_big_grid)

    for g in (0, 2, 3):

        def mbtr_grid(arrays, control, g=g):
            return nn.compute_mbtr(
                *arrays,
                SPECIES,
                geometry=g,
                grid_min=-200.0,
                grid_max=200.0,
                grid_n=20_000_000,
                r_cut=4.0,
                weighting=0,
                local=g == 3,
                control=control,
            )

        add(f"mbtr-g{g}-grid2e7", two, mbtr_grid)

    # EAD.
    for deg, rc, neta in [(6, 150.0, 8), (20, 60.0, 30)]:

        def ead(arrays, control, deg=deg, rc=rc, neta=neta):
            return nn.compute_ead(
                *arrays,
                max_degree=deg,
                cutoff=rc,
                eta=np.linspace(0.5, 2.0, neta),
                rs=np.linspace(0.0, 1.5, neta),
                control=control,
            )

        add(f"ead-deg{deg}-rc{rc}-eta{neta}", two, ead)

    # PyXtal.
    for kind, kw in [
        (0, dict(n_max=5, l_max=6, cutoff=100.0, alpha=1.5)),
        (0, dict(n_max=10, l_max=10, cutoff=60.0, alpha=1.5)),
        (1, dict(l_max=4, cutoff=40.0)),
        (2, dict(l_max=4, cutoff=40.0)),
        (3, dict(twojmax=10, diagonal=0, cutoff=40.0)),
        (3, dict(twojmax=20, diagonal=0, cutoff=10.0)),
        (1, dict(l_max=12, cutoff=5.0)),
    ]:

        def pyx(arrays, control, kind=kind, kw=kw):
            return nn.compute_pyxtal(*arrays, kind=kind, control=control, **kw)

        add(f"pyxtal-k{kind}-" + "-".join(f"{k}{v}" for k, v in kw.items()), two, pyx)

    # Featomic.
    for kind in (0, 2, 3):
        for mr, ma, rc in [(12, 7, 200.0), (20, 12, 60.0), (4, 3, 400.0)]:

            def feat(arrays, control, kind=kind, mr=mr, ma=ma, rc=rc):
                return nn.compute_featomic_spherical(
                    *arrays, species=SPECIES, kind=kind, cutoff=rc, max_radial=mr, max_angular=ma, control=control
                )

            add(f"featomic-k{kind}-r{mr}-a{ma}-rc{rc}", two, feat)

    # LODE (kind 4).
    for mr, ma, kc, n_at, cell in [
        (6, 4, 20.0, 2, 5.0),
        (12, 6, 5.0, 2, 5.0),
        (6, 4, 5.0, 2, 40.0),
        (6, 4, 25.0, 2, 8.0),
        (12, 10, 20.0, 2, 5.0),
        (12, 10, 30.0, 2, 5.0),
        (6, 4, 5.0, 200, 40.0),
        (6, 4, 3.0, 2, 150.0),
        (20, 12, 25.0, 2, 6.0),
    ]:

        def lode(arrays, control, mr=mr, ma=ma, kc=kc):
            return nn.compute_featomic_spherical(
                *arrays,
                species=SPECIES,
                kind=4,
                cutoff=3.5,
                max_radial=mr,
                max_angular=ma,
                k_cutoff=kc,
                radial_radius=3.0,
                control=control,
            )

        def lode_arrays(n_at=n_at, cell=cell):
            rng = np.random.default_rng(1)
            return batch([(np.array(SPECIES * n_at, np.int32)[:n_at], rng.uniform(0.0, cell, (n_at, 3)), cubic(cell))])

        add(f"lode-r{mr}-a{ma}-kc{kc}-atoms{n_at}-cell{cell}", lode_arrays, lode)

    # Featomic pair functions.
    for rc in (150.0, 300.0):

        def nl(arrays, control, rc=rc):
            return nn.compute_featomic_neighbor_list(*arrays, rc, control=control)

        add(f"featomic_neighbor_list-rc{rc}", two, nl)

        def sd(arrays, control, rc=rc):
            return nn.compute_featomic_sorted_distances(*arrays, SPECIES, rc, 1000, control=control)

        add(f"featomic_sorted_distances-rc{rc}", two, sd)

    def sd_many(arrays, control):
        return nn.compute_featomic_sorted_distances(*arrays, SPECIES, 150.0, 3_000_000, control=control)

    add("featomic_sorted_distances-rc150-max3e6", two, sd_many)

    for mr, ma, rc in [(6, 4, 100.0), (12, 7, 60.0)]:

        def bp(arrays, control, mr=mr, ma=ma, rc=rc):
            return nn.compute_featomic_spherical_by_pair(
                *arrays, SPECIES, cutoff=rc, max_radial=mr, max_angular=ma, control=control
            )

        add(f"featomic_by_pair-r{mr}-a{ma}-rc{rc}", two, bp)

    def comp(arrays, control):
        return nn.compute_featomic_atomic_composition(*arrays, SPECIES, False, control=control)

    add("featomic_composition-1e7atoms", lambda: solid_fast(10_000_000), comp)

    # Matrices: one big structure, and many atoms slots.
    for n in (600, 1500, 3000):
        for perm in ("none", "sorted_l2", "eigenspectrum"):

            def cm(arrays, control, n=n, perm=perm):
                return nn.compute_coulomb_matrix(*arrays, n, perm, control=control)

            add(f"coulomb-n{n}-{perm}", lambda n=n: solid_fast(n), cm)
            for kind in (0, 1, 3):

                def mat(arrays, control, n=n, perm=perm, kind=kind):
                    return nn.compute_matrix(*arrays, n, perm, kind=kind, control=control)

                if kind == 0 or n <= 1500:
                    add(f"matrix-k{kind}-n{n}-{perm}", lambda n=n: solid_fast(n), mat)

    def coulomb_huge_slots(arrays, control):
        return nn.compute_coulomb_matrix(*arrays, 12000, "none", control=control)

    add("coulomb-2atoms-slots12000", two, coulomb_huge_slots)

    for acc, a in [(1e-5, 0.0), (1e-12, 0.0), (1e-5, 0.05), (1e-5, 20.0)]:

        def ew(arrays, control, acc=acc, a=a):
            return nn.compute_matrix(*arrays, 10, "none", kind=3, accuracy=acc, a=a, control=control)

        add(f"ewald-2atoms-acc{acc}-a{a}", two, ew)

    def ew_cut(arrays, control):
        return nn.compute_matrix(*arrays, 10, "none", kind=3, r_cut=300.0, g_cut=3.0, a=1.0, control=control)

    add("ewald-2atoms-rcut300", two, ew_cut)

    def ew_gcut(arrays, control):
        return nn.compute_matrix(*arrays, 10, "none", kind=3, r_cut=3.0, g_cut=200.0, a=1.0, control=control)

    add("ewald-2atoms-gcut200", two, ew_gcut)

    # MTP.
    for md in (350.0,):

        def mtp2(arrays, control, md=md):
            o = nn.MtpOptions()
            o.species = SPECIES
            o.potential_path = mtp_potentials.write(tmp / "p.mtp", mtp_potentials.mlip2_text(max_dist=md))
            return nn.MtpCalculator(o).compute(*arrays, control)

        add(f"mtp-mlip2-maxdist{md}", two, mtp2)

    def mtp4(arrays, control, md=150.0):
        o = nn.MtpOptions()
        o.species = SPECIES
        doc = mtp_potentials.mlip4_document(
            radial_basis=["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": md}]
        )
        o.potential_path = mtp_potentials.write(tmp / "p.json", doc)
        return nn.MtpCalculator(o).compute(*arrays, control)

    add("mtp-mlip4-maxdist150", two, mtp4)

    def mtp_builtin(arrays, control):
        o = nn.MtpOptions()
        o.species = SPECIES
        o.max_dist, o.max_rank = 150.0, 3
        return nn.MtpCalculator(o).compute(*arrays, control)

    add("mtp-builtin-maxdist150-rank3", two, mtp_builtin)

    # NEP.
    # The last column is what follows l_max on its line: the test models'
    # default, or every flag set for the larger bases.
    for rc, nm, lmax, flags in [
        (350.0, 4, 4, (2, 1)),
        (60.0, 8, 8, (2, 1)),
        (100.0, 12, 8, (1,) * 6),
        (200.0, 8, 4, (1,) * 6),
    ]:
        for threads in (0, 1):

            def nep(arrays, control, rc=rc, nm=nm, lmax=lmax, flags=flags, threads=threads):
                lines, _ = model_lines(
                    symbols=("H", "O"),
                    cutoff=f"cutoff {rc} {rc} 200000 200000",
                    n_max=(nm, nm),
                    basis=(nm, nm),
                    l_max=lmax,
                    flags=flags,
                )
                return load(write(tmp / "nep.txt", lines), threads).compute(*arrays, control)

            add(f"nep-rc{rc}-n{nm}-l{lmax}-flags{len(flags)}-t{threads}", two, nep)

    # The settings of the long-cutoff cancel tests.
    def t_mbtr_cos(arrays, control):
        return nn.compute_mbtr(
            *arrays,
            SPECIES,
            geometry=4,
            weighting=0,
            r_cut=60.0,
            grid_max=1.0,
            local=True,
            grid_n=3000,
            control=control,
        )

    add("T-mbtr-cosine-local", two, t_mbtr_cos)

    def t_mbtr_grid(arrays, control):
        return nn.compute_mbtr(*arrays, SPECIES, geometry=0, grid_max=9.0, grid_n=30_000_000, control=control)

    add("T-mbtr-long-grid", two, t_mbtr_grid)

    def t_ead(arrays, control):
        return nn.compute_ead(
            *arrays,
            max_degree=20,
            cutoff=60.0,
            eta=np.linspace(0.5, 2.0, 30),
            rs=np.linspace(0.0, 1.5, 30),
            control=control,
        )

    add("T-ead-high-degree", two, t_ead)

    def t_pyx(arrays, control):
        return nn.compute_pyxtal(*arrays, kind=3, twojmax=24, diagonal=0, cutoff=8.0, control=control)

    add("T-pyxtal-so4-high-degree", two, t_pyx)
    # Pushing the work per pair, per centre and per structure further.
    for n, l, rc in [(16, 20, 60.0), (8, 20, 120.0)]:

        def x_soap(arrays, control, n=n, l=l, rc=rc):
            calc = nn.SoapCalculator(soap_options(n=n, lmax=l, r_cut=rc, sigma=1.0, basis="poly"))
            return calc.compute(*arrays, control)

        add(f"X-soap-n{n}-l{l}-rc{rc}", two, x_soap)

        def x_soap_pa(arrays, control, n=n, l=l, rc=rc):
            calc = nn.SoapCalculator(soap_options(n=n, lmax=l, r_cut=rc, sigma=1.0, basis="poly"))
            return calc.compute(*arrays, control, inner_average=False)

        add(f"X-soap-per-atom-n{n}-l{l}-rc{rc}", two, x_soap_pa)
    for kind in (0, 2, 3):

        def x_feat(arrays, control, kind=kind):
            return nn.compute_featomic_spherical(
                *arrays, species=SPECIES, kind=kind, cutoff=120.0, max_radial=20, max_angular=12, control=control
            )

        add(f"X-featomic-k{kind}-r20-a12-rc120", two, x_feat)

    def x_bp(arrays, control):
        return nn.compute_featomic_spherical_by_pair(
            *arrays, SPECIES, cutoff=100.0, max_radial=20, max_angular=12, control=control
        )

    add("X-by_pair-r20-a12-rc100", two, x_bp)

    # The potential is read once, outside the timed calls.
    level = {}

    def level_arrays():
        o = nn.MtpOptions()
        o.species = [1]
        doc = mtp_potentials.mlip4_document(
            coeffs=mtp_potentials.coefficients(S=1, F=3, B=2),
            basis=mtp_potentials.level_basis(28),
            radial_basis=["RadialBasisChebyshev", {"basis_size": 2, "mindist": 1.0, "maxdist": 40.0}],
        )
        o.potential_path = mtp_potentials.write(tmp / "lvl.json", doc)
        level["calc"] = nn.MtpCalculator(o)
        return batch([(np.array([1, 1], np.int32), np.array([[0.3, 0.2, 0.1], [2.0, 2.5, 3.0]]), cubic(5.0))])

    add("X-mtp-mlip4-level28-maxdist40", level_arrays, lambda arrays, control: level["calc"].compute(*arrays, control))

    def x_mtp_rank(arrays, control):
        o = nn.MtpOptions()
        o.species = SPECIES
        o.max_dist, o.max_rank = 60.0, 4
        return nn.MtpCalculator(o).compute(*arrays, control)

    add("X-mtp-builtin-rank6-maxdist60", two, x_mtp_rank)
    return out


def solid_fast(n):
    """n atoms on a jittered simple-cubic lattice (no Python loop per atom)."""
    side = int(np.ceil(n ** (1 / 3)))
    rng = np.random.default_rng(5)
    grid = np.stack(np.meshgrid(*(np.arange(side),) * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    pos = (grid + rng.uniform(-0.2, 0.2, grid.shape)) * 2.3
    numbers = np.where(np.arange(n) % 2 == 0, 1, 8).astype(np.int32)
    return batch([(numbers, pos, cubic(side * 2.3))])


def child(name, at_list):
    import _nimbrel_native as nn

    with tempfile.TemporaryDirectory() as d:
        arrays_fn, call = cases(nn, Path(d))[name]
        arrays = arrays_fn()
        results = []
        for at in at_list:
            control = nn.ComputeControl()
            issued = []

            def cancel(at=at, control=control):
                time.sleep(at)
                issued.append(time.monotonic())
                control.cancel()

            # The thread starts before the call: setup (options, files) counts.
            t = threading.Thread(target=cancel)
            t0 = time.monotonic()
            t.start()
            try:
                call(arrays, control)
                end = time.monotonic()
                results.append(["done", end - t0])
            except nn.CancelledError:
                end = time.monotonic()
                results.append(["cancelled", end - issued[0] if issued else float("nan")])
            except Exception as e:  # noqa: BLE001
                results.append(["error", repr(e)[:120]])
            t.join()
        print(json.dumps(results))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("words", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--at", default="0.005,0.05,0.3,1.0")
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--timeout", type=float, default=90.0)
    ap.add_argument("--child")
    args = ap.parse_args()
    at_list = [float(x) for x in args.at.split(",")]
    if args.child:
        child(args.child, at_list)
        return
    import _nimbrel_native as nn

    with tempfile.TemporaryDirectory() as d:
        names = list(cases(nn, Path(d)))
    if args.words:
        names = [n for n in names if any(w in n for w in args.words)]
    if args.list:
        print("\n".join(names))
        return
    print(f"{'case':48s} " + " ".join(f"{'@' + str(a):>12s}" for a in at_list), flush=True)
    for name in names:
        try:
            p = subprocess.run(
                [args.python, __file__, "--child", name, "--at", args.at],
                capture_output=True,
                text=True,
                timeout=args.timeout,
            )
            res = json.loads(p.stdout.strip().splitlines()[-1]) if p.returncode == 0 else None
        except subprocess.TimeoutExpired:
            res = None
            p = None
        if res is None:
            why = "timeout" if p is None else (p.stderr.strip().splitlines() or ["?"])[-1][:80]
            print(f"{name:48s} FAILED {why}", flush=True)
            continue
        cells = []
        for kind, v in res:
            if kind == "cancelled":
                cells.append(f"{v:12.3f}" + ("!" if v > 0.2 else " "))
            elif kind == "done":
                cells.append(f"{'done ' + format(v, '.2f'):>12s} ")
            else:
                cells.append(f"{'ERR':>12s} ")
                print("   ", v, file=sys.stderr)
        print(f"{name:48s} " + "".join(cells), flush=True)


if __name__ == "__main__":
    main()

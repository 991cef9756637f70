/*
 * Builds one atom's NEP descriptor row from its neighbour list. Each neighbour inside the pair's
 * radial cutoff adds a coefficient-weighted sum of cutoff-scaled Chebyshev terms to the radial
 * sums q. Each neighbour inside the angular cutoff adds, per angular channel, products of (x +
 * iy)^m, z polynomials and that channel's radial weight to an 80-slot record in S. The records are
 * then reduced to invariants in B: weighted squared norms per degree, then the flagged
 * higher-order terms. The row is q followed by the B blocks, with every entry multiplied by its
 * q_scaler value. make_nep_work sizes the scratch that each atom then clears and refills.
 */
#include "potentials/nep/nep_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/constants.hpp"

namespace nimbrel {

namespace {

// Weights of sum_m C_lm |slot|^2, per degree l = 1 ... 8 and order m = 0 ... l.
constexpr double kDegreeWeights[9][9] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
     5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632},
};

// Cutoff function times the shifted Chebyshev polynomials, f_0 ... f_kmax.
void fill_basis(double r, double rc, std::int32_t kmax, double* f) {
    // fc falls from 1 at r = 0 to 0 at r = rc along half a cosine; at r = rc / 2 it is 0.5. Every
    // basis term is multiplied by it, so each one vanishes at the cutoff.
    const double fc = 0.5 * std::cos((r * kPi) / rc) + 0.5;
    f[0] = fc;
    if (kmax == 0) return;
    // t runs from -1 at r = 0 to 0 at r = rc, and x = 2t^2 - 1 maps that onto [-1, 1] in reverse:
    // r = 0 gives x = 1, r = rc / 2 gives t = -0.5 and x = -0.5, and r = rc gives x = -1.
    const double t = r / rc - 1.0;
    const double x = 2.0 * (t * t) - 1.0;
    // T_0 = 1 and T_1 = x seed the Chebyshev recurrence T_{k+1} = 2x T_k - T_{k-1}. Each term is
    // shifted to (T_k + 1) / 2, which lies in [0, 1], so every f_k stays between 0 and fc. f must
    // hold kmax + 1 values.
    double t_prev = 1.0, t_cur = x;
    f[1] = (t_cur + 1.0) * 0.5 * fc;
    for (std::int32_t k = 2; k <= kmax; ++k) {
        const double t_next = 2.0 * x * t_cur - t_prev;
        t_prev = t_cur;
        t_cur = t_next;
        f[k] = (t_cur + 1.0) * 0.5 * fc;
    }
}

// z-dependent parts of the angular functions, P[l][m], for the degrees up to L.
void fill_polynomials(double z, std::int32_t L, double (&P)[9][9]) {
    // The powers are taken on every call, but only rows 1 ... L are written. Rows above L keep
    // whatever they held, and the kernel never reads them because its loops stop at degree L.
    const double z2 = z * z, z3 = z2 * z, z4 = z3 * z, z5 = z4 * z, z6 = z5 * z, z7 = z6 * z, z8 = z7 * z;
    if (L >= 1) {
        P[1][0] = z;
        P[1][1] = 1.0;
    }
    if (L >= 2) {
        P[2][0] = 3.0 * z2 - 1.0;
        P[2][1] = z;
        P[2][2] = 1.0;
    }
    if (L >= 3) {
        P[3][0] = 5.0 * z3 - 3.0 * z;
        P[3][1] = 5.0 * z2 - 1.0;
        P[3][2] = z;
        P[3][3] = 1.0;
    }
    if (L >= 4) {
        P[4][0] = 35.0 * z4 - 30.0 * z2 + 3.0;
        P[4][1] = 7.0 * z3 - 3.0 * z;
        P[4][2] = 7.0 * z2 - 1.0;
        P[4][3] = z;
        P[4][4] = 1.0;
    }
    if (L >= 5) {
        P[5][0] = 63.0 * z5 - 70.0 * z3 + 15.0 * z;
        P[5][1] = 21.0 * z4 - 14.0 * z2 + 1.0;
        P[5][2] = 3.0 * z3 - z;
        P[5][3] = 9.0 * z2 - 1.0;
        P[5][4] = z;
        P[5][5] = 1.0;
    }
    if (L >= 6) {
        P[6][0] = 231.0 * z6 - 315.0 * z4 + 105.0 * z2 - 5.0;
        P[6][1] = 33.0 * z5 - 30.0 * z3 + 5.0 * z;
        P[6][2] = 33.0 * z4 - 18.0 * z2 + 1.0;
        P[6][3] = 11.0 * z3 - 3.0 * z;
        P[6][4] = 11.0 * z2 - 1.0;
        P[6][5] = z;
        P[6][6] = 1.0;
    }
    if (L >= 7) {
        P[7][0] = 429.0 * z7 - 693.0 * z5 + 315.0 * z3 - 35.0 * z;
        P[7][1] = 429.0 * z6 - 495.0 * z4 + 135.0 * z2 - 5.0;
        P[7][2] = 143.0 * z5 - 110.0 * z3 + 15.0 * z;
        P[7][3] = 143.0 * z4 - 66.0 * z2 + 3.0;
        P[7][4] = 13.0 * z3 - 3.0 * z;
        P[7][5] = 13.0 * z2 - 1.0;
        P[7][6] = z;
        P[7][7] = 1.0;
    }
    if (L >= 8) {
        P[8][0] = 6435.0 * z8 - 12012.0 * z6 + 6930.0 * z4 - 1260.0 * z2 + 35.0;
        P[8][1] = 715.0 * z7 - 1001.0 * z5 + 385.0 * z3 - 35.0 * z;
        P[8][2] = 143.0 * z6 - 143.0 * z4 + 33.0 * z2 - 1.0;
        P[8][3] = 39.0 * z5 - 26.0 * z3 + 3.0 * z;
        P[8][4] = 65.0 * z4 - 26.0 * z2 + 1.0;
        P[8][5] = 5.0 * z3 - z;
        P[8][6] = 15.0 * z2 - 1.0;
        P[8][7] = z;
        P[8][8] = 1.0;
    }
}

// The higher-order rotation invariants of one angular record, by flag.
double angular_invariant(int flag, const double* s) {
    // The record keeps degree l in 2l + 1 slots starting at l*l - 1, so s0-s2 are degree 1, s3-s7
    // degree 2, s8-s14 degree 3 and s15-s23 degree 4. Flag 1 reads degree 1, flag 0 degree 2, flag
    // 2 degrees 1-2, flag 3 degrees 1-3, flag 4 degrees 2-3 and flag 5 degrees 1, 3 and 4. Slots
    // of degrees above l_max stay zero, so their terms drop out.
    const double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5], s6 = s[6], s7 = s[7];
    const double s8 = s[8], s9 = s[9], s10 = s[10], s11 = s[11], s12 = s[12], s13 = s[13], s14 = s[14];
    const double s15 = s[15], s16 = s[16], s17 = s[17], s18 = s[18], s19 = s[19], s20 = s[20];
    const double s21 = s[21], s22 = s[22], s23 = s[23];
    switch (flag) {
        case 0:
            return -0.809943929279723 * s4 * s5 * s7 + 0.404971964639861 * s6 * (s5 * s5 - s4 * s4) +
                   0.067495327439977 * s3 * (s6 * s6 + s7 * s7) - 0.007499480826664 * s3 * s3 * s3 -
                   0.134990654879954 * s3 * (s4 * s4 + s5 * s5);
        case 1:
            return 0.026596810706114 * (s1 * s1 + s2 * s2) * (s1 * s1 + s2 * s2) +
                   0.053193621412227 * s0 * s0 * (s1 * s1 + s2 * s2) +
                   0.026596810706114 * s0 * s0 * s0 * s0;
        case 2:
            return 0.08248065254654 * s1 * s2 * s7 + 0.04124032627327 * s6 * (s1 * s1 - s2 * s2) -
                   0.013746775424423 * s3 * (s1 * s1 + s2 * s2) + 0.027493550848847 * s0 * s0 * s3 +
                   0.16496130509308 * s0 * (s1 * s4 + s2 * s5);
        case 3:
            return 0.033672585398469 * s8 * (s1 * s4 + s2 * s5) -
                   0.008418146349617 * (s2 * s6 * s10 - s1 * s7 * s10 - s2 * s7 * s9 - s1 * s6 * s9) -
                   0.016836292699234 * (s1 * s3 * s9 + s2 * s3 * s10 + s0 * s3 * s8) -
                   0.067345170796937 * s0 * (s5 * s10 + s4 * s9) -
                   0.042090731748086 * (s1 * s7 * s14 + s1 * s6 * s13 + s2 * s6 * s14 - s2 * s7 * s13) -
                   0.084181463496172 * s0 * (s6 * s11 + s7 * s12) -
                   0.168362926992344 * (s1 * s5 * s12 + s1 * s4 * s11 + s2 * s4 * s12 - s2 * s5 * s11);
        case 4:
            return 0.321473273819474 * (s4 * s11 * s13 + s4 * s12 * s14 + s5 * s11 * s14 - s5 * s12 * s13) +
                   0.192883964291685 * (s4 * s10 * s12 + s4 * s9 * s11 + s5 * s9 * s12 - s5 * s10 * s11) -
                   0.12858930952779 * s8 * (s6 * s11 + s7 * s12) + 0.038576792858337 * s7 * s9 * s10 +
                   0.032147327381947 * (s7 * s10 * s13 - s7 * s9 * s14 - s6 * s9 * s13 - s6 * s10 * s14) -
                   0.026789439484956 * s3 * (s13 * s13 + s14 * s14) +
                   0.025717861905558 * s8 * (s4 * s9 + s5 * s10) +
                   0.019288396429168 * s6 * (s9 * s9 - s10 * s10) +
                   0.009644198214584 * s3 * (s9 * s9 + s10 * s10) + 0.008572620635186 * s3 * s8 * s8;
        case 5:
            return 0.25516150070403 * (s2 * s11 * s21 - s2 * s12 * s20 + s1 * s11 * s20 + s1 * s12 * s21) +
                   0.08505383356801 * s0 * (s13 * s20 + s14 * s21) +
                   0.072903285915437 * s0 * (s11 * s18 + s12 * s19) +
                   0.042526916784005 * (s2 * s13 * s23 - s2 * s14 * s22 + s1 * s13 * s22 + s1 * s14 * s23) +
                   0.036451642957719 * (s2 * s11 * s17 - s2 * s12 * s16 + s0 * s10 * s17 + s0 * s9 * s16 -
                                        s1 * s11 * s16 - s1 * s12 * s17) +
                   0.024301095305146 * s8 * (s1 * s16 + s2 * s17) +
                   0.018225821478859 * (s2 * s9 * s19 + s1 * s9 * s18 + s1 * s10 * s19 - s2 * s10 * s18) +
                   0.006075273826286 * (s2 * s13 * s19 - s2 * s14 * s18 - s1 * s13 * s18 - s1 * s14 * s19) -
                   0.003645164295772 * s15 * (s1 * s9 + s2 * s10) + 0.004860219061029 * s0 * s8 * s15;
        // The kernel only passes flags 0 ... 5, so it never reaches this branch.
        default: return 0.0;
    }
}

}  // namespace

// Sizes are taken from the model once per call. The kernel indexes q up to n_max_radial and f up
// to the larger basis size, since both fill_basis calls share f. S and B are sized only when num_L
// is positive.
NepWork make_nep_work(const NepModel& model) {
    NepWork w;
    const std::size_t na1 = static_cast<std::size_t>(model.n_max_angular) + 1;
    w.q.assign(static_cast<std::size_t>(model.n_max_radial) + 1, 0.0);
    // Without angular blocks the records are never read; n_max_angular is
    // then not bounded by the feature count.
    if (model.num_L > 0) {
        // One 80-slot record per angular channel n; 80 is the 3 + 5 + ... + 17 slots of degrees 1
        // to 8.
        w.S.assign(na1 * kNepSlotsPerRecord, 0.0);
        // num_L blocks of na1 values: the l_max degree blocks first, then one block per set flag.
        w.B.assign(static_cast<std::size_t>(model.num_L) * na1, 0.0);
    }
    w.f.assign(static_cast<std::size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1,
               0.0);
    return w;
}

void compute_nep_atom_descriptor(const NepModel& model, const NeighborList& neighbors,
                                 const std::int32_t* types, std::int64_t i, std::int64_t out_row,
                                 double* out, NepWork& work, CancelLatch* latch) {
    const std::int32_t nr = model.n_max_radial, na = model.n_max_angular;
    const std::int32_t kr = model.basis_size_radial, ka = model.basis_size_angular;
    const std::int32_t L = model.l_max;
    const std::int64_t N = model.num_types;
    const std::size_t na1 = static_cast<std::size_t>(na) + 1;
    const bool angular = L > 0;

    double* q = work.q.data();
    double* S = work.S.data();
    double* B = work.B.data();
    double* f = work.f.data();
    // q, S and B are accumulated with +=, so they are cleared for each atom; without this, one
    // atom's sums would add into the next atom's row.
    std::fill(work.q.begin(), work.q.end(), 0.0);
    std::fill(work.S.begin(), work.S.end(), 0.0);
    std::fill(work.B.begin(), work.B.end(), 0.0);

    // The atom's neighbours are entries row_offsets[i] up to row_offsets[i + 1] of the flat list.
    // types is indexed by the searched batch's atom index, for the centre and for each neighbour
    // alike.
    const std::int64_t ti = types[i];
    const std::int64_t begin = neighbors.row_offsets[static_cast<std::size_t>(i)];
    const std::int64_t end = neighbors.row_offsets[static_cast<std::size_t>(i) + 1];
    // Zeroed so that rows above L hold defined values.
    double P[9][9] = {};
    double re[9], im[9];
    for (std::int64_t e = begin; e < end; ++e) {
        // A cancellation seen here returns before anything is written to out, so the row keeps
        // what it held.
        if (latch && latch->poll_every(e - begin)) return;
        const std::size_t pe = static_cast<std::size_t>(e);
        const double d2 = neighbors.squared_distances[pe];
        // Zero separations and NaN are skipped; r = 0 would make 1 / r infinite below.
        if (!(d2 > 0.0)) continue;
        const double r = std::sqrt(d2);
        const std::int64_t tj = types[neighbors.neighbors[pe]];
        // Pair tables are row-major by centre type, then neighbour type: with N = 2, centre type 1
        // and neighbour type 0 give p = 2. The order matters because the coefficient blocks of
        // (ti, tj) and (tj, ti) are separate.
        const std::size_t p = static_cast<std::size_t>(ti * N + tj);

        // Per-pair cutoff, the mean of the two types' cutoffs as built with the model. The radial
        // and angular parts have their own cutoffs and are tested separately.
        const double rc = model.pair_radial_cutoffs[p];
        if (r < rc) {
            fill_basis(r, rc, kr, f);
            // Pair p's radial block holds n_max_radial + 1 contiguous rows of basis_size_radial +
            // 1 coefficients each, as rearrange_by_pair laid them out; c steps one row per n.
            const double* c = model.pair_radial_coefficients.data() +
                              p * (static_cast<std::size_t>(nr) + 1) * (static_cast<std::size_t>(kr) + 1);
            for (std::int32_t n = 0; n <= nr; ++n, c += kr + 1) {
                double sum = 0.0;
                for (std::int32_t k = 0; k <= kr; ++k) sum += c[k] * f[k];
                q[n] += sum;
            }
        }

        const double rca = model.pair_angular_cutoffs[p];
        if (angular && r < rca) {
            fill_basis(r, rca, ka, f);
            // Unit vector of the pair displacement: z feeds the polynomials, and x and y feed the
            // complex powers.
            const double u = 1.0 / r;
            const double* d = neighbors.displacements.data() + 3 * pe;
            const double x = d[0] * u, y = d[1] * u, z = d[2] * u;
            // re[m] + i im[m] is (x + iy)^m, built by repeated complex multiplication up to m = L;
            // m = 2 gives x^2 - y^2 and 2xy.
            re[1] = x;
            im[1] = y;
            for (std::int32_t m = 1; m < L; ++m) {
                re[m + 1] = re[m] * x - im[m] * y;
                im[m + 1] = im[m] * x + re[m] * y;
            }
            fill_polynomials(z, L, P);
            const double* c = model.pair_angular_coefficients.data() +
                              p * na1 * (static_cast<std::size_t>(ka) + 1);
            // g is channel n's radial weight for this pair. It uses the angular basis just filled
            // into f, which overwrote the radial values already used above.
            for (std::int32_t n = 0; n <= na; ++n, c += ka + 1) {
                double g = 0.0;
                for (std::int32_t k = 0; k <= ka; ++k) g += c[k] * f[k];
                double* rec = S + static_cast<std::size_t>(n) * kNepSlotsPerRecord;
                for (std::int32_t l = 1; l <= L; ++l) {
                    // Degree l occupies slots l*l - 1 ... l*l + 2l - 1: slot 0 holds m = 0, then
                    // slots 2m - 1 and 2m hold the real and imaginary parts of order m. Degree 1
                    // starts at 0, degree 2 at 3, and degree 8 starts at 63 and ends at 79.
                    double* slot = rec + (l * l - 1);
                    slot[0] += P[l][0] * g;
                    for (std::int32_t m = 1; m <= l; ++m) {
                        const double pg = P[l][m] * g;
                        slot[2 * m - 1] += pg * re[m];
                        slot[2 * m] += pg * im[m];
                    }
                }
            }
        }
    }

    // Runs whenever the model has angular blocks. With l_max 0 the records were never accumulated,
    // so any flag invariants are computed from zeros.
    if (model.num_L > 0) {
        for (std::size_t n = 0; n < na1; ++n) {
            const double* rec = S + n * kNepSlotsPerRecord;
            for (std::int32_t l = 1; l <= L; ++l) {
                const double* slot = rec + (l * l - 1);
                double sum = 0.0;
                // The degree-l value is the table-weighted sum of squared slots. The real and
                // imaginary parts of one order share a weight, so a rotation of the pair
                // directions about z, which only changes the phase of (x + iy)^m, leaves the sum
                // unchanged.
                sum += kDegreeWeights[l][0] * (slot[0] * slot[0]);
                for (std::int32_t m = 1; m <= l; ++m) {
                    sum += kDegreeWeights[l][m] * (slot[2 * m - 1] * slot[2 * m - 1]);
                    sum += kDegreeWeights[l][m] * (slot[2 * m] * slot[2 * m]);
                }
                // B is block-major, with block b and channel n at b * na1 + n, so degree l lands
                // in block l - 1.
                B[static_cast<std::size_t>(l - 1) * na1 + n] = sum;
            }
            // Flag blocks follow the l_max degree blocks in flag order, one per set flag. With
            // l_max 4 and flags 1 and 3 set they are blocks 4 and 5, and b ends at num_L.
            std::size_t b = static_cast<std::size_t>(L);
            for (int flag = 0; flag < 6; ++flag) {
                if (!model.angular_flags[flag]) continue;
                B[b * na1 + n] = angular_invariant(flag, rec);
                ++b;
            }
        }
    }

    const double* sc = model.q_scaler.data();
    // Rows are dim wide, where dim is n_max_radial + 1 + (n_max_angular + 1) * num_L. With n_max 4
    // and 4 and num_L 5 that is 30: radial values at 0 ... 4 and the blocks at 5 ... 29.
    double* row = out + out_row * static_cast<std::int64_t>(model.dim);
    // Every entry is scaled by the q_scaler value at its own index; read_parameter_block sized
    // q_scaler to dim.
    for (std::int32_t n = 0; n <= nr; ++n) row[n] = q[n] * sc[n];
    const std::size_t base = static_cast<std::size_t>(nr) + 1;
    const std::size_t blocks = static_cast<std::size_t>(model.num_L);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t n = 0; n < na1; ++n) {
            const std::size_t idx = base + b * na1 + n;
            row[idx] = B[b * na1 + n] * sc[idx];
        }
    }
}

}  // namespace nimbrel

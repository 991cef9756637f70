/*
 * Checks how flattened structure batches are built from arrays and validated. Three validators are
 * compared, and they differ in what they read and in the order they report problems. Species
 * membership, single-structure views and the compute-control counters are covered as well.
 * make_batch builds a valid batch that each test then breaks in one place, and message_of turns a
 * thrown error into its message, so an empty string means nothing was reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "messages.hpp"
#include "owned_batch.hpp"

using namespace nimbrel;

namespace {

using Batch = test_support::OwnedBatch;

// A row-major 3×3 cube with edge 5, copied once per structure.
const std::vector<double> kCube = {5, 0, 0, 0, 5, 0, 0, 0, 5};

// One structure per entry of `counts`, cubic cells, atoms at distinct points.
Batch make_batch(const std::vector<std::int64_t>& counts) {
    Batch b;
    for (std::int64_t c : counts) {
        for (std::int64_t i = 0; i < c; ++i) {
            b.numbers.push_back(1);
            // Atom i sits at (0.5i, 0.5(i+1), 0.5(i+2)), so no two atoms coincide.
            for (int k = 0; k < 3; ++k) b.positions.push_back(0.5 * double(i + k));
        }
        b.cells.insert(b.cells.end(), kCube.begin(), kCube.end());
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
        // Each structure appends its running end index. Counts {2, 0, 3} append 2, 2 and 5 after
        // an initial 0.
        b.offsets.push_back(b.offsets.back() + c);
    }
    return b;
}

using test_support::message_of;

// Each wrapper runs a single validator on the batch view and returns its message.
std::string full_check(const Batch& b) {
    return message_of([&] { validate_structure_batch(b.view()); });
}
std::string numbers_check(const Batch& b) {
    return message_of([&] { validate_structure_batch_with_numbers(b.view()); });
}
std::string offsets_check(const Batch& b) {
    return message_of([&] { validate_batch_offsets(b.view()); });
}

// Only the first three dimensions are stored, but ndim records the full count.
template <class T>
ArrayRef<T> ref(const std::vector<T>& v, std::vector<std::int64_t> shape) {
    ArrayRef<T> r;
    r.data = v.data();
    r.ndim = static_cast<std::int64_t>(shape.size());
    for (std::size_t d = 0; d < shape.size() && d < 3; ++d) r.shape[d] = shape[d];
    return r;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The first case is valid. A wrong number of dimensions, a wrong trailing size or an empty offsets
// array gives the shapes error. Leading sizes that disagree between arrays give the lengths error.
TEST(StructureBatchFromArrays, ShapeAndLengthChecks) {
    std::vector<std::int32_t> z(2, 1), p(6, 1);
    std::vector<double> r(6, 0.0), c(18, 0.0);
    std::vector<std::int64_t> o = {0, 1, 2};
    struct Case {
        std::vector<std::int64_t> zs, rs, cs, ps, os;
        const char* message;
    };
    const char* shapes = "invalid StructureBatch array shapes";
    const char* lengths = "StructureBatch arrays have inconsistent lengths";
    const std::vector<Case> cases = {
        {{2}, {2, 3}, {2, 3, 3}, {2, 3}, {3}, ""},        {{2, 1}, {2, 3}, {2, 3, 3}, {2, 3}, {3}, shapes},
        {{2}, {2, 4}, {2, 3, 3}, {2, 3}, {3}, shapes},    {{2}, {6}, {2, 3, 3}, {2, 3}, {3}, shapes},
        {{2}, {2, 3}, {2, 9}, {2, 3}, {3}, shapes},       {{2}, {2, 3}, {2, 3, 2}, {2, 3}, {3}, shapes},
        {{2}, {2, 3}, {2, 3, 3}, {2, 2}, {3}, shapes},    {{2}, {2, 3}, {2, 3, 3}, {2, 3}, {0}, shapes},
        {{2}, {2, 3}, {2, 3, 3}, {2, 3}, {3, 1}, shapes}, {{2}, {1, 3}, {2, 3, 3}, {2, 3}, {3}, lengths},
        {{2}, {2, 3}, {2, 3, 3}, {2, 3}, {2}, lengths},   {{2}, {2, 3}, {2, 3, 3}, {1, 3}, {3}, lengths},
    };
    for (const Case& k : cases) {
        std::string got = message_of([&] {
            StructureBatch b = structure_batch_from_arrays(ref(z, k.zs), ref(r, k.rs), ref(c, k.cs),
                                                           ref(p, k.ps), ref(o, k.os));
            // These run only when construction succeeds. A valid batch has one structure fewer
            // than its offsets array has entries.
            EXPECT_EQ(b.n_structures, k.os[0] - 1);
            EXPECT_EQ(b.n_atoms, k.zs[0]);
        });
        EXPECT_EQ(got, k.message);
    }
}

TEST(StructureBatchChecks, ValidBatchesPass) {
    // An empty batch, an empty structure between non-empty ones, and a batch whose only structure
    // is empty all pass every validator.
    for (const Batch& b : {make_batch({}), make_batch({2, 0, 3}), make_batch({0})}) {
        EXPECT_EQ(full_check(b), "");
        EXPECT_EQ(numbers_check(b), "");
        EXPECT_EQ(offsets_check(b), "");
    }
}

TEST(StructureBatchChecks, NoStructuresReadsNothing) {
    Batch b = make_batch({});
    b.numbers = {0, -3};  // atoms present, but no structure owns them
    b.positions = {kNaN, 0, 0, 0, 0, 0};
    // The structure validators read atoms only through the offset ranges, so bad data outside
    // every range is not seen. The species check reads the whole numbers array.
    EXPECT_EQ(full_check(b), "");
    EXPECT_EQ(numbers_check(b), "");
    EXPECT_EQ(offsets_check(b), "");
    EXPECT_EQ(message_of([&] { validate_batch_species(b.view(), {1}); }),
              "atomic numbers must be positive");
    b.numbers = {1, 9};
    EXPECT_EQ(message_of([&] { validate_batch_species(b.view(), {1}); }),
              "batch contains an atomic number outside calculator species");
}

// A negative atom count or null offsets gives the generic error. Null cells trip both full checks,
// but the offsets check does not read cells.
TEST(StructureBatchChecks, CountsAndNullArrays) {
    Batch b = make_batch({1});
    StructureBatch v = b.view();
    v.n_atoms = -1;
    EXPECT_EQ(message_of([&] { validate_structure_batch(v); }), "invalid structure batch");
    v = b.view();
    v.offsets = nullptr;
    EXPECT_EQ(message_of([&] { validate_batch_offsets(v); }), "invalid structure batch");
    v = b.view();
    v.cells = nullptr;
    EXPECT_EQ(message_of([&] { validate_structure_batch(v); }), "structure batch contains null arrays");
    EXPECT_EQ(message_of([&] { validate_structure_batch_with_numbers(v); }),
              "structure batch contains null arrays");
    EXPECT_EQ(message_of([&] { validate_batch_offsets(v); }), "");
}

TEST(StructureBatchChecks, PeriodicityAndCells) {
    // Any periodicity entry other than 1 is rejected, including 2. The offsets check never reads
    // pbc.
    for (std::vector<std::int32_t> row : {std::vector<std::int32_t>{1, 1, 0}, {1, 1, 2}, {0, 0, 0}}) {
        Batch b = make_batch({1});
        b.pbc = row;
        EXPECT_EQ(full_check(b), "only fully periodic structures are supported");
        EXPECT_EQ(numbers_check(b), "only fully periodic structures are supported");
        EXPECT_EQ(offsets_check(b), "");
    }
    struct CellCase {
        std::vector<double> cell;
        bool singular;
    };
    // A determinant of about 1e-15 is reported as singular while 1e-14 passes. NaN, infinite
    // entries and a zero row are reported as singular too.
    const double t = std::cbrt(1e-15);
    const std::vector<CellCase> cells = {
        {{t, 0, 0, 0, t, 0, 0, 0, t}, true},
        {{1e-14, 0, 0, 0, 1, 0, 0, 0, 1}, false},  // exactly at the bound passes
        {{5, 0, 0, 0, 5, 0, 0, 0, kNaN}, true},
        {{5, 0, 0, 0, kInf, 0, 0, 0, 5}, true},
        {{5, 0, 0, 0, 0, 0, 0, 0, 5}, true},
    };
    for (const CellCase& k : cells) {
        Batch b = make_batch({1});
        b.cells = k.cell;
        const std::string want = k.singular ? "cell matrix is singular" : "";
        EXPECT_EQ(full_check(b), want);
        EXPECT_EQ(numbers_check(b), want);
        EXPECT_EQ(offsets_check(b), "");
    }
}

TEST(StructureBatchChecks, OffsetOrderDiffersBetweenFullChecks) {
    // offsets [1, 1] with one atom and a singular cell: the calculators' check
    // meets the cell inside the structure loop first, the free functions'
    // check reports the offsets first.
    Batch b = make_batch({1});
    b.offsets = {1, 1};
    b.cells.assign(9, 0.0);
    EXPECT_EQ(full_check(b), "cell matrix is singular");
    EXPECT_EQ(numbers_check(b), "offsets do not describe the flattened arrays");
    EXPECT_EQ(offsets_check(b), "offsets do not describe the flattened arrays");
    b.cells = kCube;
    // Once the cell is valid, the full check gets through the structure loop and reaches the
    // offsets error.
    EXPECT_EQ(full_check(b), "offsets do not describe the flattened arrays");
}

TEST(StructureBatchChecks, NonMonotonicOffsets) {
    Batch b = make_batch({1, 0});
    // The offsets go down from 2 to 1, which all three validators report.
    b.offsets = {0, 2, 1};
    EXPECT_EQ(full_check(b), "offsets must be monotonic");
    EXPECT_EQ(numbers_check(b), "offsets must be monotonic");
    EXPECT_EQ(offsets_check(b), "offsets must be monotonic");
    // Within a structure the monotonic test comes before the periodicity test.
    b.offsets = {0, 2, 1};
    b.pbc = {1, 1, 1, 0, 1, 1};
    EXPECT_EQ(full_check(b), "offsets must be monotonic");
}

TEST(StructureBatchChecks, PositionsAndNumbersScannedPerAtom) {
    Batch b = make_batch({2});
    // Atoms are scanned in order, with the position checked before the number. Atom 0's NaN is
    // therefore reported ahead of atom 1's zero number.
    b.positions[0] = kNaN;
    b.numbers[1] = 0;
    EXPECT_EQ(numbers_check(b), "positions must be finite");
    EXPECT_EQ(full_check(b), "positions must be finite");
    b = make_batch({2});
    // Here atom 0's zero number comes before atom 1's infinite position, which sits at index 4
    // inside atom 1's triple.
    b.numbers[0] = 0;
    b.positions[4] = kInf;
    EXPECT_EQ(numbers_check(b), "atomic numbers must be positive");
    // The calculators' check does not look at atomic numbers.
    b.positions[4] = 0.0;
    EXPECT_EQ(full_check(b), "");
    EXPECT_EQ(offsets_check(b), "");
}

TEST(SpeciesCheck, DuplicatesAndMembership) {
    Batch b = make_batch({2});
    b.numbers = {1, 8};
    // Duplicate species are reported even though every batch number is listed.
    EXPECT_EQ(message_of([&] {
                  validate_batch_species(b.view(), {6, 1, 6});
              }),
              "species must not contain duplicates");
    EXPECT_EQ(message_of([&] { validate_batch_species(b.view(), {8, 1}); }), "");
    // The non-positive species entries are not reported here. Instead the batch's 8 is reported as
    // missing from the list.
    EXPECT_EQ(message_of([&] {
                  validate_batch_species(b.view(), {1, 0, -2});
              }),
              "batch contains an atomic number outside calculator species");
    // A non-positive number is reported ahead of an unknown one.
    b.numbers = {-1, 99};
    EXPECT_EQ(message_of([&] { validate_batch_species(b.view(), {1}); }),
              "atomic numbers must be positive");
    // Indices follow the order of the given list, not sorted order.
    SpeciesIndexMap map = build_species_index_map({8, 1, 26});
    EXPECT_EQ(map.at(8), 0);
    EXPECT_EQ(map.at(1), 1);
    EXPECT_EQ(map.at(26), 2);
}

// The view for structure 1 points into the batch at its first atom. numbers moves by 2, positions
// by 6 and cells by 9. Its offsets are rewritten as {0, 3} in the caller's local array, which must
// outlive the view.
TEST(SingleStructureView, PointsIntoTheBatch) {
    Batch b = make_batch({2, 3});
    b.pbc[3] = 7;
    std::int64_t local[2];
    StructureBatch v = single_structure_view(b.view(), 1, local);
    EXPECT_EQ(v.n_structures, 1);
    EXPECT_EQ(v.n_atoms, 3);
    EXPECT_EQ(v.offsets[0], 0);
    EXPECT_EQ(v.offsets[1], 3);
    EXPECT_EQ(v.numbers, b.numbers.data() + 2);
    EXPECT_EQ(v.positions, b.positions.data() + 6);
    EXPECT_EQ(v.cells, b.cells.data() + 9);
    // pbc points at structure 1's own three entries, so the 7 stored at index 3 shows up first.
    EXPECT_EQ(v.pbc[0], 7);
}

// reset clears the cancel flag and the completed count, then stores the new total as given, even a
// negative one.
TEST(ComputeControl, ResetCancelAndCount) {
    ComputeControl c;
    EXPECT_FALSE(c.cancelled());
    EXPECT_EQ(c.completed(), 0);
    EXPECT_EQ(c.total(), 0);
    c.cancel();
    c.advance();
    c.reset(5);
    EXPECT_FALSE(c.cancelled());
    EXPECT_EQ(c.completed(), 0);
    EXPECT_EQ(c.total(), 5);
    c.reset(-1);
    EXPECT_EQ(c.total(), -1);
    EXPECT_STREQ(CancelledError().what(), "descriptor computation cancelled");
}

#pragma once
// Test fixture: owns the arrays a StructureBatch view points into.
#include <cstdint>
#include <vector>

#include "core/structure_batch.hpp"

namespace nimbrel::test_support {

struct OwnedBatch {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};

    OwnedBatch() {
        // numpy never hands over a null data pointer, even for empty arrays.
        numbers.reserve(1);
        positions.reserve(3);
        cells.reserve(9);
        pbc.reserve(3);
    }

    // Appends a fully periodic structure of hydrogen atoms.
    void add(const std::vector<double>& cell, const std::vector<double>& pos) {
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), {1, 1, 1});
        positions.insert(positions.end(), pos.begin(), pos.end());
        for (std::size_t i = 0; i < pos.size() / 3; ++i) numbers.push_back(1);
        offsets.push_back(offsets.back() + static_cast<std::int64_t>(pos.size() / 3));
    }

    StructureBatch view() const {
        StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = static_cast<std::int64_t>(offsets.size()) - 1;
        b.n_atoms = static_cast<std::int64_t>(numbers.size());
        return b;
    }
};

}  // namespace nimbrel::test_support

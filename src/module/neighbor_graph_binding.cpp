#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/neighbor_list.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

// A large list is handed to its array instead of copied: the copy would write
// the pairs a second time, onto freshly faulted pages. The capsule owns the
// list and frees it with the array. A list of less than a page is copied,
// which costs less than the capsule.
template <class T>
py::array_t<T> array_from(std::vector<T>& values, std::vector<py::ssize_t> shape) {
    std::int64_t expected = 1;
    for (const py::ssize_t d : shape) expected = checked_mul(expected, d);
    if (static_cast<std::int64_t>(values.size()) != expected)
        throw std::logic_error("neighbor graph list has an unexpected length");
    if (values.size() * sizeof(T) < 4096) {
        py::array_t<T> a(shape);
        if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(T) * values.size());
        return a;
    }
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    const T* data = owned->data();
    py::capsule base(owned.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owned.release();
    return py::array_t<T>(shape, data, base);
}

py::tuple neighbor_graph(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
                         const Int32Array& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 ||
        pbc.shape(0) != 3)
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    if (positions.ndim() != 2 || positions.shape(1) != 3)
        throw std::invalid_argument("invalid single-structure neighbor positions");
    // shape(0) of a zero-dimensional array is the binding's axis error.
    if (numbers.shape(0) != positions.shape(0))
        throw std::invalid_argument("invalid single-structure neighbor positions");

    const std::int64_t n = positions.shape(0);
    std::int64_t offsets[2] = {0, n};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cell.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets;
    batch.n_structures = 1;
    batch.n_atoms = n;

    NeighborList list;
    {
        py::gil_scoped_release release;
        build_batch_neighbor_list(list, batch, nullptr, neighbor_search(cutoff, PairFill::count_then_fill));
    }
    const auto pairs = static_cast<py::ssize_t>(list.neighbors.size());
    // Named one by one: argument evaluation order would not fix their creation order.
    py::array_t<std::int64_t> rows = array_from(list.row_offsets, {static_cast<py::ssize_t>(n + 1)});
    py::array_t<std::int32_t> neighbors = array_from(list.neighbors, {pairs});
    py::array_t<std::int32_t> shifts = array_from(list.shifts, {pairs, py::ssize_t(3)});
    py::array_t<double> displacements = array_from(list.displacements, {pairs, py::ssize_t(3)});
    py::array_t<double> distances = array_from(list.squared_distances, {pairs});
    return py::make_tuple(rows, neighbors, shifts, displacements, distances);
}

}  // namespace

Members bind_build_neighbor_graph(py::module_& m, const char* name) {
    m.def(name, &neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"), py::arg("pbc"),
          py::arg("cutoff"));
    return {};
}

}  // namespace nimbrel::binding

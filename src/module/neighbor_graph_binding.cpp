#include <cstring>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "module/bindings.hpp"
#include "module/protocol.hpp"

namespace nimbrel::binding {

namespace {

template <class T>
py::array_t<T> array_from(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(T) * values.size());
    return a;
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

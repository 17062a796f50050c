#include "embedding/clique.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "embedding/embed.hpp"
#include "embedding/fabric.hpp"
#include "transport/optional_package.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// The graph's shape in its full form (FullShape), refused before anything reads past it when
/// it is shorter than its topology needs.
std::vector<uint32_t> ShapeOf(const PhysicalGraph& graph, std::size_t needed, std::string_view topology) {
  std::vector<uint32_t> shape = FullShape(static_cast<GraphType>(graph.graph_type), graph.shape);
  if (shape.size() < needed)
    throw std::invalid_argument(
        fmt::format("a {} graph needs {} shape values, the graph has {}", topology, needed, graph.shape.size()));
  return shape;
}

/// Whether the Kings construction for n variables lies inside a rows x columns lattice
/// whose ids fit in 32 bits.
bool KingsCliqueFits(uint32_t n, uint64_t rows, uint64_t columns) {
  if (n == 0) return false;
  if (n == 1) return rows >= 1 && columns >= 1;
  if (n == 2) return rows >= 1 && columns >= 2;  // two nodes side by side in row 0
  // Rows 0 to n - 2 and columns 0 to n - 2.
  const uint64_t side = uint64_t{n} - 1;
  if (rows < side || columns < side) return false;
  return (side - 1) * columns + (side - 1) <= std::numeric_limits<uint32_t>::max();
}

nb::object ToInt(uint32_t value) {
  PyObject* object = PyLong_FromUnsignedLong(value);
  if (!object) {
    PyErr_Clear();
    throw std::bad_cast();
  }
  return nb::steal(object);
}

/// An integer (an object with __index__, numpy's included) in 0 .. 2^32 - 1; never a float
/// or a numeric string.
uint32_t ReadUInt(nb::handle value) {
  uint32_t out;
  if (!PyIndex_Check(value.ptr()) || !nb::try_cast(value, out, true)) throw std::bad_cast();
  return out;
}

std::vector<uint32_t> ReadChain(nb::handle value) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    throw std::bad_cast();
  // A tuple copy: reading an element may run Python code, which cannot change a tuple.
  PyObject* items = PySequence_Tuple(value.ptr());
  if (!items) {
    PyErr_Clear();
    throw std::bad_cast();
  }
  nb::tuple chain_items = nb::steal<nb::tuple>(items);
  std::vector<uint32_t> chain;
  chain.reserve(chain_items.size());
  for (nb::handle item : chain_items) chain.push_back(ReadUInt(item));
  return chain;
}

/// The target rebuilt as a dwave_networkx graph of its topology (the full shape `s`), with its
/// own nodes and edges.
nb::object NetworkxGraph(nb::handle dnx, GraphType type, const PhysicalGraph& graph, const std::vector<uint32_t>& s) {
  nb::list node_list;
  for (const uint32_t q : graph.nodes) AppendUIntToList(node_list, q);
  nb::list edge_list;
  for (const auto& [u, v] : graph.edges) {
    nb::object edge = nb::make_tuple(ToInt(u), ToInt(v));
    if (PyList_Append(edge_list.ptr(), edge.ptr()) != 0) throw nb::python_error();
  }
  const auto build = [&](const char* constructor, auto... positional) {
    return dnx.attr(constructor)(positional..., nb::arg("node_list") = node_list, nb::arg("edge_list") = edge_list);
  };
  switch (type) {
    case GraphType::Chimera: return build("chimera_graph", ToInt(s[0]), ToInt(s[1]), ToInt(s[2]));
    case GraphType::Pegasus: return build("pegasus_graph", ToInt(s[0]));
    default: return build("zephyr_graph", ToInt(s[0]), ToInt(s[1]));
  }
}

// The package's work and memory follow the fabric, not the qubits listed: it is given only
// graphs that list a fair share of their fabric, or a small fabric.
constexpr uint64_t kFabricPerListedQubit = 8;
constexpr uint64_t kSmallFabric = 1 << 16;

/// Whether `e` is a failure of the package's file cache: the file system's errors (a race of
/// processes writing it, a read-only or full place) or a cache file cut short.
bool IsCacheFailure(nb::python_error& e) {
  if (e.matches(PyExc_OSError) || e.matches(PyExc_EOFError)) return true;
  return e.matches(ImportQuietly("pickle").attr("UnpicklingError"));
}

/// busclique.find_clique_embedding, always with its file cache: the package's search without
/// it aborts the process on common sizes. A failure of the cache is tried once more; a second
/// one is a clique step that found nothing, named by the cache's error. Other errors propagate.
nb::object FindCliqueEmbedding(nb::handle busclique, uint32_t n, nb::handle target) {
  for (int attempt = 0;; ++attempt) {
    try {
      return busclique.attr("find_clique_embedding")(ToInt(n), target);
    } catch (nb::python_error& e) {
      if (!IsCacheFailure(e)) throw;
      if (attempt == 1) {
        const nb::object error = nb::borrow(e.value());
        throw detail::CliqueEmbeddingError(fmt::format("clique embedding failed: the clique cache of minorminer failed: {}: {}",
                                                       Py_TYPE(error.ptr())->tp_name, nb::str(error).c_str()));
      }
    }
  }
}

Chains BuscliqueEmbed(uint32_t n, const PhysicalGraphView& view, GraphType type) {
  const PhysicalGraph& graph = view.data();
  std::vector<uint32_t> shape;
  switch (type) {
    case GraphType::Chimera: shape = ShapeOf(graph, 3, "Chimera"); break;
    case GraphType::Pegasus: shape = ShapeOf(graph, 1, "Pegasus"); break;
    default: shape = ShapeOf(graph, 2, "Zephyr"); break;
  }
  constexpr const char* kNeededBy = "DWaveSamplerClient's embedding (the clique embedding into Chimera, Pegasus and Zephyr graphs)";
  nb::module_ busclique = ImportOptional("minorminer.busclique", kNeededBy);
  nb::module_ dnx = ImportOptional("dwave_networkx", kNeededBy);
  // The package ends the process on a graph without couplers; such a graph holds no clique
  // worth the name.
  if (graph.edges.empty()) return {};
  // Every id the shape spans; the shape is long enough by now, so there is a fabric.
  const uint64_t fabric = Fabric::Of(type, shape)->size();
  if (fabric > kSmallFabric && fabric / kFabricPerListedQubit > graph.nodes.size()) return {};
  nb::object target = NetworkxGraph(dnx, type, graph, shape);
  nb::object result = FindCliqueEmbedding(busclique, n, target);
  if (!nb::isinstance<nb::dict>(result)) throw std::bad_cast();
  nb::dict chain_map = nb::borrow<nb::dict>(result);
  if (chain_map.size() == 0) return {};
  Chains chains(n);
  for (const auto& [key_handle, value_handle] : chain_map) {
    // Own both: reading them may run Python code that changes the dictionary.
    const nb::object key = nb::borrow(key_handle), value = nb::borrow(value_handle);
    const uint32_t variable = ReadUInt(key);
    if (variable >= n)
      throw std::runtime_error("minorminer.busclique.find_clique_embedding returns invalid chain map");
    chains[variable] = ReadChain(value);
  }
  return chains;
}

/// Whether `chains` are a clique embedding in the graph: each chain of listed qubits,
/// connected by the graph's couplers, no qubit in two chains, and a coupler between every two.
bool IsCliqueIn(const Chains& chains, const PhysicalGraph& graph) {
  boost::unordered_flat_map<uint32_t, uint32_t> chain_of;
  for (uint32_t c = 0; c < chains.size(); ++c) {
    if (chains[c].empty()) return false;
    for (const uint32_t q : chains[c])
      if (!chain_of.emplace(q, c).second) return false;
  }
  std::size_t listed = 0;
  for (const uint32_t q : graph.nodes) listed += chain_of.contains(q);
  if (listed != chain_of.size()) return false;
  // Union-find over the couplers inside chains, and the pairs of chains that touch.
  boost::unordered_flat_map<uint32_t, uint32_t> parent;
  for (const auto& entry : chain_of) parent.emplace(entry.first, entry.first);
  const auto root = [&parent](uint32_t q) {
    for (;;) {
      uint32_t& up = parent.find(q)->second;
      if (up == q) return q;
      up = parent.find(up)->second;  // path halving
      q = up;
    }
  };
  boost::unordered_flat_set<uint64_t> touching;
  for (const auto& [q, c] : chain_of) {
    for (const uint32_t f : graph.adjacency[q]) {
      const auto other = chain_of.find(f);
      if (other == chain_of.end() || f == q) continue;
      if (other->second == c) {
        const uint32_t a = root(q), b = root(f);
        if (a != b) parent[a] = b;
      } else {
        touching.insert(uint64_t{std::min(c, other->second)} << 32 | std::max(c, other->second));
      }
    }
  }
  for (const auto& chain : chains)
    for (const uint32_t q : chain)
      if (root(q) != root(chain.front())) return false;
  const uint64_t n = chains.size();
  return touching.size() == n * (n - 1) / 2;
}

/// The construction on the lattice of the shape, whatever its couplers.
Chains KingsConstruction(uint32_t n, const PhysicalGraphView& view) {
  const std::vector<uint32_t> shape = ShapeOf(view.data(), 2, "Kings");
  const uint32_t d = shape[1];  // nodes per row; node id = row * d + column
  if (!KingsCliqueFits(n, shape[0], d)) return {};
  if (n == 1) return {{0}};
  if (n == 2) return {{0}, {1}};
  Chains chains(n);
  for (uint32_t column = 0; column + 1 < n; ++column) chains[0].push_back(column);
  // Chain k zig-zags down rows 1 to n - 2 between columns 0 and n - 2, bouncing at the ends.
  for (uint32_t k = 1; k < n; ++k) {
    int64_t h = k - 1;
    int64_t g = k % 2 == 1 ? 1 : -1;
    chains[k].reserve(n - 2);
    for (uint32_t i = 1; i + 1 < n; ++i) {
      chains[k].push_back(static_cast<uint32_t>(uint64_t{i} * d + static_cast<uint64_t>(h)));
      if (h + g >= 0 && h + g < int64_t{n} - 1)
        h += g;
      else
        g = -g;
    }
  }
  return chains;
}

}  // namespace

void AppendUIntToList(nb::list& list, uint32_t value) {
  nb::object item = ToInt(value);
  if (PyList_Append(list.ptr(), item.ptr()) != 0) throw nb::python_error();
}

Chains CliqueEmbedKings(uint32_t n, const PhysicalGraphView& view) {
  // The lattice may lack qubits or couplers of its shape: the chains count only where the
  // graph's own couplers make them a clique.
  Chains chains = KingsConstruction(n, view);
  if (!chains.empty() && !IsCliqueIn(chains, view.data())) return {};
  return chains;
}

Chains CliqueEmbedChimera(uint32_t n, const PhysicalGraphView& graph) {
  return BuscliqueEmbed(n, graph, GraphType::Chimera);
}

Chains CliqueEmbedPegasus(uint32_t n, const PhysicalGraphView& graph) {
  return BuscliqueEmbed(n, graph, GraphType::Pegasus);
}

Chains CliqueEmbedZephyr(uint32_t n, const PhysicalGraphView& graph) {
  return BuscliqueEmbed(n, graph, GraphType::Zephyr);
}

}  // namespace libzor

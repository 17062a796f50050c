// The hardware graph of the QPU client's solver: the built-in table, the
// process-wide cache, or the sampler's own description, read once per name.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "clients/dwave/dwave_client.hpp"
#include "embedding/builtin_graphs.hpp"
#include "embedding/graph_cache.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// The qubit count sizes the graph's tables once the graph is read. A machine lists most of
// its qubits (the others are inactive), so a count beyond twice its largest listed qubit
// describes no graph; up to this floor any count is taken, for samplers that list few qubits
// of a fabric.
constexpr uint64_t kQubitsWithoutAGraph = 1 << 16;

uint32_t ReadId(nb::handle value) {
  uint32_t id = 0;
  if (PyFloat_Check(value.ptr()) || !nb::try_cast<uint32_t>(value, id)) throw DWaveBadCast();
  return id;
}

std::vector<uint32_t> ReadIds(nb::handle sequence) {
  if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr())) throw DWaveBadCast();
  std::vector<uint32_t> ids;
  for (nb::handle item : sequence) ids.push_back(ReadId(item));
  return ids;
}

/// num_qubits as an exact Python int; its range is judged once the listed qubits are known.
nb::int_ ReadQubitCount(nb::handle value) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw nb::type_error(fmt::format("solver num_qubits {} is not an integer", nb::repr(value).c_str()).c_str());
  PyObject* exact = PyNumber_Index(value.ptr());
  if (!exact) throw nb::python_error();
  return nb::steal<nb::int_>(exact);
}

uint64_t CouplerKey(uint32_t u, uint32_t v) {
  return u < v ? (uint64_t{u} << 32 | v) : (uint64_t{v} << 32 | u);
}

/// The qubits a topology's shape describes, 0 .. size - 1, and the dwave_networkx
/// constructor of the fabric (none for Kings, whose every id below the size is a qubit).
struct Fabric {
  uint64_t size = 0;
  const char* constructor = nullptr;
  std::vector<uint32_t> arguments;
};

uint64_t Saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

/// Unknown and Complete name no fabric, nor does a shape too short for its topology (the
/// clique step refuses that shape).
std::optional<Fabric> FabricOf(GraphType type, const std::vector<uint32_t>& s) {
  using Wide = unsigned __int128;
  switch (type) {
    case GraphType::Chimera:
      if (s.size() < 3) return std::nullopt;
      return Fabric{Saturated(Wide{s[0]} * s[1] * 2 * s[2]), "chimera_graph", {s[0], s[1], s[2]}};
    case GraphType::Pegasus:
      if (s.size() < 1) return std::nullopt;
      return Fabric{s[0] == 0 ? 0 : Saturated(Wide{24} * s[0] * (s[0] - 1)), "pegasus_graph", {s[0]}};
    case GraphType::Zephyr:
      if (s.size() < 2) return std::nullopt;
      return Fabric{Saturated(Wide{4} * s[1] * s[0] * (Wide{2} * s[0] + 1)), "zephyr_graph", {s[0], s[1]}};
    case GraphType::Kings:
      if (s.size() < 2) return std::nullopt;
      return Fabric{uint64_t{s[0]} * s[1], nullptr, {}};
    default: return std::nullopt;
  }
}

/// The sampler's graph as it reports it, before anything is sized by num_qubits.
struct ReportedGraph {
  nb::int_ num_qubits;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> adjacency;
  GraphType type = GraphType::Unknown;
  std::vector<uint32_t> shape;
  std::vector<uint32_t> nodes;
  std::vector<std::pair<uint32_t, uint32_t>> edges;

  std::string Topology() const {
    return fmt::format("{} [{}]", GraphTypeName(static_cast<int32_t>(type)), fmt::join(shape, ", "));
  }
};

ReportedGraph ReadReportedGraph(nb::handle sampler) {
  ReportedGraph r;
  nb::object properties = sampler.attr("properties");
  if (!PyDict_Check(properties.ptr())) throw DWaveBadCast();
  // Looked up before the conversion, which must not fail with a Python error of the lookup.
  const nb::object num_qubits = properties["num_qubits"];
  r.num_qubits = ReadQubitCount(num_qubits);
  nb::object adjacency = sampler.attr("adjacency");
  if (!PyDict_Check(adjacency.ptr())) throw DWaveBadCast();
  // The items as they are now, owned: reading a neighbour set runs Python code, which may
  // change the dictionary.
  const nb::list items = nb::steal<nb::list>(PyDict_Items(adjacency.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  r.adjacency.reserve(items.size());
  for (nb::handle item : items) {
    const nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    nb::object iterator = value.attr("__iter__")();
    if (!PyIter_Check(iterator.ptr())) throw DWaveBadCast();
    std::vector<uint32_t> neighbours;
    for (nb::handle neighbour : iterator) neighbours.push_back(ReadId(neighbour));
    r.adjacency.emplace_back(ReadId(key), std::move(neighbours));
  }
  r.type = ParseTopologyName(CastToString(properties["topology"]["type"]));
  r.shape = ReadIds(properties["topology"]["shape"]);
  r.nodes = ReadIds(sampler.attr("nodelist"));
  r.edges = CastToEdgeList(sampler.attr("edgelist"));
  return r;
}

[[noreturn]] void Disagree(std::string_view property, uint64_t qubit, std::string_view why) {
  throw std::invalid_argument(fmt::format("solver {} names qubit {}{}", property, qubit, why));
}

[[noreturn]] void DisagreeOnCoupler(std::string_view property, uint32_t u, uint32_t v, std::string_view why) {
  throw std::invalid_argument(fmt::format("solver {} names coupler ({}, {}), which {}", property, u, v, why));
}

/// num_qubits, once it is known to be at most twice the largest listed qubit (or the floor)
/// and above every qubit any property names, the topology's fabric included.
uint64_t CheckQubitCount(const ReportedGraph& r, const std::optional<Fabric>& fabric) {
  uint32_t largest = 0;
  bool any = false;
  const auto see = [&](uint32_t q) {
    largest = std::max(largest, q);
    any = true;
  };
  for (const auto& [key, neighbours] : r.adjacency) {
    see(key);
    for (const uint32_t q : neighbours) see(q);
  }
  for (const uint32_t q : r.nodes) see(q);
  for (const auto& [u, v] : r.edges) see(u), see(v);
  const uint64_t bound = std::max<uint64_t>(kQubitsWithoutAGraph, 2 * uint64_t{largest});
  uint64_t count = 0;
  if (!nb::try_cast<uint64_t>(r.num_qubits, count) || count > bound) {
    throw std::invalid_argument(
        any ? fmt::format("solver num_qubits {} is out of range: its largest qubit is {}, so at most {} qubits",
                          nb::str(r.num_qubits).c_str(), largest, bound)
            : fmt::format("solver num_qubits {} is out of range: it lists no qubit, so at most {} qubits",
                          nb::str(r.num_qubits).c_str(), bound));
  }
  const std::string below = fmt::format(" but the solver has {} qubits", count);
  for (const auto& [key, neighbours] : r.adjacency) {
    if (key >= count) Disagree("adjacency", key, below);
    for (const uint32_t q : neighbours)
      if (q >= count) Disagree("adjacency", q, below);
  }
  if (fabric && fabric->size > count) Disagree(fmt::format("topology {}", r.Topology()), fabric->size - 1, below);
  for (const uint32_t q : r.nodes)
    if (q >= count) Disagree("nodelist", q, below);
  for (const auto& [u, v] : r.edges)
    if (std::max(u, v) >= count) Disagree("edgelist", std::max(u, v), below);
  return count;
}

/// The adjacency and the edgelist name only listed qubits, and the same couplers.
void CheckListsAgree(const ReportedGraph& r) {
  const boost::unordered_flat_set<uint32_t> listed(r.nodes.begin(), r.nodes.end());
  const std::string_view unlisted = ", which its nodelist does not list";
  boost::unordered_flat_set<uint64_t> adjacent;
  for (const auto& [key, neighbours] : r.adjacency) {
    if (!listed.contains(key)) Disagree("adjacency", key, unlisted);
    for (const uint32_t q : neighbours) {
      if (!listed.contains(q)) Disagree("adjacency", q, unlisted);
      adjacent.insert(CouplerKey(key, q));
    }
  }
  boost::unordered_flat_set<uint64_t> couplers;
  for (const auto& [u, v] : r.edges) {
    if (!listed.contains(u)) Disagree("edgelist", u, unlisted);
    if (!listed.contains(v)) Disagree("edgelist", v, unlisted);
    if (!adjacent.contains(CouplerKey(u, v))) DisagreeOnCoupler("edgelist", u, v, "its adjacency does not list");
    couplers.insert(CouplerKey(u, v));
  }
  for (const auto& [key, neighbours] : r.adjacency)
    for (const uint32_t q : neighbours)
      if (!couplers.contains(CouplerKey(key, q))) DisagreeOnCoupler("adjacency", key, q, "its edgelist does not list");
}

/// Every listed qubit and coupler is one of the topology's fabric. The clique embedding's
/// package reads the graph in its fabric's own terms and ends the process on anything else.
void CheckFabric(const ReportedGraph& r, const Fabric& fabric) {
  if (r.nodes.empty()) return;
  const std::string outside = fmt::format(", which its {} topology does not have", r.Topology());
  if (!fabric.constructor) {
    for (const uint32_t q : r.nodes)
      if (q >= fabric.size) Disagree("nodelist", q, outside);
    return;
  }
  // Built as the package builds it; its size is at most num_qubits by now.
  nb::object graph = ImportQuietly("dwave_networkx").attr(fabric.constructor)(*nb::cast(fabric.arguments));
  std::vector<bool> in_fabric(fabric.size);
  for (nb::handle q : graph) {
    const uint32_t id = ReadId(q);
    if (id < in_fabric.size()) in_fabric[id] = true;
  }
  for (const uint32_t q : r.nodes)
    if (q >= fabric.size || !in_fabric[q]) Disagree("nodelist", q, outside);
  boost::unordered_flat_set<uint64_t> couplers;
  for (nb::handle edge : graph.attr("edges")) couplers.insert(CouplerKey(ReadId(edge[0]), ReadId(edge[1])));
  for (const auto& [u, v] : r.edges)
    if (!couplers.contains(CouplerKey(u, v)))
      DisagreeOnCoupler("edgelist", u, v, fmt::format("its {} topology does not have", r.Topology()));
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> CastToEdgeList(nb::handle sequence) {
  if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr())) throw DWaveBadCast();
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (nb::handle item : sequence) {
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || nb::len(item) != 2) throw DWaveBadCast();
    edges.emplace_back(ReadId(item[0]), ReadId(item[1]));
  }
  return edges;
}

GraphType ParseTopologyName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "kings") return GraphType::Kings;
  if (name == "zephyr") return GraphType::Zephyr;
  if (name == "chimera") return GraphType::Chimera;
  if (name == "pegasus") return GraphType::Pegasus;
  if (name == "complete") return GraphType::Complete;
  return GraphType::Unknown;
}

PhysicalGraphView DWaveSamplerClient::graph() const {
  const std::string name = solver.Get();
  if (auto builtin = FindBuiltinSolverGraph(name)) return *builtin;
  if (auto cached = PhysicalGraphCache.Find(name)) return PhysicalGraphView{std::move(cached)};

  // Every qubit the properties name is checked before anything is sized by num_qubits.
  ReportedGraph reported = ReadReportedGraph(GetSampler());
  const std::optional<Fabric> fabric = FabricOf(reported.type, reported.shape);
  const uint64_t count = CheckQubitCount(reported, fabric);
  CheckListsAgree(reported);
  if (fabric) CheckFabric(reported, *fabric);
  PhysicalGraph graph;
  graph.adjacency.resize(count);
  for (auto& [node, neighbours] : reported.adjacency) graph.adjacency[node] = std::move(neighbours);
  graph.graph_type = static_cast<int32_t>(reported.type);
  graph.shape = std::move(reported.shape);
  graph.nodes = std::move(reported.nodes);
  graph.edges = std::move(reported.edges);
  return PhysicalGraphView{PhysicalGraphCache.FindOrInsert(name, [&] { return std::move(graph); })};
}

}  // namespace libzor

// The hardware graph of the QPU client's solver: the built-in table of a named machine
// (dry runs and `graph`), or the sampler's own lists, read at every real solve.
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
#include "embedding/fabric.hpp"
#include "transport/python_calls.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// The qubit count sizes the graph's tables once the graph is read. A machine lists most of
// its qubits (the others are inactive), so a count beyond twice its largest listed qubit
// describes no graph; up to this floor any count is taken, for samplers that list few qubits
// of a fabric.
constexpr uint64_t kQubitsWithoutAGraph = 1 << 16;

// A value quoted in an error: its repr, at most this many characters of it.
constexpr std::size_t kQuoted = 200;

/// The repr of `value`, cut to kQuoted characters with "..." after a cut.
std::string Quote(nb::handle value) { return ShortRepr(value.ptr(), kQuoted); }

[[noreturn]] void NotAnInteger(std::string_view property, nb::handle value) {
  throw nb::type_error(fmt::format("solver {} value {} is not an integer", property, Quote(value)).c_str());
}

/// An id or size of a property: an integer (never a float) in 0 .. 2^32 - 1, or an error
/// naming the property and the value.
uint32_t ReadId(nb::handle value, std::string_view property) {
  uint32_t id = 0;
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) NotAnInteger(property, value);
  if (!nb::try_cast<uint32_t>(value, id))
    throw std::invalid_argument(fmt::format("solver {} value {} is out of range: 0 to {}", property, Quote(value),
                                            std::numeric_limits<uint32_t>::max()));
  return id;
}

[[noreturn]] void NotA(std::string_view property, nb::handle value, std::string_view what) {
  throw nb::type_error(fmt::format("solver {} {} is not {}", property, Quote(value), what).c_str());
}

std::vector<uint32_t> ReadIds(nb::handle sequence, std::string_view property) {
  if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr()))
    NotA(property, sequence, "a sequence of integers");
  std::vector<uint32_t> ids;
  for (nb::handle item : sequence) ids.push_back(ReadId(item, property));
  return ids;
}

std::vector<std::pair<uint32_t, uint32_t>> ReadEdges(nb::handle sequence, std::string_view property) {
  if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr()))
    NotA(property, sequence, "a sequence of pairs of integers");
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (nb::handle item : sequence) {
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || nb::len(item) != 2)
      NotA(fmt::format("{} item", property), item, "a pair of integers");
    edges.emplace_back(ReadId(item[0], property), ReadId(item[1], property));
  }
  return edges;
}

/// num_qubits as an exact Python int; its range is judged once the listed qubits are known.
nb::int_ ReadQubitCount(nb::handle value) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw nb::type_error(fmt::format("solver num_qubits {} is not an integer", Quote(value)).c_str());
  PyObject* exact = PyNumber_Index(value.ptr());
  if (!exact) throw nb::python_error();
  return nb::steal<nb::int_>(exact);
}

uint64_t CouplerKey(uint32_t u, uint32_t v) {
  return u < v ? (uint64_t{u} << 32 | v) : (uint64_t{v} << 32 | u);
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
  if (!PyDict_Check(properties.ptr())) NotA("properties", properties, "a dict");
  // Looked up before the conversion, which must not fail with a Python error of the lookup.
  const nb::object num_qubits = properties["num_qubits"];
  r.num_qubits = ReadQubitCount(num_qubits);
  nb::object adjacency = sampler.attr("adjacency");
  if (!PyDict_Check(adjacency.ptr())) NotA("adjacency", adjacency, "a dict");
  // The items as they are now, owned: reading a neighbour set runs Python code, which may
  // change the dictionary.
  const nb::list items = nb::steal<nb::list>(PyDict_Items(adjacency.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  r.adjacency.reserve(items.size());
  for (nb::handle item : items) {
    const nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    const uint32_t qubit = ReadId(key, "adjacency");
    nb::object iterator = value.attr("__iter__")();
    if (!PyIter_Check(iterator.ptr())) NotA(fmt::format("adjacency of qubit {}", qubit), value, "iterable");
    std::vector<uint32_t> neighbours;
    for (nb::handle neighbour : iterator) neighbours.push_back(ReadId(neighbour, "adjacency"));
    r.adjacency.emplace_back(qubit, std::move(neighbours));
  }
  const nb::object type = properties["topology"]["type"];
  if (!PyUnicode_Check(type.ptr())) NotA("topology type", type, "a str");
  r.type = ParseTopologyName(CastToString(type));
  r.shape = ReadIds(properties["topology"]["shape"], "topology shape");
  r.nodes = ReadIds(sampler.attr("nodelist"), "nodelist");
  r.edges = ReadEdges(sampler.attr("edgelist"), "edgelist");
  return r;
}

[[noreturn]] void Disagree(std::string_view property, uint64_t qubit, std::string_view why) {
  throw std::invalid_argument(fmt::format("solver {} names qubit {}{}", property, qubit, why));
}

[[noreturn]] void DisagreeOnCoupler(std::string_view property, uint32_t u, uint32_t v, std::string_view why) {
  throw std::invalid_argument(fmt::format("solver {} names coupler ({}, {}), which {}", property, u, v, why));
}

/// The size of the graph's id range. Under a topology with a fabric the fabric check bounds
/// every id, so num_qubits bounds nothing (dwave-system's mock given a working graph reports
/// the listed count): it is the size when it spans every listed qubit and no more than the
/// fabric, else one past the largest listed qubit. Without a fabric num_qubits must be at most
/// twice the largest listed qubit (or the floor) and above every qubit any property names.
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
  uint64_t count = 0;
  const bool fits = nb::try_cast<uint64_t>(r.num_qubits, count);
  if (fabric) {
    const uint64_t spanned = any ? uint64_t{largest} + 1 : 0;
    return fits && count >= spanned && count <= fabric->size() ? count : spanned;
  }
  const uint64_t bound = std::max<uint64_t>(kQubitsWithoutAGraph, 2 * uint64_t{largest});
  if (!fits || count > bound) {
    throw std::invalid_argument(
        any ? fmt::format("solver num_qubits {} is out of range: its largest qubit is {}, so at most {} qubits",
                          Quote(r.num_qubits), largest, bound)
            : fmt::format("solver num_qubits {} is out of range: it lists no qubit, so at most {} qubits",
                          Quote(r.num_qubits), bound));
  }
  const std::string below = fmt::format(" but the solver has {} qubits", count);
  for (const auto& [key, neighbours] : r.adjacency) {
    if (key >= count) Disagree("adjacency", key, below);
    for (const uint32_t q : neighbours)
      if (q >= count) Disagree("adjacency", q, below);
  }
  for (const uint32_t q : r.nodes)
    if (q >= count) Disagree("nodelist", q, below);
  for (const auto& [u, v] : r.edges)
    if (std::max(u, v) >= count) Disagree("edgelist", std::max(u, v), below);
  return count;
}

/// Each qubit and coupler once, in the order first listed (a coupler in the direction first
/// listed): a sampler may list a coupler from both ends, or a qubit twice.
void KeepEachOnce(ReportedGraph& r) {
  boost::unordered_flat_set<uint32_t> qubits;
  std::erase_if(r.nodes, [&](uint32_t q) { return !qubits.insert(q).second; });
  boost::unordered_flat_set<uint64_t> couplers;
  std::erase_if(r.edges, [&](const auto& e) { return !couplers.insert(CouplerKey(e.first, e.second)).second; });
  for (auto& [key, neighbours] : r.adjacency) {
    qubits.clear();
    std::erase_if(neighbours, [&](uint32_t q) { return !qubits.insert(q).second; });
  }
}

/// The adjacency and the edgelist name only listed qubits, and the same couplers, each from
/// both ends in the adjacency.
void CheckListsAgree(const ReportedGraph& r) {
  const boost::unordered_flat_set<uint32_t> listed(r.nodes.begin(), r.nodes.end());
  const std::string_view unlisted = ", which its nodelist does not list";
  boost::unordered_flat_set<uint64_t> from;  // (qubit, neighbour) as listed
  for (const auto& [key, neighbours] : r.adjacency) {
    if (!listed.contains(key)) Disagree("adjacency", key, unlisted);
    for (const uint32_t q : neighbours) {
      if (!listed.contains(q)) Disagree("adjacency", q, unlisted);
      from.insert(uint64_t{key} << 32 | q);
    }
  }
  for (const auto& [key, neighbours] : r.adjacency)
    for (const uint32_t q : neighbours)
      if (!from.contains(uint64_t{q} << 32 | key))
        DisagreeOnCoupler("adjacency", key, q, fmt::format("it lists from qubit {} only", key));
  boost::unordered_flat_set<uint64_t> couplers;
  for (const auto& [u, v] : r.edges) {
    if (!listed.contains(u)) Disagree("edgelist", u, unlisted);
    if (!listed.contains(v)) Disagree("edgelist", v, unlisted);
    // Symmetric by now, so one direction answers for the coupler.
    if (!from.contains(uint64_t{u} << 32 | v)) DisagreeOnCoupler("edgelist", u, v, "its adjacency does not list");
    couplers.insert(CouplerKey(u, v));
  }
  for (const auto& [key, neighbours] : r.adjacency)
    for (const uint32_t q : neighbours)
      if (!couplers.contains(CouplerKey(key, q))) DisagreeOnCoupler("adjacency", key, q, "its edgelist does not list");
}

/// Every listed qubit and coupler is one of the topology's fabric (the adjacency's couplers
/// are the edgelist's by now). The clique embedding's package reads the graph in its
/// fabric's own terms and ends the process on anything else.
void CheckFabric(const ReportedGraph& r, const Fabric& fabric) {
  const std::string outside = fmt::format(", which its {} topology does not have", r.Topology());
  for (const uint32_t q : r.nodes)
    if (!fabric.HasQubit(q)) Disagree("nodelist", q, outside);
  for (const auto& [u, v] : r.edges)
    if (!fabric.HasCoupler(u, v))
      DisagreeOnCoupler("edgelist", u, v, fmt::format("its {} topology does not have", r.Topology()));
}

}  // namespace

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
  if (auto builtin = FindBuiltinSolverGraph(solver.Get())) return *builtin;
  return SamplerGraph();
}

PhysicalGraphView DWaveSamplerClient::SamplerGraph() const {
  // Every qubit the properties name is checked before anything is sized by num_qubits, and
  // what the graph holds follows what it lists.
  ReportedGraph reported = ReadReportedGraph(GetSampler());
  KeepEachOnce(reported);
  const std::optional<Fabric> fabric = Fabric::Of(reported.type, reported.shape);
  const uint64_t count = CheckQubitCount(reported, fabric);
  CheckListsAgree(reported);
  if (fabric) CheckFabric(reported, *fabric);
  PhysicalGraph graph;
  graph.adjacency = QubitAdjacency(count, std::move(reported.adjacency));
  graph.graph_type = static_cast<int32_t>(reported.type);
  graph.shape = std::move(reported.shape);
  graph.nodes = std::move(reported.nodes);
  graph.edges = std::move(reported.edges);
  return PhysicalGraphView{std::make_shared<const PhysicalGraph>(std::move(graph))};
}

}  // namespace libzor

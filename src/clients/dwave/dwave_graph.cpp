// The hardware graph of the QPU client's solver: the built-in table, the
// process-wide cache, or the sampler's own description, read once per name.
#include <nanobind/stl/string.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <typeinfo>

#include "clients/dwave/dwave_client.hpp"
#include "embedding/builtin_graphs.hpp"
#include "embedding/graph_cache.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// The qubit count sizes the graph's tables before the graph is read. A machine lists most of
// its qubits (the others are inactive), so a count beyond twice the listed qubits describes no
// graph; up to this floor any count is taken, for samplers that list few qubits of a fabric.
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

  nb::object sampler = GetSampler();
  nb::object properties = sampler.attr("properties");
  if (!PyDict_Check(properties.ptr())) throw DWaveBadCast();
  // Looked up before the conversion, which must not fail with a Python error of the lookup.
  const nb::object num_qubits = properties["num_qubits"];
  uint64_t count = 0;
  if (!nb::try_cast<uint64_t>(num_qubits, count)) throw DWaveBadCast();
  nb::object adjacency = sampler.attr("adjacency");
  if (!PyDict_Check(adjacency.ptr())) throw DWaveBadCast();
  // The items as they are now, owned: reading a neighbour set runs Python code, which may
  // change the dictionary.
  const nb::list items = nb::steal<nb::list>(PyDict_Items(adjacency.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  const uint64_t bound = std::max<uint64_t>(kQubitsWithoutAGraph, 2 * static_cast<uint64_t>(items.size()));
  if (count > bound) {
    throw std::invalid_argument(fmt::format(
        "solver num_qubits {} is out of range: its adjacency lists {} qubits", count, items.size()));
  }
  PhysicalGraph graph;
  graph.adjacency.resize(count);
  for (nb::handle item : items) {
    const nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    nb::object iterator = value.attr("__iter__")();
    if (!PyIter_Check(iterator.ptr())) throw DWaveBadCast();
    std::vector<uint32_t> neighbours;
    for (nb::handle neighbour : iterator) neighbours.push_back(ReadId(neighbour));
    const uint32_t node = ReadId(key);
    // The service's adjacency may not name a node beyond its own qubit count.
    if (node >= count) {
      throw std::invalid_argument(fmt::format("solver adjacency names qubit {} but the solver has {} qubits", node, count));
    }
    graph.adjacency[node] = std::move(neighbours);
  }
  graph.graph_type = static_cast<int32_t>(ParseTopologyName(CastToString(properties["topology"]["type"])));
  graph.shape = ReadIds(properties["topology"]["shape"]);
  graph.nodes = ReadIds(sampler.attr("nodelist"));
  graph.edges = CastToEdgeList(sampler.attr("edgelist"));
  return PhysicalGraphView{PhysicalGraphCache.FindOrInsert(name, [&] { return std::move(graph); })};
}

}  // namespace libzor

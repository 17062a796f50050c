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

[[noreturn]] void NotAnInteger(std::string_view property, nb::handle value) {
  throw nb::type_error(
      fmt::format("solver {} value {} is not an integer", property, nb::repr(value).c_str()).c_str());
}

/// An id or size of a property: an integer (never a float) in 0 .. 2^32 - 1, or an error
/// naming the property and the value.
uint32_t ReadId(nb::handle value, std::string_view property) {
  uint32_t id = 0;
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) NotAnInteger(property, value);
  if (!nb::try_cast<uint32_t>(value, id))
    throw std::invalid_argument(fmt::format("solver {} value {} is out of range: 0 to {}", property,
                                            nb::repr(value).c_str(), std::numeric_limits<uint32_t>::max()));
  return id;
}

[[noreturn]] void NotA(std::string_view property, nb::handle value, std::string_view what) {
  throw nb::type_error(fmt::format("solver {} {} is not {}", property, nb::repr(value).c_str(), what).c_str());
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
    throw nb::type_error(fmt::format("solver num_qubits {} is not an integer", nb::repr(value).c_str()).c_str());
  PyObject* exact = PyNumber_Index(value.ptr());
  if (!exact) throw nb::python_error();
  return nb::steal<nb::int_>(exact);
}

uint64_t CouplerKey(uint32_t u, uint32_t v) {
  return u < v ? (uint64_t{u} << 32 | v) : (uint64_t{v} << 32 | u);
}

uint64_t Saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

/// The fabric a topology's shape describes, judged qubit by qubit and coupler by coupler
/// from the coordinates of the ids, as dwave_networkx numbers them; never built, so its
/// cost follows what is checked rather than the shape.
class Fabric {
 public:
  /// Unknown and Complete name no fabric, nor does a shape too short for its topology (the
  /// clique step refuses that shape).
  static std::optional<Fabric> Of(GraphType type, const std::vector<uint32_t>& s) {
    using Wide = unsigned __int128;
    switch (type) {
      case GraphType::Chimera:
        if (s.size() < 3) return std::nullopt;
        return Fabric(type, s, Saturated(Wide{s[0]} * s[1] * 2 * s[2]));
      case GraphType::Pegasus:
        if (s.size() < 1) return std::nullopt;
        return Fabric(type, s, s[0] == 0 ? 0 : Saturated(Wide{24} * s[0] * (s[0] - 1)));
      case GraphType::Zephyr:
        if (s.size() < 2) return std::nullopt;
        return Fabric(type, s, Saturated(Wide{4} * s[1] * s[0] * (Wide{2} * s[0] + 1)));
      case GraphType::Kings:
        if (s.size() < 2) return std::nullopt;
        return Fabric(type, s, uint64_t{s[0]} * s[1]);
      default: return std::nullopt;
    }
  }

  /// The ids 0 .. size - 1 hold the fabric's qubits (Pegasus leaves a few of them out).
  uint64_t size() const { return size_; }

  bool HasQubit(uint32_t q) const {
    if (q >= size_) return false;
    if (type_ != GraphType::Pegasus) return true;
    // Pegasus: the first two qubits of the first column and the last two of the last lie
    // off the fabric.
    const Pegasus c = PegasusAt(q);
    return !((c.w == 0 && c.k < 2) || (c.w == m_ - 1 && c.k >= 10));
  }

  bool HasCoupler(uint32_t a, uint32_t b) const {
    if (a == b || !HasQubit(a) || !HasQubit(b)) return false;
    switch (type_) {
      case GraphType::Chimera: return ChimeraCoupler(a, b);
      case GraphType::Pegasus: return PegasusCoupler(a, b);
      case GraphType::Zephyr: return ZephyrCoupler(a, b);
      default: return KingsCoupler(a, b);
    }
  }

 private:
  Fabric(GraphType type, const std::vector<uint32_t>& s, uint64_t size)
      : type_(type), size_(size), m_(s[0]), n_(s.size() > 1 ? s[1] : 0), t_(s.size() > 2 ? s[2] : 0) {}

  static uint64_t Distance(uint64_t a, uint64_t b) { return a < b ? b - a : a - b; }

  // Chimera [m, n, t]: id = ((i * n + j) * 2 + u) * t + k for cell (i, j), side u, index k.
  struct Chimera {
    uint64_t i, j, u, k;
  };
  Chimera ChimeraAt(uint64_t q) const {
    const uint64_t k = q % t_, cell = q / t_ / 2;
    return {cell / n_, cell % n_, q / t_ % 2, k};
  }
  bool ChimeraCoupler(uint32_t a, uint32_t b) const {
    const Chimera x = ChimeraAt(a), y = ChimeraAt(b);
    if (x.i == y.i && x.j == y.j) return x.u != y.u;  // inside a cell: every pair across its sides
    if (x.u != y.u || x.k != y.k) return false;
    // Between cells: side 0 to the cell above or below, side 1 to the cell left or right.
    return x.u == 0 ? x.j == y.j && Distance(x.i, y.i) == 1 : x.i == y.i && Distance(x.j, y.j) == 1;
  }

  // Pegasus [m]: id = ((u * m + w) * 12 + k) * (m - 1) + z. Qubit (0, w, k, z) is the vertical
  // segment at x = 12w + k over y in 12z + its offset .. + 11; (1, w, k, z) the horizontal one.
  struct Pegasus {
    uint64_t u, w, k, z;
  };
  Pegasus PegasusAt(uint64_t q) const {
    const uint64_t z = q % (m_ - 1), rest = q / (m_ - 1);
    return {rest / 12 / m_, rest / 12 % m_, rest % 12, z};
  }
  bool PegasusCoupler(uint32_t a, uint32_t b) const {
    static constexpr uint64_t kVertical[12] = {2, 2, 2, 2, 10, 10, 10, 10, 6, 6, 6, 6};
    static constexpr uint64_t kHorizontal[12] = {6, 6, 6, 6, 2, 2, 2, 2, 10, 10, 10, 10};
    Pegasus x = PegasusAt(a), y = PegasusAt(b);
    if (x.u == y.u) {
      if (x.w != y.w) return false;
      if (x.k == y.k) return Distance(x.z, y.z) == 1;  // along the line
      return x.z == y.z && x.k / 2 == y.k / 2;         // the pair 2i, 2i + 1 side by side
    }
    if (x.u == 1) std::swap(x, y);
    // Crossing segments.
    const uint64_t column = 12 * x.w + x.k, row = 12 * y.w + y.k;
    const uint64_t left = 12 * y.z + kHorizontal[y.k], top = 12 * x.z + kVertical[x.k];
    return left <= column && column <= left + 11 && top <= row && row <= top + 11;
  }

  // Zephyr [m, t]: id = (((u * (2m + 1) + w) * t + k) * 2 + j) * m + z.
  struct Zephyr {
    uint64_t u, w, k, j, z;
  };
  Zephyr ZephyrAt(uint64_t q) const {
    const uint64_t t = n_;  // the shape is [m, t]
    const uint64_t z = q % m_, rest = q / m_;
    const uint64_t j = rest % 2, k = rest / 2 % t, line = rest / 2 / t;
    return {line / (2 * m_ + 1), line % (2 * m_ + 1), k, j, z};
  }
  bool ZephyrCoupler(uint32_t a, uint32_t b) const {
    Zephyr x = ZephyrAt(a), y = ZephyrAt(b);
    if (x.u == y.u) {
      if (x.w != y.w || x.k != y.k) return false;
      if (x.j == y.j) return Distance(x.z, y.z) == 1;
      if (x.j == 1) std::swap(x, y);
      return y.z == x.z || y.z + 1 == x.z;
    }
    if (x.u == 1) std::swap(x, y);
    const auto near = [](uint64_t line, uint64_t j, uint64_t z) { return line == 2 * z + j || line == 2 * z + j + 1; };
    return near(y.w, x.j, x.z) && near(x.w, y.j, y.z);
  }

  // Kings [rows, columns]: id = row * columns + column, each touching its up to eight neighbours.
  bool KingsCoupler(uint32_t a, uint32_t b) const {
    return Distance(a / n_, b / n_) <= 1 && Distance(a % n_, b % n_) <= 1;
  }

  GraphType type_;
  uint64_t size_;
  uint64_t m_, n_, t_;
};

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
  if (fabric && fabric->size() > count) Disagree(fmt::format("topology {}", r.Topology()), fabric->size() - 1, below);
  for (const uint32_t q : r.nodes)
    if (q >= count) Disagree("nodelist", q, below);
  for (const auto& [u, v] : r.edges)
    if (std::max(u, v) >= count) Disagree("edgelist", std::max(u, v), below);
  return count;
}

/// The adjacency and the edgelist name only listed qubits, and the same couplers, each from
/// both ends in the adjacency.
void CheckListsAgree(const ReportedGraph& r) {
  const boost::unordered_flat_set<uint32_t> listed(r.nodes.begin(), r.nodes.end());
  const std::string_view unlisted = ", which its nodelist does not list";
  boost::unordered_flat_set<uint64_t> adjacent;
  boost::unordered_flat_set<uint64_t> from;  // (qubit, neighbour) as listed
  for (const auto& [key, neighbours] : r.adjacency) {
    if (!listed.contains(key)) Disagree("adjacency", key, unlisted);
    for (const uint32_t q : neighbours) {
      if (!listed.contains(q)) Disagree("adjacency", q, unlisted);
      adjacent.insert(CouplerKey(key, q));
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
    if (!adjacent.contains(CouplerKey(u, v))) DisagreeOnCoupler("edgelist", u, v, "its adjacency does not list");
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
  const std::string name = solver.Get();
  if (auto builtin = FindBuiltinSolverGraph(name)) return *builtin;
  if (auto cached = PhysicalGraphCache.Find(name)) return PhysicalGraphView{std::move(cached)};

  // Every qubit the properties name is checked before anything is sized by num_qubits, and
  // what the graph holds follows what it lists.
  ReportedGraph reported = ReadReportedGraph(GetSampler());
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
  return PhysicalGraphView{PhysicalGraphCache.FindOrInsert(name, [&] { return std::move(graph); })};
}

}  // namespace libzor

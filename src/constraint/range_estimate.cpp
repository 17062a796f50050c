#include "constraint/range_estimate.hpp"


#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "module/channels.hpp"

namespace libzor {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// A state's set of variables is the union of the terms it has taken. Taken
// terms are kept as chains of nodes that share their prefixes, so taking a
// term costs one node instead of a copy of a growing set; the set itself is
// only formed for the few states that are checked at the end.
struct ChainNode {
  uint32_t term;    // position of the taken term in the polynomial
  uint32_t parent;  // previous node of the chain, or kNoNode
};

struct BeamState {
  double value;    // sum of the coefficients of the taken terms
  uint32_t chain;  // last taken term's node, or kNoNode
};

// Drops the nodes no state can reach, keeping their order (a parent always
// precedes its children), and renumbers the states' chains.
void CompactChains(std::vector<ChainNode>& nodes, std::vector<BeamState>& states, std::vector<uint32_t>& remap) {
  remap.assign(nodes.size(), kNoNode);
  constexpr uint32_t kReached = kNoNode - 1;
  for (const BeamState& state : states) {
    for (uint32_t n = state.chain; n != kNoNode && remap[n] == kNoNode; n = nodes[n].parent) remap[n] = kReached;
  }
  uint32_t kept = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (remap[n] == kNoNode) continue;
    const uint32_t parent = nodes[n].parent;
    nodes[kept] = {nodes[n].term, parent == kNoNode ? kNoNode : remap[parent]};
    remap[n] = kept++;
  }
  nodes.resize(kept);
  for (BeamState& state : states) {
    if (state.chain != kNoNode) state.chain = remap[state.chain];
  }
}

// The variables set to 1 in one state: a bit per variable id, kept per thread and cleared
// through the list of ids set, so that a check costs the state's size, not the allocator's.
class OnesSet {
 public:
  static OnesSet& Local() {
    thread_local OnesSet set;
    return set;
  }
  void Insert(uint32_t id) {
    const std::size_t word = id / 64;
    if (word >= bits_.size()) bits_.resize(word + 1, 0);
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (bits_[word] & bit) return;
    bits_[word] |= bit;
    set_.push_back(id);
  }
  bool Contains(uint32_t id) const {
    const std::size_t word = id / 64;
    return word < bits_.size() && (bits_[word] >> (id % 64) & 1);
  }
  void Clear() {
    for (uint32_t id : set_) bits_[id / 64] = 0;
    set_.clear();
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> set_;
};

// The value of the polynomial when exactly the variables of the chain (and
// the terms every state took) are 1: every term counts its coefficient when
// all its variables are set, and coefficient times 0 otherwise (NaN for an
// infinite coefficient).
double ExactValue(const Poly& poly, const std::vector<const Term*>& terms, uint32_t chain,
                  const std::vector<ChainNode>& nodes, const std::vector<uint32_t>& common) {
  OnesSet& ones = OnesSet::Local();
  for (uint32_t n = chain; n != kNoNode; n = nodes[n].parent) {
    for (uint32_t id : terms[nodes[n].term]->first.ids()) ones.Insert(id);
  }
  for (uint32_t t : common) {
    for (uint32_t id : terms[t]->first.ids()) ones.Insert(id);
  }
  double exact = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    bool all = true;
    for (uint32_t id : key.ids()) {
      if (!ones.Contains(id)) {
        all = false;
        break;
      }
    }
    exact += all ? c : c * 0.0;
  }
  ones.Clear();
  return exact;
}

// The search's first state over a linear polynomial with finite coefficients, whose terms then each
// hold a variable of their own, for the minimum and the maximum at once: its value and its exact value
// in one pass over the terms, with nothing allocated. The estimate when the two agree (as the search
// would return it); none otherwise.
struct LinearFirstStates {
  double min_value = 0.0, max_value = 0.0, b = 0.0, min_exact = 0.0, max_exact = 0.0;
  bool linear = true;

  void Add(std::size_t degree, double c) {
    if (degree > 1 || !std::isfinite(c)) {
      linear = false;
    } else if (degree == 0) {
      b = c;
      min_exact += c;
      max_exact += c;
    } else {
      if (min_value + c < min_value) {
        min_value += c;
        min_exact += c;
      } else {
        min_exact += c * 0.0;
      }
      if (max_value + c > max_value) {
        max_value += c;
        max_exact += c;
      } else {
        max_exact += c * 0.0;
      }
    }
  }
  static std::optional<double> Estimate(double value, double b, double exact) {
    const double estimate = value + b;
    if (std::isnan(exact)) return exact;
    if (IsClose(estimate, exact)) return estimate;
    return std::nullopt;
  }
  std::optional<double> Min() const { return linear ? Estimate(min_value, b, min_exact) : std::nullopt; }
  std::optional<double> Max() const { return linear ? Estimate(max_value, b, max_exact) : std::nullopt; }
};

template <bool kMaximum>
double EstimateBinaryPoly(const Poly& poly, std::size_t width) {
  LinearFirstStates first;
  for (const auto& [key, c] : poly.terms()) first.Add(key.size(), c);
  if (const std::optional<double> linear = kMaximum ? first.Max() : first.Min()) return *linear;
  width = std::max<std::size_t>(width, 1);
  std::vector<const Term*> terms;
  terms.reserve(poly.size());
  bool finite = true;
  bool integers = true;  // integer coefficients whose sums are all exact in a double
  double magnitude = 0.0;
  for (const auto& term : poly.terms()) {
    terms.push_back(&term);
    const double c = term.second;
    finite = finite && std::isfinite(c);
    integers = integers && c == std::floor(c);
    magnitude += std::abs(c);
  }
  integers = finite && integers && magnitude <= 9007199254740992.0;
  const auto better = [](double x, double y) { return kMaximum ? x > y : x < y; };

  // The first state of the search is always the path that takes a term exactly when that strictly
  // improves its value: the best taker is the first state's, and a tie keeps the skipping state.
  // When that state passes the final check, the search returns its estimate; it is found in one pass.
  if (finite) {
    double value = 0.0, b = 0.0;
    std::vector<uint32_t> taken;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto& [key, c] = *terms[t];
      if (key.empty()) {
        b = c;
      } else if (better(value + c, value)) {
        value += c;
        taken.push_back(static_cast<uint32_t>(t));
      }
    }
    const double estimate = value + b;
    const double exact = ExactValue(poly, terms, kNoNode, {}, taken);
    if (std::isnan(exact)) return exact;
    if (IsClose(estimate, exact)) return estimate;
  }

  std::vector<BeamState> states, merged;
  states.reserve(2 * width);
  merged.reserve(width);
  states.push_back({0.0, kNoNode});
  std::vector<ChainNode> nodes;
  std::vector<uint32_t> remap;
  // Terms that every state took: kept once instead of in every chain.
  std::vector<uint32_t> common;
  // With exact sums, what every state took is added here once; the states
  // hold their values less this offset (only the all-take step moves it).
  double offset = 0.0;
  std::size_t compact_at = std::max<std::size_t>(64 * width, 4096);
  double b = 0.0;

  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& [key, c] = *terms[t];
    if (key.empty()) {
      b = c;
      continue;
    }
    // Each state either skips the term or takes it; the takers follow in
    // the order of the states they came from, and a stable sort keeps the
    // skipping state first among equal values.
    const std::size_t n = states.size();
    if (!finite) {
      // A NaN value has no order: the sort itself decides.
      for (std::size_t k = 0; k < n; ++k) {
        nodes.push_back({static_cast<uint32_t>(t), states[k].chain});
        states.push_back({states[k].value + c, static_cast<uint32_t>(nodes.size() - 1)});
      }
      std::stable_sort(states.begin(), states.end(),
                       [&better](const BeamState& x, const BeamState& y) { return better(x.value, y.value); });
      if (states.size() > width) states.resize(width);
    } else if (n == width && !better(states[0].value + c, states[n - 1].value)) {
      // No taker beats the last state: the states stay as they are.
      continue;
    } else if (n == width && better(states[n - 1].value + c, states[0].value)) {
      // Every taker beats every state: the takers are the new states, in order.
      if (integers) {
        offset += c;
      } else {
        for (BeamState& state : states) state.value += c;
      }
      common.push_back(static_cast<uint32_t>(t));
    } else {
      // Finite values: the states are sorted and adding c keeps the takers
      // sorted, so the stable sort is a merge that prefers the skipping
      // states on ties; only the width best are formed.
      merged.clear();
      std::size_t i = 0, k = 0;
      while (merged.size() < width && (i < n || k < n)) {
        if (k < n && (i == n || better(states[k].value + c, states[i].value))) {
          nodes.push_back({static_cast<uint32_t>(t), states[k].chain});
          merged.push_back({states[k].value + c, static_cast<uint32_t>(nodes.size() - 1)});
          ++k;
        } else {
          merged.push_back(states[i++]);
        }
      }
      states.swap(merged);
    }
    if (nodes.size() >= compact_at) {
      CompactChains(nodes, states, remap);
      compact_at = std::max(compact_at, 2 * nodes.size());
    }
  }

  double estimate = 0.0;
  for (const BeamState& state : states) {
    estimate = (state.value + offset) + b;
    const double exact = ExactValue(poly, terms, state.chain, nodes, common);
    if (std::isnan(exact)) return exact;
    if (IsClose(estimate, exact)) return estimate;
  }
  return estimate;
}

struct Interval {
  double lo;
  double hi;
};

// A bit per variable type (Binary 1, Ising 2, Integer 4, Real 8), and 16 for any other value.
uint32_t TypeBit(VariableType type) {
  const auto t = static_cast<uint32_t>(type);
  return t < 4 ? 1u << t : 16u;
}

// The domain a Binary or Ising variable has by its kind alone; null for the other kinds, whose bounds say.
const Interval* DomainOfKind(uint32_t type_bit) {
  static constexpr Interval kBinaryDomain{0.0, 1.0}, kIsingDomain{-1.0, 1.0};
  return type_bit == 1u ? &kBinaryDomain : type_bit == 2u ? &kIsingDomain : nullptr;
}

Interval Domain(const VariableRecord& record) {
  if (const Interval* x = DomainOfKind(TypeBit(record.type))) return *x;
  switch (record.type) {
    case VariableType::Binary:
    case VariableType::Ising: break;
    case VariableType::Integer:
      return {record.lower_bound ? std::ceil(*record.lower_bound) : -kLargest,
              record.upper_bound ? std::floor(*record.upper_bound) : kLargest};
    case VariableType::Real:
      return {record.lower_bound ? *record.lower_bound : -kLargest,
              record.upper_bound ? *record.upper_bound : kLargest};
  }
  return {std::nan(""), std::nan("")};
}

// The domains read from the allocator's table: a Binary or Ising variable's from its kind alone, the
// others' from their records.
struct RecordDomains {
  const VariableTable* records;
  uint32_t type_bit(uint32_t id) const { return TypeBit(records->type(id)); }
  Interval domain(uint32_t id) const {
    if (const Interval* x = DomainOfKind(type_bit(id))) return *x;
    return Domain((*records)[id]);
  }
};

// The domains from a table made once per variable: a Binary or Ising variable's from its type alone.
struct TableDomains {
  const uint8_t* type_bits;
  const std::pair<double, double>* bounds;
  uint32_t type_bit(uint32_t id) const { return type_bits[id]; }
  Interval domain(uint32_t id) const {
    if (const Interval* x = DomainOfKind(type_bits[id])) return *x;
    return {bounds[id].first, bounds[id].second};
  }
};

// Smallest and largest of the products; `nan` records an undefined product, which makes the whole
// range unknown rather than being passed over. No branch on the values: their order is a coin toss.
Interval Hull(double a, double b, bool& nan) {
  nan |= std::isnan(a) | std::isnan(b);
  return {std::min(a, b), std::max(a, b)};
}

template <typename Domains>
LhsRange EstimateRange(const Poly& poly, const Domains& domains) {
  if (poly.empty()) return std::make_pair(0.0, 0.0);
  // The types that occur, and in the same pass the sum of the terms' intervals, which is the estimate
  // unless only Binary or only Ising variables occur. That sum has no answer once a term holds a
  // variable of no known type (no warning) or, before that, has degree 3 or more (a warning).
  enum class NoInterval { None, UnknownType, HighOrder };
  uint32_t types = 0;
  double min = 0.0, max = 0.0;
  bool nan = false;
  NoInterval stop = NoInterval::None;
  // The Binary search's first states, found in the same pass: they settle most sums of Binary variables.
  LinearFirstStates first;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    first.Add(ids.size(), c);
    uint32_t term_types = 0;
    for (uint32_t id : ids) term_types |= domains.type_bit(id);
    types |= term_types;
    if (stop != NoInterval::None) continue;
    if (term_types & 16u) {
      stop = NoInterval::UnknownType;
      continue;
    }
    Interval term{};
    if (ids.empty()) {
      term = {c, c};
    } else if (ids.size() == 1) {
      const Interval x = domains.domain(ids[0]);
      term = Hull(x.hi * c, x.lo * c, nan);
    } else if (ids.size() == 2) {
      const Interval x = domains.domain(ids[0]);
      const Interval y = domains.domain(ids[1]);
      const Interval low = Hull((c * x.lo) * y.lo, (c * x.lo) * y.hi, nan);
      const Interval high = Hull((c * x.hi) * y.lo, (c * x.hi) * y.hi, nan);
      term = {std::min(low.lo, high.lo), std::max(low.hi, high.hi)};
    } else {
      stop = NoInterval::HighOrder;
      continue;
    }
    min += term.lo;
    max += term.hi;
  }
  if (types == 1u) {
    const std::optional<double> first_min = first.Min(), first_max = first.Max();
    min = first_min ? *first_min : EstimateBinaryPolyMin(poly, kRangeBeamWidth);
    max = first_max ? *first_max : EstimateBinaryPolyMax(poly, kRangeBeamWidth);
  } else if (types == 2u) {
    min = max = 0.0;
    for (const auto& [key, c] : poly.terms()) {
      if (key.empty()) {
        min += c;
        max += c;
      } else {
        min += -std::abs(c);
        max += std::abs(c);
      }
    }
  } else if (stop == NoInterval::HighOrder) {
    Warn("estimating min and max value for high-order polynomials of integer or real variables is currently NOT "
         "supported");
    return std::nullopt;
  } else if (stop == NoInterval::UnknownType || nan) {
    return std::nullopt;
  }
  if (std::isnan(min) || std::isnan(max)) return std::nullopt;
  return std::make_pair(min, max);
}

}  // namespace

double EstimateBinaryPolyMin(const Poly& poly, std::size_t width) { return EstimateBinaryPoly<false>(poly, width); }

double EstimateBinaryPolyMax(const Poly& poly, std::size_t width) { return EstimateBinaryPoly<true>(poly, width); }

LhsRange EstimatePolyRange(const Poly& poly) {
  // Only a polynomial with an allocator has terms with variables.
  return EstimateRange(poly, RecordDomains{poly.allocator() ? &poly.allocator()->variables : nullptr});
}

void RangeDomains::Update(const VariableAllocator& allocator) {
  if (allocator_ != &allocator) {
    allocator_ = &allocator;
    type_bits_.clear();
    bounds_.clear();
  }
  for (std::size_t id = type_bits_.size(); id < allocator.variables.size(); ++id) {
    const uint32_t bit = TypeBit(allocator.variables.type(id));
    type_bits_.push_back(static_cast<uint8_t>(bit));
    if (DomainOfKind(bit)) continue;  // no record read and no bounds held where the kind gives the domain
    const Interval x = Domain(allocator.variables[id]);
    bounds_.resize(id + 1);
    bounds_[id] = {x.lo, x.hi};
  }
}

LhsRange EstimatePolyRange(const Poly& poly, const RangeDomains& domains) {
  // Every id of the polynomial is below its allocator's size, so a table of that size holds them all.
  if (!poly.allocator() || domains.allocator_ != poly.allocator().get() ||
      domains.type_bits_.size() != poly.allocator()->variables.size()) {
    return EstimatePolyRange(poly);
  }
  return EstimateRange(poly, TableDomains{domains.type_bits_.data(), domains.bounds_.data()});
}

}  // namespace libzor

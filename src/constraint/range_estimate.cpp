#include "constraint/range_estimate.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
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

// The value of the polynomial when exactly the variables of the chain are 1:
// every term counts its coefficient when all its variables are set, and
// coefficient times 0 otherwise (NaN for an infinite coefficient).
double ExactValue(const Poly& poly, const std::vector<const Term*>& terms, uint32_t chain,
                  const std::vector<ChainNode>& nodes, boost::unordered_flat_set<uint32_t>& ones) {
  // A set sized by the chain, not by the allocator: constraints over a few
  // variables of a large model stay cheap.
  ones.clear();
  for (uint32_t n = chain; n != kNoNode; n = nodes[n].parent) {
    for (uint32_t id : terms[nodes[n].term]->first.ids()) ones.insert(id);
  }
  double exact = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    bool all = true;
    for (uint32_t id : key.ids()) {
      if (!ones.contains(id)) {
        all = false;
        break;
      }
    }
    exact += all ? c : c * 0.0;
  }
  return exact;
}

template <bool kMaximum>
double EstimateBinaryPoly(const Poly& poly, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<const Term*> terms;
  terms.reserve(poly.size());
  for (const auto& term : poly.terms()) terms.push_back(&term);

  std::vector<BeamState> states;
  states.reserve(2 * width);
  states.push_back({0.0, kNoNode});
  std::vector<ChainNode> nodes;
  std::vector<uint32_t> remap;
  std::size_t compact_at = std::max<std::size_t>(64 * width, 4096);
  double b = 0.0;

  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& [key, c] = *terms[t];
    if (key.empty()) {
      b = c;
      continue;
    }
    // Each state either skips the term or takes it; the takers follow in
    // the order of the states they came from, which the stable sort keeps.
    const std::size_t n = states.size();
    for (std::size_t k = 0; k < n; ++k) {
      nodes.push_back({static_cast<uint32_t>(t), states[k].chain});
      states.push_back({states[k].value + c, static_cast<uint32_t>(nodes.size() - 1)});
    }
    if constexpr (kMaximum) {
      std::stable_sort(states.begin(), states.end(),
                       [](const BeamState& x, const BeamState& y) { return x.value > y.value; });
    } else {
      std::stable_sort(states.begin(), states.end(),
                       [](const BeamState& x, const BeamState& y) { return x.value < y.value; });
    }
    if (states.size() > width) states.resize(width);
    if (nodes.size() >= compact_at) {
      CompactChains(nodes, states, remap);
      compact_at = std::max(compact_at, 2 * nodes.size());
    }
  }

  boost::unordered_flat_set<uint32_t> ones;
  double estimate = 0.0;
  for (const BeamState& state : states) {
    estimate = state.value + b;
    const double exact = ExactValue(poly, terms, state.chain, nodes, ones);
    if (std::isnan(exact)) return exact;
    if (IsClose(estimate, exact)) return estimate;
  }
  return estimate;
}

struct Interval {
  double lo;
  double hi;
};

Interval Domain(const VariableRecord& record) {
  switch (record.type) {
    case VariableType::Binary: return {0.0, 1.0};
    case VariableType::Ising: return {-1.0, 1.0};
    case VariableType::Integer:
      return {record.lower_bound ? std::ceil(*record.lower_bound) : -kLargest,
              record.upper_bound ? std::floor(*record.upper_bound) : kLargest};
    case VariableType::Real:
      return {record.lower_bound ? *record.lower_bound : -kLargest,
              record.upper_bound ? *record.upper_bound : kLargest};
  }
  return {std::nan(""), std::nan("")};
}

// Smallest and largest of the products; NaN when any of them is NaN, so that
// an undefined product makes the whole range unknown rather than being passed over.
Interval Hull(std::initializer_list<double> values) {
  Interval result{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    if (std::isnan(v)) return {v, v};
    result.lo = std::min(result.lo, v);
    result.hi = std::max(result.hi, v);
  }
  return result;
}

bool IsKnownType(VariableType type) {
  return type == VariableType::Binary || type == VariableType::Ising || type == VariableType::Integer ||
         type == VariableType::Real;
}

LhsRange SumOfTermIntervals(const Poly& poly) {
  // Only a polynomial with an allocator has terms with variables.
  const VariableRecord* records = poly.allocator() ? poly.allocator()->variables.data() : nullptr;
  double min = 0.0, max = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    for (uint32_t id : ids) {
      if (!IsKnownType(records[id].type)) return std::nullopt;
    }
    Interval term{};
    if (ids.empty()) {
      term = {c, c};
    } else if (ids.size() == 1) {
      const Interval x = Domain(records[ids[0]]);
      term = Hull({x.hi * c, x.lo * c});
    } else if (ids.size() == 2) {
      const Interval x = Domain(records[ids[0]]);
      const Interval y = Domain(records[ids[1]]);
      term = Hull({(c * x.lo) * y.lo, (c * x.lo) * y.hi, (c * x.hi) * y.lo, (c * x.hi) * y.hi});
    } else {
      Warn("estimating min and max value for high-order polynomials of integer or real variables is currently NOT "
           "supported");
      return std::nullopt;
    }
    min += term.lo;
    max += term.hi;
  }
  if (std::isnan(min) || std::isnan(max)) return std::nullopt;
  return std::make_pair(min, max);
}

}  // namespace

double EstimateBinaryPolyMin(const Poly& poly, std::size_t width) { return EstimateBinaryPoly<false>(poly, width); }

double EstimateBinaryPolyMax(const Poly& poly, std::size_t width) { return EstimateBinaryPoly<true>(poly, width); }

LhsRange EstimatePolyRange(const Poly& poly) {
  if (poly.empty()) return std::make_pair(0.0, 0.0);
  bool binary = false, ising = false, other = false;
  if (poly.allocator()) {
    const auto& records = poly.allocator()->variables;
    for (const auto& [key, c] : poly.terms()) {
      for (uint32_t id : key.ids()) {
        switch (records[id].type) {
          case VariableType::Binary: binary = true; break;
          case VariableType::Ising: ising = true; break;
          default: other = true; break;
        }
      }
    }
  }
  double min = 0.0, max = 0.0;
  if (binary && !ising && !other) {
    min = EstimateBinaryPolyMin(poly, kRangeBeamWidth);
    max = EstimateBinaryPolyMax(poly, kRangeBeamWidth);
  } else if (ising && !binary && !other) {
    for (const auto& [key, c] : poly.terms()) {
      if (key.empty()) {
        min += c;
        max += c;
      } else {
        min += -std::abs(c);
        max += std::abs(c);
      }
    }
  } else {
    return SumOfTermIntervals(poly);
  }
  if (std::isnan(min) || std::isnan(max)) return std::nullopt;
  return std::make_pair(min, max);
}

}  // namespace libzor

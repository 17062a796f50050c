#include "embedding/embed_polynomial.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>

#include "model/conversion_state.hpp"

namespace libzor {
namespace {

constexpr const char* kInvalidMapping = "map does not have a valid mapping for the input polynomial";
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

/// The output under construction, kept flat: keys as pairs of node positions (a node's place
/// among the chains' nodes, ascending, so that its tables follow the nodes used whatever their
/// ids), coefficients beside them and a position index per key kind. It adds exactly as
/// Poly::AddTerm does (new keys appended, a sum within the tolerance erased with the last term
/// moved into its place), so the finished polynomial has the terms, coefficients and order that
/// AddTerm would give; shares within the tolerance of zero are not added.
class PhysicalTerms {
 public:
  PhysicalTerms(std::size_t node_count, std::size_t expected) : linear_at_(node_count, kNone) {
    keys_.reserve(expected);
    coefficients_.reserve(expected);
    quadratic_at_.reserve(expected);
  }

  void Constant(double c) {
    if (Counts(c)) Add(constant_at_, kConstantKey, c);
  }
  void Linear(uint32_t q, double c) {
    if (Counts(c)) Add(linear_at_[q], LinearKey(q), c);
  }
  void Quadratic(uint32_t q, uint32_t f, double c) {
    if (!Counts(c)) return;
    const uint64_t key = PairKey(std::min(q, f), std::max(q, f));
    const auto [it, inserted] = quadratic_at_.try_emplace(key, kNone);
    Add(it->second, key, c);
  }

  /// The polynomial over `allocator` whose variable id is the node: position k is nodes[k]
  /// (ascending, so that a pair keeps its order).
  Poly Finish(std::shared_ptr<VariableAllocator> allocator, const std::vector<uint32_t>& nodes) const {
    TermMap::values_container_type terms;
    terms.reserve(keys_.size());
    for (std::size_t t = 0; t < keys_.size(); ++t) {
      const uint64_t key = keys_[t];
      if (key == kConstantKey) {
        terms.emplace_back(Symbols(), coefficients_[t]);
      } else if ((key >> 32) == kLinearTag) {
        const uint32_t q = nodes[static_cast<uint32_t>(key)];
        terms.emplace_back(Symbols(&q, 1), coefficients_[t]);
      } else {
        const uint32_t ids[2] = {nodes[static_cast<uint32_t>(key >> 32)], nodes[static_cast<uint32_t>(key)]};
        terms.emplace_back(Symbols(ids, 2), coefficients_[t]);
      }
    }
    return Poly(std::move(allocator), TermMap::FromDistinct(std::move(terms)));
  }

 private:
  // Keys: (low, high) of a coupler as one word; a node id is below kNone, so the two
  // tags cannot be a coupler's.
  static constexpr uint64_t kLinearTag = kNone;
  static constexpr uint64_t kConstantKey = ~uint64_t{0};
  static uint64_t PairKey(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  static uint64_t LinearKey(uint32_t q) { return (kLinearTag << 32) | q; }

  static bool Counts(double c) { return !(std::abs(c) <= kTolerance); }

  /// AddTerm on the key whose position slot is `at`.
  void Add(uint32_t& at, uint64_t key, double c) {
    if (at == kNone) {
      at = static_cast<uint32_t>(keys_.size());
      keys_.push_back(key);
      coefficients_.push_back(c);
      return;
    }
    const double sum = coefficients_[at] + c;
    if (!IsWithinTolerance(sum)) {
      coefficients_[at] = sum;
      return;
    }
    const uint32_t gap = at;
    Slot(key) = kNone;
    const uint32_t last = static_cast<uint32_t>(keys_.size() - 1);
    if (gap != last) {
      keys_[gap] = keys_[last];
      coefficients_[gap] = coefficients_[last];
      Slot(keys_[gap]) = gap;
    }
    keys_.pop_back();
    coefficients_.pop_back();
  }

  uint32_t& Slot(uint64_t key) {
    if (key == kConstantKey) return constant_at_;
    if ((key >> 32) == kLinearTag) return linear_at_[static_cast<uint32_t>(key)];
    return quadratic_at_.find(key)->second;
  }

  std::vector<uint64_t> keys_;
  std::vector<double> coefficients_;
  uint32_t constant_at_ = kNone;
  std::vector<uint32_t> linear_at_;
  boost::unordered_flat_map<uint64_t, uint32_t> quadratic_at_;
};

/// The couplers between chains, as MapChainCouplers lists them: by q's position
/// in chain j, then by f's position in q's neighbour list; a node in several chains
/// belongs to the last one. Nodes are given by their position among the chains' nodes, so
/// that its tables follow the chains' nodes, never their ids.
class ChainCouplers {
 public:
  /// std::invalid_argument kInvalidMapping when a chain names a node beyond the graph.
  ChainCouplers(const Chains& chains, const QubitAdjacency& adjacency) : chains_(chains) {
    std::size_t nodes = 0;
    for (const auto& chain : chains) {
      for (const uint32_t q : chain) {
        if (q >= adjacency.size()) throw std::invalid_argument(kInvalidMapping);
        top_ = std::max<uint64_t>(top_, uint64_t{q} + 1);
      }
      nodes += chain.size();
    }
    chain_of_.reserve(nodes);
    starts_.reserve(chains.size() + 1);
    starts_.push_back(0);
    chain_nodes_ = nodes;
    for (uint32_t j = 0; j < chains.size(); ++j) {
      for (const uint32_t q : chains[j]) chain_of_[q].chain = j;
      starts_.push_back(starts_.back() + chains[j].size());
    }
    nodes_.reserve(chain_of_.size());
    for (const auto& entry : chain_of_) nodes_.push_back(entry.first);
    std::sort(nodes_.begin(), nodes_.end());
    for (uint32_t k = 0; k < nodes_.size(); ++k) chain_of_[nodes_[k]].position = k;
    // Each chain node's neighbours with their chains, looked up once: a pair of chains is
    // searched per term, by a scan of these alone.
    positions_.reserve(nodes);
    link_starts_.reserve(nodes + 1);
    link_starts_.push_back(0);
    for (const auto& chain : chains) {
      for (const uint32_t q : chain) {
        positions_.push_back(chain_of_.find(q)->second.position);
        for (const uint32_t g : adjacency[q]) {
          // A node listed as its own neighbour is no coupler.
          if (g == q) continue;
          const auto found = chain_of_.find(g);
          if (found != chain_of_.end()) links_.push_back(found->second);
        }
        link_starts_.push_back(links_.size());
      }
    }
  }

  /// One past the largest node a chain names (0 for no chain nodes).
  uint64_t node_count() const { return top_; }
  /// The chains' lengths summed.
  std::size_t chain_nodes() const { return chain_nodes_; }
  /// The distinct nodes of the chains, ascending: position k is node nodes()[k].
  const std::vector<uint32_t>& nodes() const { return nodes_; }
  /// The positions of chain j's nodes, in chain order.
  std::span<const uint32_t> Positions(uint32_t j) const {
    return {positions_.data() + starts_[j], positions_.data() + starts_[j + 1]};
  }

  /// The couplers (q, f) from chain j to chain k, as positions, into `out`, replacing its contents.
  void Find(uint32_t j, uint32_t k, std::vector<std::pair<uint32_t, uint32_t>>& out) const {
    out.clear();
    const std::size_t size = chains_[j].size();
    for (std::size_t p = 0; p < size; ++p) {
      const std::size_t at = starts_[j] + p;
      for (std::size_t l = link_starts_[at]; l < link_starts_[at + 1]; ++l) {
        if (links_[l].chain == k) out.emplace_back(positions_[at], links_[l].position);
      }
    }
  }

 private:
  /// A chain node's chain and position; as a link, a neighbour of a chain node that lies in a chain.
  struct Place {
    uint32_t chain = 0;
    uint32_t position = 0;
  };

  const Chains& chains_;
  uint64_t top_ = 0;
  boost::unordered_flat_map<uint32_t, Place> chain_of_;
  std::vector<uint32_t> nodes_;           // the chains' nodes, ascending
  std::vector<std::size_t> starts_;       // chain j's nodes from starts_[j], chains back to back
  std::vector<uint32_t> positions_;       // of each chain node, chains back to back
  std::vector<Place> links_;              // of each chain node, in its neighbour order
  std::vector<std::size_t> link_starts_;  // chain node at: links_[link_starts_[at], link_starts_[at + 1])
  std::size_t chain_nodes_ = 0;
};

}  // namespace

void CheckChainStrength(double chain_strength) {
  if (!std::isfinite(chain_strength)) throw std::invalid_argument("chain_strength must be a finite number");
}

Poly EmbedPolynomial(const Poly& poly, PhysicalGraphView graph, const Chains& chains, double chain_strength,
                     double min_chain_strength, std::vector<uint32_t>* qubits) {
  CheckChainStrength(chain_strength);
  const TypeDegrees degrees = ComputeTypeDegrees(poly);
  const bool ising = degrees[kIsing] > 0;
  const std::size_t own = ising ? kIsing : kBinary;
  const std::size_t other = ising ? kBinary : kIsing;
  if (degrees[own] > 2 || degrees[other] != 0 || degrees[kInteger] != 0 || degrees[kReal] != 0) {
    throw std::invalid_argument("poly must be a quadratic polynomial only in binary or Ising variables");
  }
  const VariableType type = ising ? VariableType::Ising : VariableType::Binary;

  // The couplers first: they refuse a chain node beyond the graph before the variable
  // table below is sized by the largest node a chain names.
  const ChainCouplers couplers(chains, graph.data().adjacency);

  // One variable per node id up to the largest chain node, node q being variable q; the
  // terms are gathered by position, so that only the table pays for the ids between nodes.
  auto allocator = std::make_shared<VariableAllocator>();
  if (couplers.node_count() > 0) allocator->AddArrayAutoName(type, Shape{couplers.node_count()});
  const std::vector<uint32_t>& nodes = couplers.nodes();
  PhysicalTerms terms(nodes.size(), poly.size() * 2 + couplers.chain_nodes() * 4);

  std::vector<std::pair<uint32_t, uint32_t>> found;  // the couplers of one pair of chains
  double squares = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    if (ids.size() == 0) {
      terms.Constant(c);
    } else if (ids.size() == 1) {
      const uint32_t i = ids[0];
      if (i >= chains.size() || chains[i].empty()) throw std::invalid_argument(kInvalidMapping);
      const double share = c / static_cast<double>(chains[i].size());
      for (const uint32_t q : couplers.Positions(i)) terms.Linear(q, share);
    } else {
      const uint32_t i = ids[0];
      const uint32_t j = ids[1];
      if (i >= chains.size() || j >= chains.size()) throw std::invalid_argument(kInvalidMapping);
      couplers.Find(i, j, found);
      if (found.empty()) throw std::invalid_argument(kInvalidMapping);
      const double share = c / static_cast<double>(found.size());
      for (const auto& [q, f] : found) terms.Quadratic(q, f, share);
      squares += c * c;
    }
  }

  if (qubits) *qubits = nodes;
  if (chains.empty()) return terms.Finish(std::move(allocator), nodes);
  const double scaled = chain_strength * std::sqrt(squares / static_cast<double>(chains.size()));
  const double s = min_chain_strength > scaled ? min_chain_strength : scaled;
  // Every coupler inside a chain is listed from both ends, so each gets these twice.
  for (uint32_t i = 0; i < chains.size(); ++i) {
    couplers.Find(i, i, found);
    for (const auto& [u, v] : found) {
      if (ising) {
        terms.Quadratic(u, v, -0.5 * s);
      } else {
        terms.Linear(u, s);
        terms.Linear(v, s);
        terms.Quadratic(u, v, -2.0 * s);
      }
    }
  }
  return terms.Finish(std::move(allocator), nodes);
}

}  // namespace libzor

// Chains and one candidate embedding: per variable a rooted tree of qubits with links to
// the chains of its neighbours, per qubit the number of chains on it, and a stash that
// holds one torn-out chain.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "embedding/find_embedding/embedding_problem.hpp"

namespace libzor::find_embedding {

/// One qubit of a chain's tree.
struct chain_node {
  int qubit;   ///< the qubit
  int parent;  ///< one step towards the root; the root is its own parent
  int refs;    ///< children + links through it + 1 for the root
};

/// The results of the searches from the neighbours of the variable being placed, one slot
/// per position in its neighbour list, each with one entry per qubit.
struct search_tables {
  int* parent = nullptr;         ///< predecessor on the way from the neighbour's chain; -1 on it
  int64_t* distance = nullptr;   ///< distance from the neighbour's chain
  int8_t* mark = nullptr;        ///< 1 where the search came (then parent and distance hold)
  std::size_t stride = 0;        ///< entries per slot

  int* parent_of(int slot) const { return parent + slot * stride; }
  int64_t* distance_of(int slot) const { return distance + slot * stride; }
  int8_t* mark_of(int slot) const { return mark + slot * stride; }
};

/// Where a path from a qubit to a neighbour's chain goes next. The weighted searches store
/// every parent. The breadth-first searches store the parents of their seeds and derive the
/// others when a path first asks: the qubit one level nearer, adjacent and expanded by that
/// search, of least rank (the first of its level to be expanded, hence the one that reached it).
struct parent_finder {
  /// Stored where a breadth-first search has not derived the parent yet.
  static constexpr int unknown = -2;

  const search_tables* tables = nullptr;
  const neighbour_table* adjacency = nullptr;  ///< set for breadth-first searches
  const int* fill = nullptr;                   ///< qubit fills: only empty qubits were expanded
  const int* const* ranks = nullptr;           ///< per slot its rank table

  int operator()(int slot, int q) const {
    int* stored = tables->parent_of(slot);
    if (adjacency == nullptr) return stored[q];
    // Jobs measuring candidates at once may derive the same parent; they store the same value.
    std::atomic_ref<int> memo(stored[q]);
    const int known = memo.load(std::memory_order_relaxed);
    if (known != unknown) return known;
    const int64_t* distance = tables->distance_of(slot);
    const int8_t* mark = tables->mark_of(slot);
    const int* rank = ranks[slot];
    const int64_t d = distance[q];
    int best = -1;
    for (const int p : (*adjacency)[q]) {
      if (mark[p] != 1 || distance[p] != d - 1 || (d > 1 && fill[p] != 0)) continue;
      if (best < 0 || rank[p] < rank[best]) best = p;
    }
    memo.store(best, std::memory_order_relaxed);
    return best;
  }
};

/// The chain of one variable. Its qubits are kept in a small array in tree order: chains
/// are short, so a scan beats hashing and copies need no allocation once warm.
class chain {
 public:
  chain(std::vector<int>& qubit_fill, int label) : qubit_fill_(&qubit_fill), label_(label) {}
  /// A chain outside any embedding: no fills are kept (scratch chains of parallel jobs).
  explicit chain(int label) : qubit_fill_(nullptr), label_(label) {}
  chain(const chain&) = default;
  /// Replaces this chain's qubits and links by `other`'s; the fills follow.
  chain& operator=(const chain& other);

  int label() const { return label_; }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  /// The qubits in tree order.
  const std::vector<chain_node>& nodes() const { return nodes_; }
  /// Position of q in nodes(), or -1. Scans from the back: a growing path asks for the
  /// qubit it added last.
  int find(int q) const {
    for (std::size_t i = qubits_.size(); i-- > 0;) {
      if (qubits_[i] == q) return static_cast<int>(i);
    }
    return -1;
  }
  bool contains(int q) const { return find(q) >= 0; }
  int refs(int q) const { return nodes_[find(q)].refs; }
  /// The qubit where this chain meets w (its root for its own label), or -1.
  int get_link(int w) const {
    for (const auto& [v, q] : links_) {
      if (v == w) return q;
    }
    return -1;
  }
  const std::vector<std::pair<int, int>>& links() const { return links_; }

  /// Drops every qubit and link.
  void clear();
  /// Drops every qubit and link and takes another label (a scratch chain).
  void reset(int label) {
    clear();
    label_ = label;
  }
  /// Adds each qubit as a root of its own (a fixed chain, or one to be joined up).
  void add_roots(const std::vector<int>& qubits);
  /// Makes `root` the only qubit, linked to the chain's own label.
  void set_root(int root);
  /// Adds q below `parent` (which the chain holds).
  void add_leaf(int q, int parent);
  /// Makes a the parent of b; both are in the chain.
  void set_parent(int a, int b);
  /// Links this chain to w at q (replacing an earlier link to w).
  void set_link(int w, int q);
  /// Links this chain to w at q; it has no link to w yet.
  void add_link(int w, int q) {
    links_.emplace_back(w, q);
    add_ref(q, 1);
  }
  /// Removes the link to w and returns its qubit, or -1 when there was none.
  int drop_link(int w);
  /// Removes q when nothing uses it and returns its parent; otherwise returns q.
  int drop_leaf(int q);
  /// Trims upward from q until a qubit that something uses.
  void trim_from(int q) {
    for (int p = drop_leaf(q); p != q; p = drop_leaf(q)) q = p;
  }
  /// Moves the meeting point with `other` (the chain of b) into `other`: this chain takes the
  /// qubits of `other` that served only the link, until it holds `bound` qubits (0: no bound)
  /// or `accepts(label, q)` refuses the next one.
  template <typename Accepts>
  void shift_link(chain& other, Accepts accepts, int bound);

  /// Exchanges the tree with `tree` (the stash) without touching fills.
  void swap_tree(std::vector<chain_node>& tree) {
    nodes_.swap(tree);
    qubits_.clear();
    for (const chain_node& n : nodes_) qubits_.push_back(n.qubit);
  }
  /// Empties the link list without touching refs.
  void forget_links() { links_.clear(); }
  /// Inserts a link without touching refs (a restored root link).
  void put_link(int w, int q) { links_.emplace_back(w, q); }

 private:
  void add_ref(int q, int delta) {
    const int i = find(q);
    if (i >= 0) nodes_[i].refs += delta;
  }

  void raise_fill(int q) {
    if (qubit_fill_) ++(*qubit_fill_)[q];
  }
  void lower_fill(int q) {
    if (qubit_fill_) --(*qubit_fill_)[q];
  }

  std::vector<int>* qubit_fill_;  ///< fills of the owning embedding; none for a scratch chain
  std::vector<chain_node> nodes_;
  std::vector<int> qubits_;  ///< the qubits of nodes_, in the same order, for fast scans
  std::vector<std::pair<int, int>> links_;  ///< (variable, qubit)
  int label_;
};

/// All chains of one candidate embedding over a problem.
class embedding {
 public:
  /// Every chain empty.
  explicit embedding(const embedding_problem_base& problem);
  /// The chains of `fixed`, then those of `initial` (without the fixed variables' entries
  /// when `skip_fixed`), each joined into a tree from its first qubit and linked.
  embedding(const embedding_problem_base& problem, const chain_map& fixed, const chain_map& initial, bool skip_fixed);
  embedding(const embedding&) = delete;
  embedding& operator=(const embedding&) = delete;

  /// Takes the chains of `other`; the fills follow.
  void copy_from(const embedding& other);

  chain& operator[](int v) { return chains_[v]; }
  const chain& operator[](int v) const { return chains_[v]; }
  const std::vector<int>& qubit_fill() const { return qubit_fill_; }

  /// Links u and v (at adjacent or shared qubits) unless they are; whether they are linked.
  bool linked(int u, int v);
  /// Whether u has a root and a link to every neighbour.
  bool fully_linked(int u) const;
  /// Empties u's chain and drops every neighbour's link to u.
  void tear_out(int u);
  /// Moves u's chain, its links and its neighbours' links to it into the stash; its size.
  int stash(int u);
  /// Puts the stashed chain back as u's.
  void restore(int u);
  /// Roots u's (empty) chain at `root` and grows a path to every neighbour with a chain along
  /// that neighbour's search in `tables` (slot = position in u's neighbour list).
  void build_chain(int u, int root, const search_tables& tables);
  /// build_chain into `self` (an empty chain labelled u, outside the embedding) without
  /// touching the neighbours: their meeting qubits go to `meets` as (neighbour, qubit).
  /// Gives up (false) once `self` holds `give_up_at` qubits after a path: it only grows.
  bool grow_chain(chain& self, int root, const search_tables& tables, const parent_finder& parents,
                  std::vector<std::pair<int, int>>& meets,
                  std::size_t give_up_at = std::numeric_limits<std::size_t>::max()) const;
  /// Makes `candidate` (from grow_chain) u's chain, which is empty, and links the neighbours.
  void install_chain(int u, const chain& candidate, const std::vector<std::pair<int, int>>& meets);
  /// The histogram of the free qubits' fills (true: none above 1, then of the free chains'
  /// sizes instead) into `out`.
  bool fill_statistics(std::vector<int>& out) const;

 private:
  /// Adds the path from `start` to chain v (in slot `slot`) along `parents` to `self`, links
  /// `self` to v and returns the qubit of chain v where the path meets it.
  int grow_path(chain& self, int v, int slot, int start, const parent_finder& parents) const;

  const embedding_problem_base& problem_;
  std::vector<int> qubit_fill_;
  std::vector<chain> chains_;
  std::vector<chain_node> stash_tree_;
  std::vector<std::pair<int, int>> stash_links_;  ///< u's links; a neighbour w's link to u under -1 - w
  std::vector<std::pair<int, int>> meets_;        ///< build_chain's meeting points
};

template <typename Accepts>
void chain::shift_link(chain& other, Accepts accepts, int bound) {
  const int a = label_;
  const int b = other.label_;
  int x = drop_link(b);
  int y = other.drop_link(a);
  if (x < 0 || y < 0) {
    // Not linked both ways: nothing to move along; put back what was there.
    if (x >= 0) set_link(b, x);
    if (y >= 0) other.set_link(a, y);
    return;
  }
  for (;;) {
    if (bound != 0 && static_cast<int>(size()) >= bound) break;
    if (!accepts(a, y)) break;
    const int z = other.drop_leaf(y);
    if (z == y) break;
    if (contains(y)) {
      if (y != x) {
        // y protects itself while the dangling path up from x is trimmed.
        add_ref(y, 1);
        trim_from(x);
        add_ref(y, -1);
      }
    } else {
      add_leaf(y, x);
    }
    x = y;
    y = z;
  }
  set_link(b, x);
  other.set_link(a, y);
}

}  // namespace libzor::find_embedding

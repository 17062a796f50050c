/*
 * Keeps each chain as a tree of qubits whose nodes count their users, and keeps the per-qubit
 * fills in step as qubits come and go. A chain grows from its root along the parents in the search
 * tables until it meets a neighbour's chain; both sides then record the link, and a node whose
 * count falls to 0 may be trimmed. The chains of an embedding share one fill vector, so code that
 * bypasses the chain methods must adjust it itself, as stash and restore do.
 */
#include "embedding/find_embedding/embedding.hpp"

#include <algorithm>
#include <stdexcept>

namespace libzor::find_embedding {

chain& chain::operator=(const chain& other) {
  if (this == &other) return *this;
  // Old qubits leave the fills before the new ones enter. The label and the fill pointer stay this
  // chain's own, so a scratch chain that keeps no fills is counted once copied into an embedding.
  clear();
  nodes_ = other.nodes_;
  qubits_ = other.qubits_;
  links_ = other.links_;
  for (const chain_node& n : nodes_) raise_fill(n.qubit);
  return *this;
}

void chain::clear() {
  for (const chain_node& n : nodes_) lower_fill(n.qubit);
  nodes_.clear();
  qubits_.clear();
  links_.clear();
}

void chain::add_roots(const std::vector<int>& qubits) {
  for (const int q : qubits) {
    // A repeated qubit is held once and counted once, so the fills stay true.
    if (contains(q)) continue;
    nodes_.push_back({q, q, 1});
    qubits_.push_back(q);
    raise_fill(q);
  }
}

void chain::set_root(int root) {
  links_.emplace_back(label_, root);
  // The 2 is one for being the root and one for the link just stored, which bypassed add_ref
  // because the node did not exist yet.
  nodes_.push_back({root, root, 2});
  qubits_.push_back(root);
  raise_fill(root);
}

void chain::add_leaf(int q, int parent) {
  nodes_.push_back({q, parent, 0});
  qubits_.push_back(q);
  raise_fill(q);
  add_ref(parent, 1);
}

void chain::set_parent(int a, int b) {
  chain_node& nb = nodes_[find(b)];
  nb.parent = a;
  // Until now b was a root of its own; it gives up that share, so a lone qubit goes from 1 to 0
  // while its links and children stay counted.
  --nb.refs;
  add_ref(a, 1);
}

void chain::set_link(int w, int q) {
  // Replacing a link releases the qubit it held, or that qubit could never be trimmed.
  drop_link(w);
  links_.emplace_back(w, q);
  add_ref(q, 1);
}

int chain::drop_link(int w) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->first != w) continue;
    const int q = it->second;
    links_.erase(it);
    if (q >= 0) add_ref(q, -1);
    return q;
  }
  return -1;
}

int chain::drop_leaf(int q) {
  const int i = find(q);
  // An absent qubit or one still in use comes back unchanged, which is how trim_from knows to
  // stop. A root keeps its own share of 1 and so stays.
  if (i < 0 || nodes_[i].refs != 0) return q;
  const int parent = nodes_[i].parent;
  nodes_[i] = nodes_.back();
  nodes_.pop_back();
  qubits_[i] = qubits_.back();
  qubits_.pop_back();
  lower_fill(q);
  add_ref(parent, -1);
  return parent;
}

embedding::embedding(const embedding_problem_base& problem)
    : problem_(problem), qubit_fill_(static_cast<std::size_t>(problem.qubit_count) + problem.reserved_qubit_count, 0) {
  const int variables = problem.var_count + problem.fixed_var_count;
  chains_.reserve(variables);
  for (int v = 0; v < variables; ++v) chains_.emplace_back(qubit_fill_, v);
}

embedding::embedding(const embedding_problem_base& problem, const chain_map& fixed, const chain_map& initial,
                     bool skip_fixed)
    : embedding(problem) {
  for (const auto& [v, qubits] : fixed) {
    chains_[v].clear();
    chains_[v].add_roots(qubits);
  }
  for (const auto& [v, qubits] : initial) {
    if (skip_fixed && v >= problem.var_count) continue;
    chains_[v].clear();
    chains_[v].add_roots(qubits);
  }
  std::vector<int> stack;
  for (const auto& [v, qubits] : initial) {
    chain& c = chains_[v];
    if (qubits.empty() || !c.contains(qubits.front())) continue;
    const int root = qubits.front();
    c.set_link(v, root);
    // Join the roots into one tree from the first qubit; a chain that is not connected
    // through its own qubits loses its root link again.
    std::size_t reached = 0;
    stack.assign(1, root);
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      ++reached;
      for (const int y : problem.qubit_neighbours[x]) {
        if (y == root) continue;
        const int i = c.find(y);
        // A qubit that is still its own parent has not been reached yet, so this test doubles as
        // the visited mark.
        if (i < 0 || c.nodes()[i].parent != y) continue;
        c.set_parent(x, y);
        stack.push_back(y);
      }
    }
    if (reached != c.size()) c.drop_link(v);
    for (const int w : problem.var_neighbours[v]) {
      if (w > v) linked(v, w);
    }
  }
}

void embedding::copy_from(const embedding& other) {
  for (std::size_t v = 0; v < chains_.size(); ++v) chains_[v] = other.chains_[v];
}

bool embedding::linked(int u, int v) {
  chain& cu = chains_[u];
  chain& cv = chains_[v];
  if (cu.get_link(v) >= 0 && cv.get_link(u) >= 0) return true;
  // Adjacent qubits are preferred; a shared qubit serves only when no such pair exists, and then
  // both links name it.
  for (const chain_node& s : cv.nodes()) {
    for (const int e : problem_.qubit_neighbours[s.qubit]) {
      if (cu.contains(e)) {
        const int at = s.qubit;
        cu.set_link(v, e);
        cv.set_link(u, at);
        return true;
      }
    }
  }
  for (const chain_node& e : cu.nodes()) {
    if (cv.contains(e.qubit)) {
      const int at = e.qubit;
      cu.set_link(v, at);
      cv.set_link(u, at);
      return true;
    }
  }
  return false;
}

bool embedding::fully_linked(int u) const {
  const chain& c = chains_[u];
  if (c.get_link(u) < 0) return false;
  for (const int w : problem_.var_neighbours[u]) {
    if (c.get_link(w) < 0) return false;
  }
  return true;
}

void embedding::tear_out(int u) {
  chains_[u].clear();
  for (const int w : problem_.var_neighbours[u]) chains_[w].drop_link(u);
}

int embedding::stash(int u) {
  stash_tree_.clear();
  stash_links_.clear();
  chain& c = chains_[u];
  for (const auto& [w, q] : c.links()) {
    stash_links_.emplace_back(w, q);
    if (w == u) continue;
    const int r = chains_[w].drop_link(u);
    // The offset keeps variable 0 distinct: w = 0 is stored as -1 and w = 3 as -4, so the sign
    // alone tells restore whose link it is.
    if (r >= 0) stash_links_.emplace_back(-1 - w, r);
  }
  // The links go without lowering refs, so the stashed nodes still count them. Hence restore uses
  // put_link for u's own links but set_link for the neighbours', whose counts drop_link did lower.
  c.forget_links();
  for (const chain_node& n : c.nodes()) --qubit_fill_[n.qubit];
  c.swap_tree(stash_tree_);
  return static_cast<int>(stash_tree_.size());
}

void embedding::restore(int u) {
  chain& c = chains_[u];
  // The chain of u must be empty here: whatever it held would pass into the stash with its fills
  // still raised.
  c.swap_tree(stash_tree_);
  for (const chain_node& n : c.nodes()) ++qubit_fill_[n.qubit];
  for (const auto& [k, q] : stash_links_) {
    if (k < 0) {
      chains_[-1 - k].set_link(u, q);
    } else {
      c.put_link(k, q);
    }
  }
  stash_links_.clear();
}

void embedding::build_chain(int u, int root, const search_tables& tables) {
  meets_.clear();
  grow_chain(chains_[u], root, tables, parent_finder{&tables}, meets_);
  for (const auto& [w, q] : meets_) chains_[w].set_link(u, q);
}

bool embedding::grow_chain(chain& self, int root, const search_tables& tables, const parent_finder& parents,
                           std::vector<std::pair<int, int>>& meets, std::size_t give_up_at) const {
  const int u = self.label();
  self.set_root(root);
  meets.clear();
  const std::span<const int> neighbours = problem_.var_neighbours[u];
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    const int v = neighbours[i];
    if (chains_[v].empty()) continue;
    const int8_t* mark = tables.mark_of(static_cast<int>(i));
    const int64_t* distance = tables.distance_of(static_cast<int>(i));
    // Only where the search came do its distance and parent hold.
    const auto cost = [&](int q) { return mark[q] == 1 ? distance[q] : max_distance; };
    int start = root;
    int64_t least = cost(root);
    // Besides the root, only nodes with several users are tried as starting points. With the root
    // at distance 7 and a fork at 3 the path leaves from the fork; on a tie the earlier choice
    // stays.
    for (const chain_node& n : self.nodes()) {
      if (n.refs > 1) {
        const int64_t c = cost(n.qubit);
        if (c < least) {
          least = c;
          start = n.qubit;
        }
      }
    }
    meets.emplace_back(v, grow_path(self, v, static_cast<int>(i), start, parents));
    // A path trims only what it added itself, so the chain never shrinks from here.
    if (self.size() >= give_up_at) return false;
  }
  return true;
}

void embedding::install_chain(int u, const chain& candidate, const std::vector<std::pair<int, int>>& meets) {
  chains_[u] = candidate;
  for (const auto& [w, q] : meets) chains_[w].set_link(u, q);
}

int embedding::grow_path(chain& self, int v, int slot, int a, const parent_finder& parents) const {
  const chain& other = chains_[v];
  // A qubit no chain holds is in no neighbour's chain: most steps of a path are decided
  // without a scan.
  const auto in_other = [&](int q) { return q >= 0 && qubit_fill_[q] != 0 && other.contains(q); };
  int b = parents(slot, a);
  if (b == -1) {
    b = a;  // a is where v's search started: the chains share it
  } else {
    while (!in_other(b)) {
      if (b < 0) throw std::logic_error("minor embedding: broken search path");
      // The path has run back into the tree: what it added up to a is now a detour and is trimmed,
      // and the walk goes on from b.
      if (self.contains(b)) {
        self.trim_from(a);
      } else {
        self.add_leaf(b, a);
      }
      a = b;
      b = parents(slot, b);
    }
  }
  // The link also protects a fresh end qubit, whose count is still 0. If the path is 5, 9, 12 with
  // 12 in v's chain, self is linked at 9 and 12 is returned for the neighbour's side.
  self.add_link(v, a);  // self was empty when its growth began: no link to v yet
  return b;
}

bool embedding::fill_statistics(std::vector<int>& out) const {
  const int free_qubits = problem_.qubit_count;
  int most = 0;
  for (int q = 0; q < free_qubits; ++q) most = std::max(most, qubit_fill_[q]);
  out.clear();
  if (most >= 2) {
    // Entry 0 counts the qubits with fill 2: fills 0, 1, 3, 2 give [1, 1].
    out.assign(most - 1, 0);
    for (int q = 0; q < free_qubits; ++q) {
      if (qubit_fill_[q] >= 2) ++out[qubit_fill_[q] - 2];
    }
    return false;
  }
  std::size_t longest = 0;
  for (int v = 0; v < problem_.var_count; ++v) longest = std::max(longest, chains_[v].size());
  out.assign(longest + 1, 0);
  for (int v = 0; v < problem_.var_count; ++v) ++out[chains_[v].size()];
  return true;
}

}  // namespace libzor::find_embedding

/*
 * Prepares one embedding run and carries its result back into the caller's numbering. The host
 * checks the edges and fixed chains, splits the target into components, numbers the variables,
 * translates the chain maps, copies the parameters and builds the neighbour tables; the order
 * matters because later steps index arrays that earlier ones fill. The search uses component 0
 * alone, so a chain naming a qubit elsewhere is rejected. run_embedding then runs the search and
 * undoes both renumberings on the chains it returns.
 */
#include "embedding/find_embedding/host.hpp"

#include <algorithm>
#include <utility>

namespace libzor::find_embedding {
namespace {

constexpr const char* kCorruptChains = "chain inputs are corrupted";

bool InRange(int x, std::size_t count) { return x >= 0 && static_cast<std::size_t>(x) < count; }

}  // namespace

target_components::target_components(const edge_list_graph& target, const std::vector<int>& reserved)
    : parent(target.node_count), rank(target.node_count, 0) {
  const std::size_t n = target.node_count;
  for (std::size_t g = 0; g < n; ++g) parent[g] = static_cast<int>(g);
  for (std::size_t e = target.edges_a.size(); e-- > 0;) {
    const int a = find_root(target.edges_a[e]);
    const int b = find_root(target.edges_b[e]);
    if (a == b) continue;
    // The tree of lower rank is hung below the other, which keeps paths short. Only a tie can make
    // the result deeper, so only a tie raises the rank.
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else if (rank[a] > rank[b]) {
      parent[b] = a;
    } else {
      parent[b] = a;
      ++rank[a];
    }
  }
  std::vector<std::vector<int>> lists(n);
  // Each node goes to the list of its root, so the lists of all other nodes stay empty and sort to
  // the end, where the next loop stops.
  for (std::size_t g = n; g-- > 0;) lists[find_root(static_cast<int>(g))].push_back(static_cast<int>(g));
  // Largest first; among equals the one of the lowest root, so the choice is reproducible.
  std::stable_sort(lists.begin(), lists.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  for (auto& list : lists) {
    if (list.empty()) break;
    std::size_t free_end = list.size();
    // Moves reserved nodes to the back. After a swap i stays put, because the node swapped in has
    // not been tested yet. With 3 reserved, 5 3 2 0 becomes 5 0 2 3 and free_end ends at 3.
    for (std::size_t i = 0; i < free_end;) {
      if (reserved[list[i]]) {
        std::swap(list[i], list[--free_end]);
      } else {
        ++i;
      }
    }
    const int index = static_cast<int>(members.size());
    for (std::size_t p = 0; p < list.size(); ++p) {
      // This overwrites the union-find data, so find_root must not be called from here on; every
      // root was looked up while the lists were collected.
      rank[list[p]] = static_cast<int>(p);
      parent[list[p]] = index;
    }
    reserved_counts.push_back(static_cast<int>(list.size() - free_end));
    members.push_back(std::move(list));
    graphs.emplace_back();
  }
  for (std::size_t e = target.edges_a.size(); e-- > 0;) {
    const int a = target.edges_a[e];
    const int b = target.edges_b[e];
    // Both endpoints of an edge lie in the same component, so the entry of a selects the graph for
    // both.
    edge_list_graph& graph = graphs[parent[a]];
    graph.edges_a.push_back(rank[a]);
    graph.edges_b.push_back(rank[b]);
    // In a component of two or more nodes each node has an edge, so the highest endpoint number
    // plus 1 reaches the component's size.
    graph.node_count = std::max<std::size_t>(graph.node_count, std::max(rank[a], rank[b]) + 1);
  }
}

// The first loop finds the root, the second points each node on the path straight at it. With 3 ->
// 2 -> 1 and 1 the root, both 3 and 2 end up below 1.
int target_components::find_root(int node) {
  int root = node;
  while (parent[root] != root) root = parent[root];
  while (parent[node] != root) node = std::exchange(parent[node], root);
  return root;
}

namespace {

// Fixed chains are checked before anything is marked.
const chain_map& CheckedFixedChains(const parameters& params, std::size_t sources, std::size_t targets) {
  // Returns its input so that the check can run inside the host's initializer list, before
  // ReservedMask uses the qubits as indexes.
  for (const auto& [v, qubits] : params.fixed_chains) {
    if (!InRange(v, sources)) throw CorruptParametersException(kCorruptChains);
    for (const int q : qubits) {
      if (!InRange(q, targets)) throw CorruptParametersException(kCorruptChains);
    }
  }
  return params.fixed_chains;
}

std::vector<int> ReservedMask(const chain_map& fixed, std::size_t targets) {
  std::vector<int> mask(targets, 0);
  for (const auto& [v, qubits] : fixed) {
    for (const int q : qubits) mask[q] = 1;
  }
  return mask;
}

void CheckEdges(const edge_list_graph& graph) {
  // The lengths must agree first, since the loop indexes both lists with the same e.
  if (graph.edges_a.size() != graph.edges_b.size()) throw CorruptParametersException("edge lists differ in length");
  for (std::size_t e = 0; e < graph.edges_a.size(); ++e) {
    if (!InRange(graph.edges_a[e], graph.node_count) || !InRange(graph.edges_b[e], graph.node_count)) {
      throw CorruptParametersException("edge endpoint out of range");
    }
  }
}

}  // namespace

// Members are initialized in their declaration order: the edge checks come first, then the
// reserved mask, which the component split reads. Moving these declarations in the class would
// change that order.
pathfinder_host::pathfinder_host(const edge_list_graph& source, const edge_list_graph& target,
                                 parameters& user_params)
    : source_node_count((CheckEdges(source), source.node_count)),
      target_node_count((CheckEdges(target), target.node_count)),
      qubit_reserved(ReservedMask(CheckedFixedChains(user_params, source.node_count, target.node_count),
                                  target.node_count)),
      var_fixed(source.node_count, 0),
      components(target, qubit_reserved) {
  for (const auto& [v, qubits] : user_params.fixed_chains) var_fixed[v] = 1;
  if (!components.graphs.empty()) {
    component_qubit_count = static_cast<int>(components.graphs[0].node_count);
    component_reserved_count = components.reserved_counts[0];
  }
  // Counts map keys, so a variable with an empty fixed chain is fixed too, in step with var_fixed.
  fixed_count = static_cast<int>(user_params.fixed_chains.size());

  var_order.resize(source_node_count);
  var_relabel.resize(source_node_count);
  int next_free = 0;
  // Free variables count up from 0 and fixed ones from the number of free ones. Of four nodes with
  // node 1 fixed, nodes 0, 2, 3 become 0, 1, 2 and node 1 becomes 3.
  int next_fixed = static_cast<int>(source_node_count) - fixed_count;
  for (std::size_t j = 0; j < source_node_count; ++j) {
    const int number = var_fixed[j] ? next_fixed++ : next_free++;
    var_order[number] = static_cast<int>(j);
    var_relabel[j] = number;
  }

  // All three maps are translated before the parameters are copied, so a corrupt chain throws
  // before the caller's generator is advanced.
  chain_map restrict = translate_chain_map(user_params.restrict_chains);
  chain_map initial = translate_chain_map(user_params.initial_chains);
  chain_map fixed = translate_chain_map(user_params.fixed_chains);
  params = parameters(user_params, std::move(fixed), std::move(initial), std::move(restrict));

  var_neighbours = source.source_neighbours(var_relabel, var_fixed);
  const int free_qubits = component_qubit_count - component_reserved_count;
  if (!components.graphs.empty()) qubit_neighbours = components.graphs[0].target_neighbours(free_qubits);
  pathfinder = make_pathfinder(params, static_cast<int>(source_node_count) - fixed_count, fixed_count, free_qubits,
                               component_reserved_count, var_neighbours, qubit_neighbours);
}

chain_map pathfinder_host::translate_chain_map(const chain_map& chains) const {
  chain_map translated;
  for (const auto& [v, qubits] : chains) {
    if (!InRange(v, source_node_count)) throw CorruptParametersException(kCorruptChains);
    // The entry is created even when the chain is empty, so the variable stays a key of the
    // translated map.
    std::vector<int>& chain = translated[var_relabel[v]];
    for (const int q : qubits) {
      // The range test must come first, as it guards the index into parent. Component 0 is the
      // largest one.
      if (!InRange(q, target_node_count) || components.parent[q] != 0) {
        throw CorruptParametersException(kCorruptChains);
      }
      chain.push_back(components.rank[q]);
    }
  }
  return translated;
}

int run_embedding(const edge_list_graph& source, const edge_list_graph& target, parameters& params,
                  std::vector<std::vector<int>>& out) {
  pathfinder_host host(source, target, params);
  const int result = host.pathfinder->run_heuristic();
  if (result == 0 && !params.return_on_failure) {
    out.clear();
    out.shrink_to_fit();
    return result;
  }
  std::vector<std::vector<int>> chains(host.source_node_count);
  const std::vector<int>& members = host.components.members[0];
  for (std::size_t i = 0; i < host.source_node_count; ++i) {
    // Two mappings are undone here: var_relabel finds the run variable of source node i, and
    // members turns component numbers back into target nodes.
    const chain& c = host.pathfinder->best_chain(host.var_relabel[i]);
    chains[i].reserve(c.size());
    for (const chain_node& n : c.nodes()) chains[i].push_back(members[n.qubit]);
  }
  // The result is handed over last, so an exception thrown while the chains are collected leaves
  // the caller's vector as it was.
  out = std::move(chains);
  return result;
}

}  // namespace libzor::find_embedding

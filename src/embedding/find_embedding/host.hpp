// The front of the minor-embedding heuristic: run_embedding renumbers the variables
// (free first, fixed after), keeps the largest connected component of the target
// (free qubits first, reserved after), translates the chain maps, copies the
// parameters with a fresh seed, runs one pathfinder and maps its chains back.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "embedding/find_embedding/parameters.hpp"
#include "embedding/find_embedding/pathfinder.hpp"

namespace libzor::find_embedding {

/// The target split into connected components, largest first.
class target_components {
 public:
  /// Union-find over `target`; within each component free nodes come first and the nodes
  /// marked in `reserved` last.
  target_components(const edge_list_graph& target, const std::vector<int>& reserved);

  /// Root of `node` during construction (with path compression).
  int find_root(int node);

  std::vector<int> parent;  ///< per target node: its component (union-find parent while building)
  std::vector<int> rank;    ///< per target node: its number within its component (union-find rank while building)
  std::vector<int> reserved_counts;           ///< per component: its reserved nodes
  std::vector<std::vector<int>> members;      ///< per component: target node by number within it
  std::vector<edge_list_graph> graphs;        ///< per component: its edges in its own numbering
};

/// One run's prepared data; owns the pathfinder.
class pathfinder_host {
 public:
  /// CorruptParametersException "chain inputs are corrupted" for a chain naming a variable or
  /// qubit out of range or a qubit outside the largest component.
  pathfinder_host(const edge_list_graph& source, const edge_list_graph& target, parameters& user_params);

  /// The caller's chain map in the run's numbering.
  chain_map translate_chain_map(const chain_map& chains) const;

  std::size_t source_node_count;
  std::size_t target_node_count;
  std::vector<int> qubit_reserved;  ///< per target node: 1 when a fixed chain names it
  std::vector<int> var_fixed;       ///< per source node: 1 when it has a fixed chain
  target_components components;
  int component_qubit_count = 0;     ///< nodes of the largest component
  int component_reserved_count = 0;  ///< its reserved nodes
  int fixed_count = 0;               ///< fixed variables
  std::vector<int> var_order;    ///< run variable -> source node
  std::vector<int> var_relabel;  ///< source node -> run variable
  parameters params;             ///< the run copy
  neighbour_table var_neighbours;
  neighbour_table qubit_neighbours;
  std::unique_ptr<pathfinder_public_interface> pathfinder;  ///< destroyed before the tables it reads
};

/// Embeds `source` into `target`: 1 and one chain of target nodes per source node in `out`
/// when a valid embedding was found; else 0 and `out` empty (the best chains with
/// `return_on_failure`). Errors leave `out` untouched. Advances params.random_state by one draw.
int run_embedding(const edge_list_graph& source, const edge_list_graph& target, parameters& params,
                  std::vector<std::vector<int>>& out);

}  // namespace libzor::find_embedding

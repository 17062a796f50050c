// Owning record of one hardware graph, as cached process-wide by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace libzor {

/// Hardware topologies.
enum class GraphType : int32_t { Unknown = -1, Complete = 0, Kings = 1, Chimera = 2, Pegasus = 3, Zephyr = 4 };

/// Neighbour lists indexed by qubit id over the ids 0 .. size() - 1. Only ids with
/// neighbours take room, so a graph costs what it lists whatever its id range.
class QubitAdjacency {
 public:
  QubitAdjacency() = default;
  /// One list per id, in id order.
  explicit QubitAdjacency(const std::vector<std::vector<uint32_t>>& lists);
  /// Over `size` ids: the neighbours of each id in `entries` (distinct ids below `size`,
  /// in any order); every other id has none.
  QubitAdjacency(uint64_t size, std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries);

  uint64_t size() const { return size_; }
  /// The neighbours of qubit `id`, in their listed order; empty for an id without any.
  std::span<const uint32_t> operator[](uint64_t id) const;

  /// The ids with neighbours, ascending, and the neighbours of the k-th of them.
  std::size_t entry_count() const { return ids_.size(); }
  uint32_t entry_id(std::size_t k) const { return ids_[k]; }
  std::span<const uint32_t> entry(std::size_t k) const {
    return {neighbours_.data() + starts_[k], neighbours_.data() + starts_[k + 1]};
  }

 private:
  uint64_t size_ = 0;
  std::vector<uint32_t> ids_;
  std::vector<std::size_t> starts_{0};
  std::vector<uint32_t> neighbours_;
};

/// One hardware graph: type, shape, nodes, edges and adjacency lists.
struct PhysicalGraph {
  int32_t graph_type = static_cast<int32_t>(GraphType::Unknown);  ///< a GraphType value
  std::vector<uint32_t> shape;                       ///< topology size: Pegasus [m], Zephyr [m, t], Chimera [m, n, t], Kings [rows, columns]
  std::vector<uint32_t> nodes;                       ///< working qubits
  std::vector<std::pair<uint32_t, uint32_t>> edges;  ///< couplers
  QubitAdjacency adjacency;                          ///< neighbours per qubit id; symmetric
};

}  // namespace libzor

// The embedding operations of the clients that sample on a hardware graph: a logical
// polynomial into chains and a physical polynomial, and a physical sample back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "embedding/embed.hpp"
#include "embedding/embedding_method.hpp"

namespace libzor {

/// The embedding of one logical polynomial, owning its parts.
struct GraphEmbedding {
  Edges edges;    ///< logical edges, as to_edges gives them
  Chains chains;  ///< chain i: the hardware nodes of logical variable i
  Poly poly;      ///< the physical polynomial, variable k is node k
  /// The distinct nodes of the chains, ascending: what a solve holds per sample follows
  /// these, never the ids between them.
  std::vector<uint32_t> qubits;
};

/// Chains for `num_variables` logical variables (none, and no embedding run, when 0) and
/// the physical polynomial with minimum chain strength 1.0; every error propagates.
GraphEmbedding EmbedIntoGraph(const Poly& poly, uint32_t num_variables, const PhysicalGraphView& graph,
                              const GraphEmbeddingParameters& parameters);

/// The chains with each node replaced by its position in `qubits` (ascending; every node of a
/// chain is one of them).
Chains CompactChains(const Chains& chains, const std::vector<uint32_t>& qubits);

/// The logical value of every chain by a vote of its nodes' values (NaN for an empty chain)
/// and the fraction of broken chains; std::invalid_argument "invalid embedding map" when a
/// chain names a node without a value.
std::pair<std::vector<double>, double> Unembed(const std::vector<double>& values, const Chains& chains);

/// Unembed prepared once for many samples read straight from a sample matrix: column c
/// holds the value of node labels[c] (a later column wins over an earlier one with the
/// same label), every other node below `physical_count` has no value. The votes give
/// exactly what Unembed gives for the row of `physical_count` values those columns make,
/// without building that row. Votes may run on several threads at once.
class ChainVotes {
 public:
  ChainVotes(const Chains& chains, const std::vector<uint64_t>& labels, std::size_t physical_count);

  /// Rows [begin, end) of the row-major matrix `data` (labels.size() columns): writes the
  /// num_chains() values of row r to outs[r] (chain order) and its chain-break fraction to
  /// fractions[r]; std::invalid_argument "invalid embedding map" when a chain names a node
  /// at or beyond `physical_count` and there is a row.
  void VoteRows(const double* data, std::size_t begin, std::size_t end, double* const* outs,
                double* fractions) const;
  void VoteRows(const int8_t* data, std::size_t begin, std::size_t end, double* const* outs,
                double* fractions) const;
  std::size_t num_chains() const { return offsets_.size() - 1; }
  /// The first chain with nodes none of which has a column (it has no votes), or
  /// num_chains(); num_chains() too for a map the votes refuse.
  std::size_t FirstChainWithoutColumns() const;
  /// Number of node values the votes of one row read.
  std::size_t cost() const { return columns_.size(); }

 private:
  /// Rows voted together, their values transposed so that each node's values lie side by side.
  static constexpr std::size_t kBlock = 64;

  void VoteRow(const double* row, double* out, double& fraction) const;
  /// The `count` rows (labels.size() codes each) at `rows` into codes[c * kBlock + b], zeros
  /// past the count.
  void Transpose(const int8_t* rows, std::size_t count, int8_t* codes) const;
  /// Votes kBlock rows whose codes (1, 0 or -1 each) are in `codes`, column after column,
  /// counting in Count, which must hold the number of columns of the longest chain.
  template <typename Count>
  void VoteBlock(const int8_t* codes, std::size_t first, std::size_t count, double* const* outs,
                 double* fractions) const;

  std::size_t width_ = 0;             ///< columns of the matrix
  std::vector<uint32_t> offsets_{0};  ///< chain i reads columns_[offsets_[i], offsets_[i + 1])
  std::vector<uint32_t> columns_;     ///< the columns of its nodes that have one, in chain order
  std::vector<uint8_t> empty_;        ///< chain i is empty
  std::size_t longest_ = 0;           ///< the most columns a chain reads
  bool invalid_ = false;              ///< some chain names a node at or beyond physical_count
};

}  // namespace libzor

// Large sums of term lists, computed by hash partitions of their keys instead of one look-up per
// term in a map too large for the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/term_map.hpp"

namespace libzor {

/// Terms that belong to one group of a sum.
struct TermRun {
  const Term* data;
  std::size_t size;
  uint32_t group;  // non-decreasing along the runs
};

/// Below this many terms in all a sum by partitions pays for nothing: callers add one by one.
inline constexpr std::size_t kMinPartitionedTerms = std::size_t{1} << 15;

/// The sum of the groups in order, as sequential additions make it: each group's terms added one by
/// one (AddTerm) into an empty map, and each such partial sum's terms then added one by one to the sum
/// of the groups before it, the first taken as it is. The same coefficients to the bit and the same
/// order (first occurrence), on any number of threads. Declines with nullopt where that sequence
/// would erase a term (a sum within the tolerance moves the last term into the gap) or would skip a
/// near-zero term of a later group: the caller then runs the sequence itself.
std::optional<TermVector> SumTermGroups(const std::vector<TermRun>& runs);

/// SumTermGroups over runs that lie in `buffer`, in increasing order of place, every other term of the
/// buffer to be discarded: the sum is left in `buffer`, from its front. False leaves `buffer` as it was.
bool SumTermGroupsInBuffer(TermVector& buffer, const std::vector<TermRun>& runs);

/// Asks for huge pages over the whole 2 MiB pages of a large fresh buffer before its first write: such
/// buffers are written once, and faulting them in 4 KiB pages costs as much as filling them.
void AdviseHugePages(const void* data, std::size_t bytes);

}  // namespace libzor

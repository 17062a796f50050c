// Sums of many terms whose keys have at most two ids over a range too wide for a dense table: each key
// is packed into one integer, so that finding the keys met more than once takes partitions of small
// integers held in the cache, never a look-up of a term's key in a map or in the list of terms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/sum_contract.hpp"
#include "core/term_map.hpp"

namespace libzor {

/// The sum of the terms at positions [0, n) (keys packed by `keys`, kNoPackedTerm where a position holds
/// none) in groups that start at `group_starts` (increasing, the first 0), as sequential additions make
/// it: each group's terms added one by one into an empty polynomial, and that partial sum's terms then
/// added one by one to the sum of the groups before it. Each key once, in order of its first term, on
/// any number of threads. Declines with nullopt where the sequence would erase a term (a sum within the
/// tolerance) or meet a near-zero term, or where a packed key and a position do not fit 64 bits together
/// (past 2^32 - 2 positions among them). The result has capacity for `room` more
/// terms, which cost address space only until written. `packed` and `coefficients` are the caller's
/// scratch: the sum marks in them the positions it drops and the sums it keeps, with no table of its own,
/// and gives the pages of a large scratch back as it writes the result (they may read as zeros once it
/// returns a result).
std::optional<TermVector> SumPackedTerms(const PackedPairKeys& keys, uint64_t* packed, double* coefficients,
                                         std::size_t n, const std::vector<std::size_t>& group_starts,
                                         std::size_t room = 0);

}  // namespace libzor

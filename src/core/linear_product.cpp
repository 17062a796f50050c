#include "core/linear_product.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/monomial.hpp"

namespace libzor {
namespace {

constexpr uint32_t kNone = kLinearConstant;
// Largest index of the keys two cells can make: one entry per pair of shared variables.
constexpr uint64_t kMaxGrid = uint64_t{1} << 26;
// Scratch vectors longer than this go back after a product; shorter ones stay with the thread, so that
// the many small products of a model's penalties allocate nothing but their terms.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

struct Scratch {
  std::vector<uint32_t> ida, idb, row_of, column_of, row_rank, column_rank, pairs, singles, owner;
  std::vector<double> ca, cb;

  void Trim() {
    for (std::vector<uint32_t>* v : {&ida, &idb, &row_of, &column_of, &row_rank, &column_rank, &pairs, &singles, &owner}) {
      if (v->capacity() > kKeptScratch) std::vector<uint32_t>().swap(*v);
    }
    for (std::vector<double>* v : {&ca, &cb}) {
      if (v->capacity() > kKeptScratch) std::vector<double>().swap(*v);
    }
  }
};

// Out of line, so that the thread-local's address (a library call away in a shared library) is taken
// once per product, not at every use of the scratch inlined into the loops.
[[gnu::noinline]] Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Variable id per term (kNone for the constant term) and coefficients, or false for a key of degree 2 or more.
bool Load(const Poly::TermMap& terms, std::vector<uint32_t>& ids, std::vector<double>& coefficients) {
  ids.clear();
  coefficients.clear();
  ids.reserve(terms.size());
  coefficients.reserve(terms.size());
  for (const auto& [key, c] : terms) {
    if (key.size() > 1) return false;
    ids.push_back(key.empty() ? kNone : key.ids()[0]);
    coefficients.push_back(c);
  }
  return true;
}

bool ProductOfLoaded(std::span<const uint32_t> ida, std::span<const double> ca, std::span<const uint32_t> idb,
                     std::span<const double> cb, const VariableAllocator& allocator, TermVector& terms,
                     Scratch& scratch);

}  // namespace

bool LinearProductTerms(const Poly::TermMap& a, const Poly::TermMap& b, const VariableAllocator& allocator,
                        Poly::TermMap& product) {
  Scratch& scratch = ThreadScratch();
  if (!Load(a, scratch.ida, scratch.ca) || !Load(b, scratch.idb, scratch.cb)) return false;
  TermVector terms;
  const bool done = ProductOfLoaded(scratch.ida, scratch.ca, scratch.idb, scratch.cb, allocator, terms, scratch);
  scratch.Trim();
  if (done) product = Poly::TermMap::FromDistinct(std::move(terms));
  return done;
}

bool LinearProductTerms(std::span<const uint32_t> ida, std::span<const double> ca, std::span<const uint32_t> idb,
                        std::span<const double> cb, const VariableAllocator& allocator, TermVector& terms) {
  Scratch& scratch = ThreadScratch();
  terms.clear();
  const bool done = ProductOfLoaded(ida, ca, idb, cb, allocator, terms, scratch);
  scratch.Trim();
  return done;
}

namespace {

// Cell (i, j) multiplies term i of a by term j of b; cells are visited row by row like the
// general product. A key of degree 2 over two different variables u, v is made by at most two
// cells, (pos_a(u), pos_b(v)) and (pos_a(v), pos_b(u)); a key of degree 1 or 0 by the constant
// terms and by the reduced squares. Each such key gets a fixed registry entry holding its current
// position in the product (kNone while absent), so a repeated key costs no hashing; keys that only
// one cell can make need no entry at all.
bool ProductOfLoaded(std::span<const uint32_t> ida, std::span<const double> ca, std::span<const uint32_t> idb,
                     std::span<const double> cb, const VariableAllocator& allocator, TermVector& terms,
                     Scratch& scratch) {
  const std::size_t rows = ida.size(), columns = idb.size();
  // Term positions are 32-bit here as in the term map.
  if (uint64_t{rows} * columns >= kNone) return false;

  // row_of[j]: the term of a with b's variable j; column_of[i]: the term of b with a's variable i.
  std::vector<uint32_t>& row_of = scratch.row_of;
  std::vector<uint32_t>& column_of = scratch.column_of;
  row_of.assign(columns, kNone);
  column_of.assign(rows, kNone);
  const bool same_ids = std::equal(ida.begin(), ida.end(), idb.begin(), idb.end());
  if (same_ids) {
    for (std::size_t i = 0; i < rows; ++i) {
      if (ida[i] != kNone) row_of[i] = column_of[i] = static_cast<uint32_t>(i);
    }
  } else {
    boost::unordered_flat_map<uint32_t, uint32_t> position;
    position.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (ida[i] != kNone) position.emplace(ida[i], static_cast<uint32_t>(i));
    }
    for (std::size_t j = 0; j < columns; ++j) {
      if (idb[j] == kNone) continue;
      auto it = position.find(idb[j]);
      if (it == position.end()) continue;
      row_of[j] = it->second;
      column_of[it->second] = static_cast<uint32_t>(j);
    }
  }
  // Ranks of the shared rows and columns index the grid of two-cell keys.
  std::vector<uint32_t>& row_rank = scratch.row_rank;
  std::vector<uint32_t>& column_rank = scratch.column_rank;
  row_rank.assign(rows, kNone);
  column_rank.assign(columns, kNone);
  uint64_t shared = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (column_of[i] != kNone) row_rank[i] = static_cast<uint32_t>(shared++);
  }
  if (shared * shared > kMaxGrid) return false;
  for (std::size_t j = 0, r = 0; j < columns; ++j) {
    if (row_of[j] != kNone) column_rank[j] = static_cast<uint32_t>(r++);
  }

  // Registry entries [0, grid): two-cell keys, by the earlier cell's column rank, then row rank (so a
  // row reads the keys it repeats in order), made only when a key needs one; then one entry per
  // variable for keys of degree 1; then the constant.
  const auto grid = static_cast<uint32_t>(shared * shared);
  const auto s = static_cast<uint32_t>(shared);
  const uint32_t constant = grid + static_cast<uint32_t>(rows + columns);
  std::vector<uint32_t>& pairs = scratch.pairs;
  bool pairs_ready = false;
  std::vector<uint32_t>& singles = scratch.singles;
  singles.assign(rows + columns + 1, kNone);
  auto registry = [&](uint32_t entry) -> uint32_t& {
    if (entry >= grid) return singles[entry - grid];
    if (!pairs_ready) {
      pairs.assign(grid, kNone);
      pairs_ready = true;
    }
    return pairs[entry];
  };
  // The product's terms in order (`terms`, empty on entry); their keys are distinct, so they become the
  // term map as they are. owner[k]: the registry entry of term k, kNone for a key no later cell touches.
  std::vector<uint32_t>& owner = scratch.owner;
  owner.clear();

  // Every cell makes a new key except the later cell of a two-cell key: exact but for the keys of
  // degree 1 and 0 merged by reduction.
  const std::size_t bound = std::min<std::size_t>(rows * columns - shared * (shared - 1) / 2, std::size_t{1} << 24);
  terms.reserve(bound);
  owner.reserve(bound);

  // In a square, a cell (i, j) with j < i over two variables is the later cell of a two-cell key
  // whose products are equal, so it never has anything left to do (below): such a row starts at
  // its diagonal, after the constant term's cell if that comes first.
  const bool square = same_ids && std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
  std::size_t constant_column = columns;
  for (std::size_t j = 0; j < columns; ++j) {
    if (idb[j] == kNone) constant_column = j;
  }

  for (std::size_t i = 0; i < rows; ++i) {
    const uint32_t u = ida[i];
    const double x = ca[i];
    const bool triangle = square && u != kNone;
    for (std::size_t j = triangle ? std::min(i, constant_column) : 0; j < columns; j = triangle && j < i ? i : j + 1) {
      double p = x * cb[j];
      if (IsWithinTolerance(p)) continue;
      const uint32_t v = idb[j];
      uint32_t entry = kNone;
      uint32_t k0 = kNone, k1 = kNone;
      if (u == kNone) {
        if (v == kNone) {
          entry = constant;
        } else {
          entry = grid + (row_of[j] != kNone ? row_of[j] : static_cast<uint32_t>(rows + j));
          k0 = v;
        }
      } else if (v == kNone) {
        entry = grid + static_cast<uint32_t>(i);
        k0 = u;
      } else if (u == v) {
        switch (SquareOf(u, allocator)) {
          case Square::kOne: entry = constant; break;
          case Square::kSelf: entry = grid + static_cast<uint32_t>(i), k0 = u; break;
          case Square::kSquare: k0 = k1 = u; break;
        }
      } else {
        k0 = std::min(u, v), k1 = std::max(u, v);
        const uint32_t r = row_of[j], c = column_of[i];
        if (r != kNone && c != kNone) {
          // The other cell (r, c) makes the same key; r != i because u != v. Unless one of the two
          // products is passed over, the later one only adds to the earlier one: the earlier cell
          // takes the sum at once and the later one has nothing left to do, except where the sum
          // falls within the tolerance and the later cell erases the term.
          const double other = ca[r] * cb[c];
          if (!IsWithinTolerance(other)) {
            const double sum = p + other;
            const bool earlier = r > i;
            if (!IsWithinTolerance(sum)) {
              if (!earlier) continue;
              p = sum;
            } else {
              entry = earlier ? column_rank[j] * s + row_rank[i] : column_rank[c] * s + row_rank[r];
            }
          }
        }
      }

      const uint32_t at = entry == kNone ? kNone : registry(entry);
      if (at == kNone) {
        if (entry != kNone) registry(entry) = static_cast<uint32_t>(terms.size());
        owner.push_back(entry);
        const uint32_t ids[2] = {k0, k1};
        const std::size_t count = k0 == kNone ? 0 : k1 == kNone ? 1 : 2;
        terms.emplace_back(Symbols(ids, count), p);
        continue;
      }
      const double sum = terms[at].second + p;
      if (!IsWithinTolerance(sum)) {
        terms[at].second = sum;
        continue;
      }
      // The erase of the general product: the last term moves into the gap.
      registry(entry) = kNone;
      if (at != terms.size() - 1) {
        terms[at] = std::move(terms.back());
        owner[at] = owner.back();
        if (owner[at] != kNone) registry(owner[at]) = at;
      }
      terms.pop_back();
      owner.pop_back();
    }
  }

  // Keys that merged leave the reservation too large; a penalty is kept for long.
  if (4 * terms.size() < 3 * terms.capacity()) terms.shrink_to_fit();
  return true;
}

}  // namespace

}  // namespace libzor

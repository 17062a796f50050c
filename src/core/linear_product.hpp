// The product of two polynomials of degree at most one, the shape of every squared constraint left-hand
// side, made cell by cell into the sink. Nearly every key of such a product is made by one cell, or by
// the two equal cells of a square: the producer names those new, so that they are appended without a
// look-up, and emits the few others (keys of one id or none, pairs whose two products cancel) for the
// sink to sum.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/monomial.hpp"
#include "core/poly.hpp"
#include "core/term_sink.hpp"

namespace libzor {

/// Pairs of a square made each by one cell and its mirror: (u, ids[j]) with x·w[j] + w[j]·x for j in
/// [first, last), a cell whose product falls within the tolerance passed over.
struct PairRun {
  uint32_t u;
  double x;
  const uint32_t* ids;
  const double* w;
  std::size_t first, last;

  template <typename F>
  [[gnu::always_inline]] void ForEach(F&& f) const {
    for (std::size_t j = first; j < last; ++j) {
      const double p = x * w[j];
      if (IsWithinTolerance(p)) continue;
      const uint32_t v = ids[j];
      f(std::min(u, v), std::max(u, v), p + w[j] * x);
    }
  }
};

/// Gives a run whole where the emitter takes runs, pair by pair elsewhere.
template <TermEmitter E>
[[gnu::always_inline]] inline void EmitPairs(E& out, const PairRun& run) {
  if constexpr (requires { out.EmitPairs(run); }) {
    out.EmitPairs(run);
  } else {
    run.ForEach([&](uint32_t a, uint32_t b, double c) { EmitNew(out, a, b, c); });
  }
}

/// Emits one group into terms kept in the order made (kInOrder), keys of at most two ids: a key given by
/// EmitNew is appended, any other is looked up among those given so (a sum within the tolerance erasing
/// its term, the last term moving into its place). Declines a key of more ids, or a second group. One at a
/// time on a thread, whose table of places it takes.
class TermAppender {
 public:
  explicit TermAppender(TermVector&& room = TermVector());
  /// Appends after the terms `onto` holds, which stay as they are (Finish gives them back with the new
  /// ones after them): the small products of many rows written one after another into one block.
  struct Onto {};
  TermAppender(TermVector&& onto, Onto);
  ~TermAppender();
  TermAppender(const TermAppender&) = delete;
  TermAppender& operator=(const TermAppender&) = delete;

  void Group(uint32_t group) { declined_ = declined_ || group != 0; }
  /// Room for `terms` more; grown by doubling where terms come before them, so that a block of many
  /// products is not copied once per product.
  void Reserve(std::size_t terms) {
    if (start_ == 0) return terms_.reserve(terms);
    if (terms_.size() + terms > terms_.capacity()) terms_.reserve(std::max(terms_.size() + terms, 2 * terms_.capacity()));
  }
  void EmitNew(uint32_t a, uint32_t b, double c) {
    const uint32_t ids[2] = {a, b};
    terms_.emplace_back(Symbols(ids, a == kNoId ? 0 : b == kNoId ? 1 : 2), c);
  }
  void Emit(uint32_t a, uint32_t b, double c);
  bool Emit(const Symbols& key, double c);
  void EmitPairs(const PairRun& run);
  /// The terms, or nullopt where it declined.
  std::optional<TermVector> Finish();

 private:
  TermVector terms_;
  std::size_t start_ = 0;  // where this product's terms begin
  boost::unordered_flat_map<uint64_t, uint32_t>& places_;  // of the keys looked up; a thread's own
  bool declined_ = false;
};

inline void TermAppender::EmitPairs(const PairRun& run) {
  run.ForEach([this](uint32_t a, uint32_t b, double c) {
    const uint32_t ids[2] = {a, b};
    terms_.emplace_back(Symbols(ids, 2), c);
  });
}

/// What `produce(emitter)` emits as one group of keys it names (keys_named), about `terms` terms, by the
/// emitter PlanSum picks; the ordered map where that one declines. Nullopt where `produce` gives up.
template <typename Produce>
std::optional<TermVector> SumNamed(std::size_t terms, TermVector&& room, Produce&& produce) {
  std::optional<TermVector> sum;
  bool gave_up = false;
  // `produce` giving up ends the sum on any backend; a backend that declines hands it on.
  const auto run = [&](auto& out) {
    if (!produce(out)) return gave_up = true;
    sum = out.Finish();
    return sum.has_value();
  };
  ServeSum(PlanSum(SumProfile{.degree = 2, .terms = terms, .keys_named = true}), [&](SumBackend backend) {
    if (backend == SumBackend::kInOrder) {
      TermAppender out(std::move(room));
      out.Reserve(terms);
      return run(out);
    }
    if (backend != SumBackend::kOrderedMap) return false;
    MapEmitter out;
    return run(out);
  });
  if (gave_up) return std::nullopt;
  return sum;
}

/// a·b for a and b given term by term in order (each term's variable, kNoId for the constant term, at
/// most one; and its coefficient), made as the general product makes it: cell (i, j) multiplies a's term i
/// by b's term j, row by row, a product within the tolerance passed over; keys by the product rule
/// (`square(i)`: how a's variable i squares). A pair of variables both factors share is made by two
/// cells: the earlier one takes the sum where neither product nor the sum falls within the tolerance (in
/// a square, the later cells are not visited at all). Every other key but those of one id or none is made
/// by one cell.
template <typename SquareRule>
class LinearProduct {
 public:
  LinearProduct(std::span<const uint32_t> ida, std::span<const double> ca, std::span<const uint32_t> idb,
                std::span<const double> cb, SquareRule square)
      : ida_(ida), ca_(ca), idb_(idb), cb_(cb), square_of_(square) {
    same_ids_ = std::ranges::equal(ida, idb);
    square_ = same_ids_ && std::ranges::equal(ca, cb);
    for (std::size_t j = 0; j < idb.size(); ++j) {
      if (idb[j] == kNoId) constant_column_ = j;
    }
    if (same_ids_) return;
    // row_of_[j]: the term of a with b's variable j; column_of_[i]: the term of b with a's variable i.
    row_of_.assign(idb.size(), kNoId);
    column_of_.assign(ida.size(), kNoId);
    const auto share = [&](std::size_t i, std::size_t j) {
      row_of_[j] = static_cast<uint32_t>(i);
      column_of_[i] = static_cast<uint32_t>(j);
    };
    if (ida.size() <= kFewTerms) {
      for (std::size_t j = 0; j < idb.size(); ++j) {
        const auto at = idb[j] == kNoId ? ida.end() : std::ranges::find(ida, idb[j]);
        if (at != ida.end()) share(at - ida.begin(), j);
      }
      return;
    }
    boost::unordered_flat_map<uint32_t, uint32_t> position;
    position.reserve(ida.size());
    for (std::size_t i = 0; i < ida.size(); ++i) {
      if (ida[i] != kNoId) position.emplace(ida[i], static_cast<uint32_t>(i));
    }
    for (std::size_t j = 0; j < idb.size(); ++j) {
      const auto it = idb[j] == kNoId ? position.end() : position.find(idb[j]);
      if (it != position.end()) share(it->second, j);
    }
  }

  /// About how many terms the product has (at most).
  std::size_t Bound() const {
    const std::size_t n = ida_.size(), m = idb_.size();
    return square_ ? n * (n + 1) / 2 : n * m;
  }

  /// In a square, keys of one id are given once, at the cell that makes them first, with the sum of all
  /// their cells: every key is then new, so that rows may be emitted apart. False (nothing settled) where
  /// such a sum would erase its key on the way, or a square reduces to the constant.
  bool Settle() {
    const std::size_t n = ida_.size(), cc = constant_column_;
    const double* w = ca_.data();
    settled_.assign(n, 0.0);
    creator_.assign(n, kNoCell);
    for (std::size_t t = 0; t < n; ++t) {
      if (t == cc) continue;
      const Square square = square_of_(t);
      if (square == Square::kOne) return false;
      const bool self = square == Square::kSelf;
      // The cells that make variable t alone, in the order the rows meet them.
      std::pair<uint64_t, double> cells[3];
      std::size_t count = 0;
      const auto with_constant = [&] {
        cells[count++] = {Place(t, cc), w[t] * w[cc]};
        cells[count++] = {Place(cc, t), w[cc] * w[t]};
        if (cc < t) std::swap(cells[count - 2], cells[count - 1]);
      };
      if (cc != kNone && cc < t) with_constant();
      if (self) cells[count++] = {Place(t, t), w[t] * w[t]};
      if (cc != kNone && cc > t) with_constant();
      for (std::size_t k = 0; k < count; ++k) {
        const double p = cells[k].second;
        if (IsWithinTolerance(p)) continue;
        if (creator_[t] == kNoCell) {
          creator_[t] = cells[k].first;
          settled_[t] = p;
        } else if (IsWithinTolerance(settled_[t] = settled_[t] + p)) {
          creator_.clear();
          return false;
        }
      }
    }
    return true;
  }

  /// The terms of rows [begin, end) into `out`.
  template <TermEmitter E>
  void Rows(std::size_t begin, std::size_t end, E& out) const {
    const std::size_t columns = idb_.size(), cc = constant_column_;
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t u = ida_[i];
      if (!square_ || u == kNoId) {
        for (std::size_t j = 0; j < columns; ++j) Cell(i, j, out);
        continue;
      }
      // In a square a cell left of the diagonal is the later cell of its pair, whose product the earlier
      // cell adds at once: only the constant's is met. Right of it, pairs come in runs up to the next
      // column set apart (the constant's, the one split).
      if (cc < i) Cell(i, cc, out);
      Cell(i, i, out);
      std::size_t j = i + 1;
      for (const std::size_t apart : {std::min(cc, split_), std::max(cc, split_)}) {
        if (apart <= i || apart >= columns) continue;
        EmitPairs(out, PairRun{u, ca_[i], idb_.data(), cb_.data(), j, apart});
        Cell(i, apart, out);
        j = apart + 1;
      }
      EmitPairs(out, PairRun{u, ca_[i], idb_.data(), cb_.data(), j, columns});
    }
  }

  /// A column of a square whose cells are emitted one by one, never in a run.
  void Split(std::size_t column) { split_ = column; }

  std::size_t rows() const { return ida_.size(); }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  static constexpr uint64_t kNoCell = UINT64_MAX;
  // Factors of at most this many terms (a model's small constraints) are matched without a table or a
  // heap: a penalty each.
  static constexpr std::size_t kFewTerms = 16;
  uint64_t Place(std::size_t row, std::size_t column) const { return uint64_t{row} * ida_.size() + column; }

  // Cell (i, j) as the general product adds it.
  template <TermEmitter E>
  void Cell(std::size_t i, std::size_t j, E& out) const {
    const uint32_t u = ida_[i], v = idb_[j];
    double p = ca_[i] * cb_[j];
    if (IsWithinTolerance(p)) return;
    if (u == kNoId || v == kNoId) return Single(u == kNoId ? v : u, i, j, p, out);
    if (u == v) {
      switch (square_of_(i)) {
        case Square::kOne: return Single(kNoId, i, j, p, out);
        case Square::kSelf: return Single(u, i, j, p, out);
        case Square::kSquare: return EmitNew(out, u, u, p);
      }
    }
    const uint32_t r = same_ids_ ? static_cast<uint32_t>(j) : row_of_[j];
    const uint32_t c = same_ids_ ? static_cast<uint32_t>(i) : column_of_[i];
    const uint32_t a = std::min(u, v), b = std::max(u, v);
    if (r != kNoId && c != kNoId) {
      // The other cell (r, c) makes the same key: the earlier one takes the sum, unless it cancels.
      const double other = ca_[r] * cb_[c];
      if (!IsWithinTolerance(other)) {
        const double sum = p + other;
        if (IsWithinTolerance(sum)) return out.Emit(a, b, p);
        if (r < i) return;
        p = sum;
      }
    }
    EmitNew(out, a, b, p);
  }

  // A cell's key of one id (kNoId: the constant): emitted to be summed, or where settled, once.
  template <TermEmitter E>
  void Single(uint32_t id, std::size_t i, std::size_t j, double p, E& out) const {
    if (creator_.empty()) return out.Emit(id, kNoId, p);
    if (id == kNoId) return EmitNew(out, kNoId, kNoId, p);  // the constant's own cell alone
    const std::size_t t = i == constant_column_ ? j : i;
    if (creator_[t] == Place(i, j)) EmitNew(out, id, kNoId, settled_[t]);
  }

  std::span<const uint32_t> ida_;
  std::span<const double> ca_;
  std::span<const uint32_t> idb_;
  std::span<const double> cb_;
  SquareRule square_of_;
  bool same_ids_ = false, square_ = false;
  std::size_t constant_column_ = kNone, split_ = kNone;
  boost::container::small_vector<uint32_t, kFewTerms> row_of_, column_of_;  // where the ids differ
  std::vector<double> settled_;   // per term of a square, where settled
  std::vector<uint64_t> creator_;  // per term: the cell that makes its key first; empty where not settled
};

/// The same over term maps, into `product` (empty) summed by the sink; false (`product` left alone) where
/// a key has two ids or more, or the product has too many cells to place.
bool LinearProductTerms(const Poly::TermMap& a, const Poly::TermMap& b, const VariableAllocator& allocator,
                        Poly::TermMap& product);

}  // namespace libzor

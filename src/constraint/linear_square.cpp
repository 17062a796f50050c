#include "constraint/linear_square.hpp"

#include <algorithm>
#include <cmath>

namespace libzor {
namespace {

constexpr uint32_t kC = LinearSquare::kConstant;
constexpr std::size_t kNone = SIZE_MAX;
constexpr uint32_t kAbsent = UINT32_MAX;
// The product of linear polynomials indexes pairs of shared variables up to this many.
constexpr uint64_t kMaxGrid = uint64_t{1} << 26;

// Walks the square's terms in the order the product and the rewrite leave them. Variables are named
// by handle: term t of d is t, replacement term q is n + q. The keys more than one product or
// expansion can make ("merged": a variable of d alone, the constant, a replacement variable alone,
// two replacement variables) have a slot each that holds their place and running sum; every other
// key is made once and goes to the sink as it comes.
template <typename Sink>
class SquareWalk {
 public:
  SquareWalk(const LinearSquare& s, Sink& sink)
      : s_(s), sink_(sink), n_(s.ids.size()), m_(s.replaced == LinearSquare::kNoTerm ? 0 : s.replacement_ids.size()) {}

  bool Run() { return Prepare() && Rows(0, n_) && Finish(); }

  // The merged keys' sums, found before any row: false where the walk must leave the square to the
  // general path.
  bool Prepare() {
    const std::size_t n = n_;
    cc_ = kNone;
    for (std::size_t t = 0; t < n; ++t) {
      if (s_.ids[t] == kC) cc_ = t;
      if (s_.types[t] == static_cast<uint8_t>(VariableType::Ising)) return false;
    }
    r_ = s_.replaced == LinearSquare::kNoTerm ? kNone : s_.replaced;
    slots_ = n + 1 + m_ + m_ * m_;
    place_.assign(slots_, kAbsent);
    value_.assign(slots_, 0.0);
    return LinearSums();
  }

  // Without a replaced variable every merged key is made once, at its final sum: rows can then be
  // walked apart, each merged key going to the sink as it comes.
  void SetDirect() { direct_ = true; }

  // The terms of rows [begin, end) of the product.
  bool Rows(std::size_t begin, std::size_t end) {
    const std::size_t n = n_;
    const double* w = s_.coefficients.data();
    const std::size_t cc = cc_;
    for (std::size_t i = begin; i < end; ++i) {
      if (i == cc) {
        for (std::size_t j = 0; j < n; ++j) {
          const double p = w[cc] * w[j];
          if (IsWithinTolerance(p)) continue;
          if (j == cc) {
            if (!Product(constant_, kNone)) return false;
          } else if (creator_[j] == Cell(cc, j)) {
            if (!Linear(j)) return false;
          }
        }
        continue;
      }
      const double x = w[i];
      if (cc != kNone && cc < i && !IsWithinTolerance(x * w[cc]) && creator_[i] == Cell(i, cc)) {
        if (!Linear(i)) return false;
      }
      const double diagonal = x * x;
      if (!IsWithinTolerance(diagonal)) {
        if (s_.types[i] == static_cast<uint8_t>(VariableType::Binary)) {
          if (creator_[i] == Cell(i, i) && !Linear(i)) return false;
        } else if (i == r_) {
          if (!ExpandSquare(diagonal)) return false;
        } else {
          sink_.Unique(2, i, i, diagonal);
        }
      }
      for (std::size_t j = i + 1; j < n; ++j) {
        if (i != r_) {
          // The pairs up to the next special column are all made once: a run for the sink.
          std::size_t stop = n;
          if (cc != kNone && cc >= j) stop = std::min(stop, cc);
          if (r_ != kNone && r_ >= j) stop = std::min(stop, r_);
          if (stop > j) {
            sink_.Pairs(i, j, stop, x, w);
            j = stop;
            if (j == n) break;
          }
        }
        if (j == cc) {
          if (!IsWithinTolerance(x * w[cc]) && creator_[i] == Cell(i, cc) && !Linear(i)) return false;
          continue;
        }
        const double p = x * w[j];
        if (IsWithinTolerance(p)) continue;
        // The later cell of the pair adds its equal product at once.
        const double c = p + w[j] * x;
        if (j == r_) {
          if (!ExpandPair(i, c)) return false;
        } else if (i == r_) {
          if (!ExpandPair(j, c)) return false;
        } else {
          sink_.Unique(2, i, j, c);
        }
      }
    }
    return true;
  }

  bool Finish() {
    for (std::size_t slot = 0; slot < slots_; ++slot) {
      if (place_[slot] != kAbsent) sink_.Settle(place_[slot], value_[slot]);
    }
    return true;
  }

 private:
  static constexpr std::size_t kConstantSlot = SIZE_MAX - 1;
  uint64_t Cell(std::size_t row, std::size_t column) const { return uint64_t{row} * n_ + column; }

  // The final sums of the keys of degree 1 and 0 in the product, and the cell that makes each first
  // (the cells that add to one: the constant's row and column, and a Binary variable's diagonal).
  bool LinearSums() {
    const std::size_t n = n_, cc = cc_;
    const double* w = s_.coefficients.data();
    linear_.assign(n, 0.0);
    creator_.assign(n, UINT64_MAX);
    for (std::size_t t = 0; t < n; ++t) {
      if (t == cc) continue;
      const bool binary = s_.types[t] == static_cast<uint8_t>(VariableType::Binary);
      struct Part {
        uint64_t cell;
        double product;
      } parts[3];
      std::size_t count = 0;
      if (cc != kNone && cc < t) {
        parts[count++] = {Cell(cc, t), w[cc] * w[t]};
        parts[count++] = {Cell(t, cc), w[t] * w[cc]};
        if (binary) parts[count++] = {Cell(t, t), w[t] * w[t]};
      } else {
        if (binary) parts[count++] = {Cell(t, t), w[t] * w[t]};
        if (cc != kNone) {
          parts[count++] = {Cell(t, cc), w[t] * w[cc]};
          parts[count++] = {Cell(cc, t), w[cc] * w[t]};
        }
      }
      for (std::size_t k = 0; k < count; ++k) {
        const double p = parts[k].product;
        if (IsWithinTolerance(p)) continue;
        if (creator_[t] == UINT64_MAX) {
          creator_[t] = parts[k].cell;
          linear_[t] = p;
          continue;
        }
        const double sum = linear_[t] + p;
        if (IsWithinTolerance(sum)) return false;  // erased by the product
        linear_[t] = sum;
      }
    }
    constant_ = cc == kNone ? 0.0 : w[cc] * w[cc];
    return true;
  }

  // The product's term of d's variable t alone, with its final sum, as the rewrite takes it.
  bool Linear(std::size_t t) {
    if (t == r_) return ExpandLinear(linear_[t]);
    return Merge(t, linear_[t]);
  }

  // The product's constant term.
  bool Product(double c, std::size_t) { return Merge(n_, c); }

  // A term of the product holding the replaced variable alone.
  bool ExpandLinear(double c) {
    for (std::size_t q = 0; q < m_; ++q) {
      const double e = c * s_.replacement_coefficients[q];
      if (IsWithinTolerance(e)) continue;
      if (!Merge(s_.replacement_ids[q] == kC ? n_ : n_ + 1 + q, e)) return false;
    }
    return true;
  }

  // A term of the product holding d's variable t and the replaced one.
  bool ExpandPair(std::size_t t, double c) {
    for (std::size_t q = 0; q < m_; ++q) {
      const double e = c * s_.replacement_coefficients[q];
      if (IsWithinTolerance(e)) continue;
      if (s_.replacement_ids[q] == kC) {
        if (!Merge(t, e)) return false;
      } else {
        sink_.Unique(2, t, n_ + q, e);
      }
    }
    return true;
  }

  // The replaced variable's square: the first factor's choice varies fastest.
  bool ExpandSquare(double c) {
    const uint32_t* ids = s_.replacement_ids.data();
    const double* rc = s_.replacement_coefficients.data();
    for (std::size_t q1 = 0; q1 < m_; ++q1) {
      for (std::size_t q0 = 0; q0 < m_; ++q0) {
        const double e = c * rc[q0] * rc[q1];
        if (IsWithinTolerance(e)) continue;
        std::size_t slot;
        if (ids[q0] == kC && ids[q1] == kC) {
          slot = n_;
        } else if (ids[q0] == kC) {
          slot = n_ + 1 + q1;
        } else if (ids[q1] == kC || q0 == q1) {
          slot = n_ + 1 + q0;  // a Binary variable's square is itself
        } else {
          slot = n_ + 1 + m_ + std::min(q0, q1) * m_ + std::max(q0, q1);
        }
        if (!Merge(slot, e)) return false;
      }
    }
    return true;
  }

  // Adds to a key of several sources: made where it first comes, summed after.
  bool Merge(std::size_t slot, double c) {
    if (direct_ || place_[slot] == kAbsent) {
      std::size_t count = 0, h0 = 0, h1 = 0;
      if (slot < n_) {
        count = 1, h0 = slot;
      } else if (slot > n_ && slot <= n_ + m_) {
        count = 1, h0 = n_ + (slot - n_ - 1);
      } else if (slot > n_ + m_) {
        const std::size_t pair = slot - n_ - 1 - m_;
        count = 2, h0 = n_ + pair / m_, h1 = n_ + pair % m_;
      }
      if (direct_) {
        sink_.Append(count, h0, h1, c);
        return true;
      }
      value_[slot] = c;
      place_[slot] = sink_.Append(count, h0, h1, c);
      return true;
    }
    const double sum = value_[slot] + c;
    if (!IsWithinTolerance(sum)) {
      value_[slot] = sum;
      return true;
    }
    // The rewrite's sum erases the term, the last term moving into its place; a later addition makes
    // it again at the end.
    const uint32_t place = place_[slot];
    place_[slot] = kAbsent;
    const uint32_t moved = sink_.Erase(place);
    if (moved != kAbsent) {
      for (std::size_t other = 0; other < slots_; ++other) {
        if (place_[other] == moved) {
          place_[other] = place;
          break;
        }
      }
    }
    return true;
  }

  const LinearSquare& s_;
  Sink& sink_;
  std::size_t n_, m_, cc_ = kNone, r_ = kNone, slots_ = 0;
  bool direct_ = false;
  std::vector<double> linear_;
  std::vector<uint64_t> creator_;
  double constant_ = 0.0;
  std::vector<uint32_t> place_;
  std::vector<double> value_;
};

// The id of a handle.
struct Handles {
  const LinearSquare& s;
  std::size_t n;
  uint32_t Id(std::size_t h) const { return h < n ? s.ids[h] : s.replacement_ids[h - n]; }
};

class TermSink {
 public:
  TermSink(const LinearSquare& s, TermVector& out) : handles_{s, s.ids.size()}, out_(out) {}
  void Unique(std::size_t count, std::size_t h0, std::size_t h1, double c) {
    const uint32_t a = handles_.Id(h0), b = handles_.Id(h1);
    const uint32_t ids[2] = {std::min(a, b), std::max(a, b)};
    out_.emplace_back(Symbols(ids, count), c);
  }
  uint32_t Append(std::size_t count, std::size_t h0, std::size_t h1, double c) {
    if (count == 2) {
      Unique(2, h0, h1, c);
    } else {
      const uint32_t id = count == 0 ? 0 : handles_.Id(h0);
      out_.emplace_back(Symbols(&id, count), c);
    }
    return static_cast<uint32_t>(out_.size() - 1);
  }
  void Settle(uint32_t place, double c) { out_[place].second = c; }
  // The pairs of row i with columns [first, last), each made once: p + p in the order the product adds.
  void Pairs(std::size_t i, std::size_t first, std::size_t last, double x, const double* w) {
    const uint32_t u = handles_.Id(i);
    const uint32_t* ids = handles_.s.ids.data();
    for (std::size_t j = first; j < last; ++j) {
      const double p = x * w[j];
      if (IsWithinTolerance(p)) continue;
      const uint32_t v = ids[j];
      const uint32_t key[2] = {std::min(u, v), std::max(u, v)};
      out_.emplace_back(Symbols(key, 2), p + w[j] * x);
    }
  }
  // Removes the term at `place`, the last one moving there; returns where the moved one was, or kAbsent.
  uint32_t Erase(uint32_t place) {
    const auto last = static_cast<uint32_t>(out_.size() - 1);
    if (place != last) out_[place] = std::move(out_.back());
    out_.pop_back();
    return place != last ? last : kAbsent;
  }

 private:
  Handles handles_;
  TermVector& out_;
};

// Hands the terms of a direct walk (no replaced variable) to a stream's sink in batches.
class BatchSink {
 public:
  BatchSink(const LinearSquare& s, StreamedTermSink& sink) : ids_(s.ids.data()), sink_(sink) {}
  void Unique(std::size_t count, std::size_t h0, std::size_t h1, double c) { Push(count, ids_[h0], ids_[h1], c); }
  uint32_t Append(std::size_t count, std::size_t h0, std::size_t h1, double c) {
    Push(count, count == 0 ? 0 : ids_[h0], count == 2 ? ids_[h1] : 0, c);
    return 0;
  }
  void Settle(uint32_t, double) {}
  uint32_t Erase(uint32_t) { return kAbsent; }
  // As TermSink::Pairs.
  void Pairs(std::size_t i, std::size_t first, std::size_t last, double x, const double* w) {
    const uint32_t u = ids_[i];
    for (std::size_t j = first; j < last; ++j) {
      const double p = x * w[j];
      if (IsWithinTolerance(p)) continue;
      const uint32_t v = ids_[j];
      if (size_ == kBatch) Flush();
      StreamedTerm& term = batch_[size_++];
      term.ids[0] = std::min(u, v);
      term.ids[1] = std::max(u, v);
      term.count = 2;
      term.coefficient = p + w[j] * x;
    }
  }
  void Flush() {
    if (size_ != 0) sink_.Take(batch_, size_);
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 512;  // stays in the core's own cache
  void Push(std::size_t count, uint32_t a, uint32_t b, double c) {
    if (size_ == kBatch) Flush();
    StreamedTerm& term = batch_[size_++];
    term.ids[0] = count == 2 ? std::min(a, b) : a;
    term.ids[1] = count == 2 ? std::max(a, b) : 0;
    term.count = static_cast<uint32_t>(count);
    term.coefficient = c;
  }

  const uint32_t* ids_;
  StreamedTermSink& sink_;
  StreamedTerm batch_[kBatch];
  std::size_t size_ = 0;
};

class ScanSink {
 public:
  ScanSink(const LinearSquare& s, LinearSquare::Scan& scan) : s_(s), n_(s.ids.size()), scan_(scan) {
    scan_.present.assign(n_, 0);
    scan_.replacement_present.assign(s.replacement_ids.size(), 0);
  }
  void Unique(std::size_t count, std::size_t h0, std::size_t h1, double c) {
    scan_.finite &= std::isfinite(c);
    Mark(count, h0, h1);
  }
  uint32_t Append(std::size_t count, std::size_t h0, std::size_t h1, double) {
    pending_.push_back({count, h0, h1});
    return static_cast<uint32_t>(pending_.size() - 1);
  }
  void Settle(uint32_t place, double c) {
    scan_.finite &= std::isfinite(c);
    const Pending& p = pending_[place];
    Mark(p.count, p.h0, p.h1);
  }
  // Only the merged terms are kept here, each in a place of its own: nothing moves.
  uint32_t Erase(uint32_t) { return kAbsent; }
  // As TermSink::Pairs, recording what the terms hold.
  void Pairs(std::size_t i, std::size_t first, std::size_t last, double x, const double* w) {
    uint8_t* present = scan_.present.data();
    const uint8_t* types = s_.types.data();
    bool finite = true;
    uint32_t kinds = 0;
    for (std::size_t j = first; j < last; ++j) {
      const double p = x * w[j];
      if (IsWithinTolerance(p)) continue;
      finite &= std::isfinite(p + w[j] * x);
      present[j] = 1;
      kinds |= 1u << types[j];
    }
    if (kinds == 0) return;
    scan_.finite &= finite;
    scan_.constant = false;
    present[i] = 1;
    kinds |= 1u << types[i];
    for (std::size_t type = 0; type < scan_.degrees.size(); ++type) {
      if (kinds >> type & 1) scan_.degrees[type] = std::max(scan_.degrees[type], 2);
    }
  }

 private:
  struct Pending {
    std::size_t count, h0, h1;
  };
  uint8_t Type(std::size_t h) const {
    return h < n_ ? s_.types[h] : static_cast<uint8_t>(VariableType::Binary);
  }
  void Mark(std::size_t count, std::size_t h0, std::size_t h1) {
    if (count == 0) return;
    scan_.constant = false;
    auto& degrees = scan_.degrees;
    const int32_t d = static_cast<int32_t>(count);
    degrees[Type(h0)] = std::max(degrees[Type(h0)], d);
    (h0 < n_ ? scan_.present[h0] : scan_.replacement_present[h0 - n_]) = 1;
    if (count == 2) {
      degrees[Type(h1)] = std::max(degrees[Type(h1)], d);
      (h1 < n_ ? scan_.present[h1] : scan_.replacement_present[h1 - n_]) = 1;
    }
  }

  const LinearSquare& s_;
  std::size_t n_;
  LinearSquare::Scan& scan_;
  std::vector<Pending> pending_;
};

}  // namespace

std::size_t LinearSquare::EstimatedTerms() const {
  const std::size_t n = ids.size();
  const std::size_t m = replaced == kNoTerm ? 0 : replacement_ids.size();
  return n * (n + 1) / 2 + n * m + m * (m + 1) / 2;
}

bool LinearSquare::Terms(TermVector& out) const {
  out.clear();
  out.reserve(EstimatedTerms());
  TermSink sink(*this, out);
  if (SquareWalk<TermSink>(*this, sink).Run()) return true;
  out.clear();  // the room stays for the caller's general path
  return false;
}

bool LinearSquare::Inspect(Scan& scan) const {
  scan = Scan{};
  ScanSink sink(*this, scan);
  return SquareWalk<ScanSink>(*this, sink).Run();
}

LinearSquareStream::LinearSquareStream(const LinearSquare& square) : square_(square) {
  if (square.replaced != LinearSquare::kNoTerm) return;
  // The walk's own checks, once: every chunk's walk then repeats them to the same end.
  struct NoSink {
    void Unique(std::size_t, std::size_t, std::size_t, double) {}
    uint32_t Append(std::size_t, std::size_t, std::size_t, double) { return 0; }
    void Settle(uint32_t, double) {}
    uint32_t Erase(uint32_t) { return kAbsent; }
    void Pairs(std::size_t, std::size_t, std::size_t, double, const double*) {}
  } none;
  if (!SquareWalk<NoSink>(square, none).Prepare()) return;
  for (uint32_t id : square.ids) {
    if (id != kC) bound_ = std::max<uint64_t>(bound_, uint64_t{id} + 1);
  }
  ready_ = true;
}

std::size_t LinearSquareStream::RowTerms(std::size_t row) const { return square_.ids.size() - row + 1; }

void LinearSquareStream::Emit(std::size_t begin, std::size_t end, StreamedTermSink& sink) const {
  BatchSink batch(square_, sink);
  SquareWalk<BatchSink> walk(square_, batch);
  walk.SetDirect();
  walk.Prepare();
  walk.Rows(begin, end);
  batch.Flush();
}

std::optional<LinearSquare> SquareOfPlan(const Constraint& constraint, const PenaltyPlan& plan) {
  using Form = PenaltyPlan::Form;
  if (plan.form != Form::kSlack && plan.form != Form::kSquare) return std::nullopt;
  const Poly& l = constraint.conditional().left;
  if (!l.allocator()) return std::nullopt;
  const VariableTable& records = l.allocator()->variables;
  LinearSquare s;
  s.ids.reserve(l.size() + 1);
  s.coefficients.reserve(l.size() + 1);
  s.types.reserve(l.size() + 1);
  std::size_t constant = kNone;
  for (const auto& [key, c] : l.terms()) {
    if (key.size() > 1) return std::nullopt;
    if (key.empty()) {
      constant = s.ids.size();
      s.ids.push_back(kC);
      s.types.push_back(static_cast<uint8_t>(VariableType::Binary));
    } else {
      if (records[key.ids()[0]].type != VariableType::Binary) return std::nullopt;
      s.ids.push_back(key.ids()[0]);
      s.types.push_back(static_cast<uint8_t>(VariableType::Binary));
    }
    s.coefficients.push_back(c);
  }
  if (plan.form == Form::kSlack) {
    // l - s: the slack is a new key, appended.
    const VariableType type = records[plan.slack].type;
    if (type != VariableType::Integer && type != VariableType::Real) return std::nullopt;
    s.ids.push_back(plan.slack);
    s.coefficients.push_back(-1.0);
    s.types.push_back(static_cast<uint8_t>(type));
  } else {
    // l - a: the constant added to l's, a sum within the tolerance erasing it (the last term moving
    // into its place).
    const double x = -plan.a;
    if (!IsWithinTolerance(x)) {
      if (constant == kNone) {
        s.ids.push_back(kC);
        s.coefficients.push_back(x);
        s.types.push_back(static_cast<uint8_t>(VariableType::Binary));
      } else {
        const double sum = s.coefficients[constant] + x;
        if (IsWithinTolerance(sum)) {
          s.ids[constant] = s.ids.back();
          s.coefficients[constant] = s.coefficients.back();
          s.types[constant] = s.types.back();
          s.ids.pop_back();
          s.coefficients.pop_back();
          s.types.pop_back();
        } else {
          s.coefficients[constant] = sum;
        }
      }
    }
  }
  // Squared as the product of linear polynomials squares it: two terms at least, one variable at least,
  // within its table of pairs.
  std::size_t variables = 0;
  for (uint32_t id : s.ids) variables += id != kC;
  if (s.ids.size() < 2 || variables == 0 || uint64_t{variables} * variables > kMaxGrid) return std::nullopt;
  return s;
}

}  // namespace libzor

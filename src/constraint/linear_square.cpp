#include "constraint/linear_square.hpp"

#include <algorithm>
#include <cmath>

#include "core/dense_accumulator.hpp"
#include "core/linear_product.hpp"

namespace libzor {
namespace {

constexpr uint32_t kC = LinearSquare::kConstant;
static_assert(kC == kNoId);
constexpr std::size_t kNone = SIZE_MAX;
// The product of linear polynomials indexes pairs of shared variables up to this many.
constexpr uint64_t kMaxGrid = uint64_t{1} << 26;

// How the square of d's variable t reduces.
struct SquareRule {
  const uint8_t* types;
  Square operator()(std::size_t t) const { return static_cast<Square>(KeptPower(VariableType(types[t]), 2)); }
};

// Handles name the square's variables by place: term t of d is t, replacement term q is n + q.
std::vector<uint32_t> HandlesOf(const LinearSquare& s) {
  std::vector<uint32_t> handles(s.ids.size());
  for (std::size_t t = 0; t < handles.size(); ++t) handles[t] = s.ids[t] == kC ? kNoId : static_cast<uint32_t>(t);
  return handles;
}

// The product's terms, over handles and each key once, with the replaced variable's rewritten into its
// replacement (the first factor's choice varying fastest) and the rest as they are; handles named by
// `names` (nullptr: the handles themselves). Keys of one id or none meet the rewrite's own: summed.
template <TermEmitter E>
class Rewrite {
 public:
  Rewrite(const LinearSquare& s, const uint32_t* names, E& out)
      : s_(s), n_(s.ids.size()), r_(static_cast<uint32_t>(s.replaced)), names_(names), out_(out) {}

  void Group(uint32_t group) { out_.Group(group); }
  void EmitNew(uint32_t a, uint32_t b, double c) { Put(a, b, c); }
  void Emit(uint32_t a, uint32_t b, double c) { Put(a, b, c); }
  bool Emit(const Symbols&, double) { return false; }  // a product's keys hold two ids at most

 private:
  uint32_t Name(uint32_t h) const { return h == kNoId || names_ == nullptr ? h : names_[h]; }
  // Replacement term q's handle, kNoId for its constant.
  uint32_t Of(std::size_t q) const {
    return s_.replacement_ids[q] == kC ? kNoId : static_cast<uint32_t>(n_ + q);
  }
  void Pair(uint32_t a, uint32_t b, double c, bool fresh) {
    if (a == kNoId || b == kNoId) return out_.Emit(Name(a == kNoId ? b : a), kNoId, c);
    const uint32_t x = Name(a), y = Name(b);
    if (fresh) return libzor::EmitNew(out_, std::min(x, y), std::max(x, y), c);
    if (x == y) return out_.Emit(x, kNoId, c);  // a Binary variable's square is itself
    out_.Emit(std::min(x, y), std::max(x, y), c);
  }
  void Put(uint32_t a, uint32_t b, double c) {
    const double* rc = s_.replacement_coefficients.data();
    const std::size_t m = s_.replacement_ids.size();
    if (a != r_ && b != r_) return b == kNoId ? out_.Emit(Name(a), kNoId, c) : Pair(a, b, c, true);
    if (b == kNoId) {
      for (std::size_t q = 0; q < m; ++q) {
        const double e = c * rc[q];
        if (!IsWithinTolerance(e)) Pair(Of(q), kNoId, e, false);
      }
    } else if (a == b) {
      for (std::size_t q1 = 0; q1 < m; ++q1) {
        for (std::size_t q0 = 0; q0 < m; ++q0) {
          const double e = c * rc[q0] * rc[q1];
          if (!IsWithinTolerance(e)) Pair(Of(q0), Of(q1), e, false);
        }
      }
    } else {
      const uint32_t t = a == r_ ? b : a;
      for (std::size_t q = 0; q < m; ++q) {
        const double e = c * rc[q];
        if (!IsWithinTolerance(e)) Pair(t, Of(q), e, Of(q) != kNoId);
      }
    }
  }

  const LinearSquare& s_;
  std::size_t n_;
  uint32_t r_;
  const uint32_t* names_;
  E& out_;
};

// The square's terms into `out` over `ids` (its own ids, or its handles); with a variable replaced, over
// handles named by `names` as Rewrite names them.
template <TermEmitter E>
bool EmitSquare(const LinearSquare& s, std::span<const uint32_t> ids, const uint32_t* names, E& out) {
  LinearProduct walk(ids, s.coefficients, ids, s.coefficients, SquareRule{s.types.data()});
  out.Group(0);
  if (s.replaced == LinearSquare::kNoTerm) {
    walk.Rows(0, walk.rows(), out);
    return true;
  }
  if (!walk.Settle()) return false;
  Rewrite<E> rewrite(s, names, out);
  walk.Rows(0, walk.rows(), rewrite);
  return true;
}

// Records what the terms hold, over handles: keys made once as they come, the others once summed.
class ScanEmitter {
 public:
  ScanEmitter(const LinearSquare& s, LinearSquare::Scan& scan) : n_(s.ids.size()), types_(s.types.data()), scan_(scan) {
    scan_.present.assign(n_, 0);
    scan_.replacement_present.assign(s.replacement_ids.size(), 0);
  }
  void Group(uint32_t group) { summed_.Group(group); }
  void EmitNew(uint32_t a, uint32_t b, double c) {
    finite_ &= std::isfinite(c);
    Mark(a, b);
  }
  void Emit(uint32_t a, uint32_t b, double c) { summed_.Emit(a, b, c); }
  bool Emit(const Symbols& key, double c) { return summed_.Emit(key, c); }
  void Finish() {
    const TermVector summed = *summed_.Finish();
    for (const Term& term : summed) {
      const auto& ids = term.first.ids();
      EmitNew(ids.size() > 0 ? ids[0] : kNoId, ids.size() > 1 ? ids[1] : kNoId, term.second);
    }
    scan_.finite = finite_;
    scan_.constant = kinds_[0] == 0;
    for (std::size_t type = 0; type < scan_.degrees.size(); ++type) {
      scan_.degrees[type] = kinds_[1] >> type & 1 ? 2 : kinds_[0] >> type & 1 ? 1 : 0;
    }
  }

 private:
  uint32_t Kind(uint32_t h) {
    (h < n_ ? scan_.present[h] : scan_.replacement_present[h - n_]) = 1;
    return 1u << (h < n_ ? types_[h] : static_cast<uint8_t>(VariableType::Binary));
  }
  void Mark(uint32_t a, uint32_t b) {
    if (a == kNoId) return;
    const uint32_t kinds = Kind(a) | (b == kNoId ? 0 : Kind(b));
    kinds_[0] |= kinds;
    if (b != kNoId) kinds_[1] |= kinds;
  }

  std::size_t n_;
  const uint8_t* types_;
  LinearSquare::Scan& scan_;
  TermAppender summed_;
  bool finite_ = true;
  uint32_t kinds_[2] = {0, 0};  // kinds met in a term, and in a term of two
};

// Hands the terms of a settled square to a stream's sink in batches.
class BatchEmitter {
 public:
  explicit BatchEmitter(StreamedTermSink& sink) : sink_(sink) {}
  void Group(uint32_t) {}
  void EmitNew(uint32_t a, uint32_t b, double c) { Emit(a, b, c); }
  void Emit(uint32_t a, uint32_t b, double c) {
    if (size_ == kBatch) Flush();
    batch_[size_++] = StreamedTerm{{a == kNoId ? 0 : a, b == kNoId ? 0 : b}, a == kNoId ? 0u : b == kNoId ? 1u : 2u, c};
  }
  bool Emit(const Symbols&, double) { return false; }
  void Flush() {
    if (size_ != 0) sink_.Take(batch_, size_);
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 512;  // stays in the core's own cache
  StreamedTermSink& sink_;
  StreamedTerm batch_[kBatch];
  std::size_t size_ = 0;
};

}  // namespace

std::size_t LinearSquare::EstimatedTerms() const {
  const std::size_t n = ids.size();
  const std::size_t m = replaced == kNoTerm ? 0 : replacement_ids.size();
  return n * (n + 1) / 2 + n * m + m * (m + 1) / 2;
}

template <TermEmitter E>
bool LinearSquare::Emit(E& out) const {
  if (replaced == kNoTerm) return EmitSquare(*this, ids, nullptr, out);
  std::vector<uint32_t> names = ids;
  names.insert(names.end(), replacement_ids.begin(), replacement_ids.end());
  return EmitSquare(*this, HandlesOf(*this), names.data(), out);
}

template bool LinearSquare::Emit(MapEmitter&) const;
template bool LinearSquare::Emit(PackedEmitter&) const;
template bool LinearSquare::Emit(DenseAdder&) const;
template bool LinearSquare::Emit(TermAppender&) const;

bool LinearSquare::Terms(TermVector& out) const {
  std::optional<TermVector> terms = SumNamed(EstimatedTerms(), std::move(out), [&](auto& e) { return Emit(e); });
  out = terms ? std::move(*terms) : TermVector();
  return terms.has_value();
}

bool LinearSquare::Inspect(Scan& scan) const {
  scan = Scan{};
  ScanEmitter out(*this, scan);
  if (!EmitSquare(*this, HandlesOf(*this), nullptr, out)) return false;
  out.Finish();
  return true;
}

LinearSquareStream::LinearSquareStream(const LinearSquare& square) : square_(square) {
  if (square.replaced != LinearSquare::kNoTerm) return;
  // The walk's own checks, once: every chunk's walk then repeats them to the same end.
  if (!LinearProduct(square.ids, square.coefficients, square.ids, square.coefficients, SquareRule{square.types.data()})
           .Settle()) {
    return;
  }
  for (uint32_t id : square.ids) {
    if (id != kC) bound_ = std::max<uint64_t>(bound_, uint64_t{id} + 1);
  }
  ready_ = true;
}

std::size_t LinearSquareStream::RowTerms(std::size_t row) const { return square_.ids.size() - row + 1; }

void LinearSquareStream::Emit(std::size_t begin, std::size_t end, StreamedTermSink& sink) const {
  LinearProduct walk(square_.ids, square_.coefficients, square_.ids, square_.coefficients,
                     SquareRule{square_.types.data()});
  walk.Settle();
  BatchEmitter batch(sink);
  walk.Rows(begin, end, batch);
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

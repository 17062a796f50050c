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

// The product's terms, each key once, the replaced variable's (named `r` in them) rewritten into its
// replacement (term q named of[q], kNoId for its constant; the first factor's choice varying fastest) and
// the rest as they are. Keys of one id or none meet the rewrite's own: summed.
template <TermEmitter E>
class Rewrite {
 public:
  Rewrite(const LinearSquare& s, uint32_t r, std::vector<uint32_t>&& of, E& out)
      : rc_(s.replacement_coefficients.data()), r_(r), of_(std::move(of)), out_(out) {}

  void Group(uint32_t group) { out_.Group(group); }
  [[gnu::always_inline]] void EmitNew(uint32_t a, uint32_t b, double c) {
    // Most terms: a pair without the replaced variable, made once.
    if (a != r_ && b != r_ && b != kNoId) [[likely]] return libzor::EmitNew(out_, a, b, c);
    Put(a, b, c);
  }
  void Emit(uint32_t a, uint32_t b, double c) { Put(a, b, c); }
  bool Emit(const Symbols&, double) { return false; }  // a product's keys hold two ids at most
  // The replaced variable's column is split from the runs: a run holds it only in its own row.
  void EmitPairs(const PairRun& run) {
    if (run.u != r_) return libzor::EmitPairs(out_, run);
    run.ForEach([this](uint32_t a, uint32_t b, double c) { Put(a, b, c); });
  }

 private:
  void Pair(uint32_t a, uint32_t b, double c, bool fresh) {
    if (a == kNoId || b == kNoId) return out_.Emit(a == kNoId ? b : a, kNoId, c);
    if (fresh) return libzor::EmitNew(out_, std::min(a, b), std::max(a, b), c);
    if (a == b) return out_.Emit(a, kNoId, c);  // a Binary variable's square is itself
    out_.Emit(std::min(a, b), std::max(a, b), c);
  }
  [[gnu::cold, gnu::noinline]] void Put(uint32_t a, uint32_t b, double c) {
    const std::size_t m = of_.size();
    if (a != r_ && b != r_) return Pair(a, b, c, b != kNoId);
    if (b == kNoId) {
      for (std::size_t q = 0; q < m; ++q) {
        const double e = c * rc_[q];
        if (!IsWithinTolerance(e)) Pair(of_[q], kNoId, e, false);
      }
    } else if (a == b) {
      for (std::size_t q1 = 0; q1 < m; ++q1) {
        for (std::size_t q0 = 0; q0 < m; ++q0) {
          const double e = c * rc_[q0] * rc_[q1];
          if (!IsWithinTolerance(e)) Pair(of_[q0], of_[q1], e, false);
        }
      }
    } else {
      const uint32_t t = a == r_ ? b : a;
      for (std::size_t q = 0; q < m; ++q) {
        const double e = c * rc_[q];
        if (!IsWithinTolerance(e)) Pair(t, of_[q], e, of_[q] != kNoId);
      }
    }
  }

  const double* rc_;
  uint32_t r_;
  std::vector<uint32_t> of_;
  E& out_;
};

// The square's terms into `out`, over its handles or its own ids.
template <TermEmitter E>
bool EmitSquare(const LinearSquare& s, bool handles, E& out) {
  const std::size_t n = s.ids.size(), m = s.replacement_ids.size();
  std::vector<uint32_t> ids = handles ? HandlesOf(s) : s.ids;
  std::vector<uint32_t> of(m);
  uint32_t r = kNoId;
  if (s.replaced != LinearSquare::kNoTerm) {
    for (std::size_t q = 0; q < m; ++q) {
      of[q] = s.replacement_ids[q] == kC ? kNoId : handles ? static_cast<uint32_t>(n + q) : s.replacement_ids[q];
    }
    // The replaced variable's own id may be another's too (ids no term keeps can share one): it is named
    // by one that no other variable has.
    if (!handles) {
      std::vector<uint32_t> taken(ids);
      taken.insert(taken.end(), of.begin(), of.end());
      std::sort(taken.begin(), taken.end());
      ids[s.replaced] = 0;
      for (const uint32_t id : taken) ids[s.replaced] += id == ids[s.replaced];
    }
    r = ids[s.replaced];
  }
  LinearProduct walk(ids, s.coefficients, ids, s.coefficients, SquareRule{s.types.data()});
  out.Group(0);
  if (s.replaced == LinearSquare::kNoTerm) {
    walk.Rows(0, walk.rows(), out);
    return true;
  }
  if (!walk.Settle()) return false;
  walk.Split(s.replaced);
  Rewrite<E> rewrite(s, r, std::move(of), out);
  walk.Rows(0, walk.rows(), rewrite);
  return true;
}

// Records what the terms hold, over handles: keys made once as they come, the others once summed.
class ScanEmitter {
 public:
  ScanEmitter(const LinearSquare& s, LinearSquare::Scan& scan)
      : s_(s), scan_(scan), alone_(s.ids.size() + s.replacement_ids.size()), paired_(alone_.size()) {}
  void Group(uint32_t group) { summed_.Group(group); }
  [[gnu::always_inline]] void EmitNew(uint32_t a, uint32_t b, double c) {
    finite_ &= std::isfinite(c);
    if (a == kNoId) return;
    if (b == kNoId) {
      alone_[a] = 1;
    } else {
      paired_[a] = 1;
      paired_[b] = 1;
    }
  }
  void Emit(uint32_t a, uint32_t b, double c) { summed_.Emit(a, b, c); }
  bool Emit(const Symbols& key, double c) { return summed_.Emit(key, c); }
  void EmitPairs(const PairRun& run) {
    // Every pair holds u: only the other variable is marked at each.
    bool finite = true, any = false;
    uint16_t* paired = paired_.data();
    run.ForEach([&](uint32_t a, uint32_t b, double c) {
      finite &= std::isfinite(c);
      any = true;
      paired[a + b - run.u] = 1;
    });
    if (any) paired[run.u] = 1;
    finite_ = finite_ && finite;
  }
  void Finish() {
    const TermVector summed = *summed_.Finish();
    for (const Term& term : summed) {
      const auto& ids = term.first.ids();
      EmitNew(ids.size() > 0 ? ids[0] : kNoId, ids.size() > 1 ? ids[1] : kNoId, term.second);
    }
    const std::size_t n = s_.ids.size();
    scan_.present.assign(n, 0);
    scan_.replacement_present.assign(s_.replacement_ids.size(), 0);
    uint32_t kinds[2] = {0, 0};  // met in a term, and in a term of two
    for (std::size_t h = 0; h < alone_.size(); ++h) {
      if (alone_[h] == 0 && paired_[h] == 0) continue;
      (h < n ? scan_.present[h] : scan_.replacement_present[h - n]) = 1;
      const uint32_t kind = 1u << (h < n ? s_.types[h] : static_cast<uint8_t>(VariableType::Binary));
      kinds[0] |= kind;
      if (paired_[h]) kinds[1] |= kind;
    }
    scan_.finite = finite_;
    scan_.constant = kinds[0] == 0;
    for (std::size_t type = 0; type < scan_.degrees.size(); ++type) {
      scan_.degrees[type] = kinds[1] >> type & 1 ? 2 : kinds[0] >> type & 1 ? 1 : 0;
    }
  }

 private:
  const LinearSquare& s_;
  LinearSquare::Scan& scan_;
  std::vector<uint16_t> alone_, paired_;  // per handle: in a term of one, of two (not a character type,
                                         // so that storing one leaves the rest in registers)
  TermAppender summed_;
  bool finite_ = true;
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
  return EmitSquare(*this, false, out);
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
  if (!EmitSquare(*this, true, out)) return false;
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
      if (records.type(key.ids()[0]) != VariableType::Binary) return std::nullopt;
      s.ids.push_back(key.ids()[0]);
      s.types.push_back(static_cast<uint8_t>(VariableType::Binary));
    }
    s.coefficients.push_back(c);
  }
  if (plan.form == Form::kSlack) {
    // l - s: the slack is a new key, appended.
    const VariableType type = records.type(plan.slack);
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

// Constraint hints of the Vector Annealing request: constraints of a few
// recognised shapes are also sent as hints that the service handles itself
// (a fixed variable only as a hint, without its penalty).
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/vector_annealing/nec_va2_client.hpp"
#include "constraint/penalty_fill.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {
namespace {

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

bool Near(double d, double e) { return d <= e + 1e-10 && d + 1e-10 >= e; }

bool Integral(double d) {
  const double f = std::floor(d);
  return d <= f + 1e-10 || d + 1e-10 >= f + 1.0;
}

// Half away from zero, then truncated to 32 bits (huge values are clamped first).
int32_t Round32(double d) {
  const double clamped = std::fmax(std::fmin(d, 4.0e18), -4.0e18);
  return static_cast<int32_t>(static_cast<int64_t>(std::llround(clamped)));
}

std::string Id(uint32_t id) { return fmt::format("{}", id); }

/// The terms of a left side sorted by their number of variables.
struct TermShape {
  std::vector<std::pair<const std::vector<uint32_t>*, double>> pairs;  ///< two-variable terms
  std::vector<std::pair<uint32_t, double>> singles;                     ///< one-variable terms
  double constant = 0.0;                                                ///< the constant terms
  bool other = false;  ///< a term of more variables, or a variable that is not Binary
};

// Ids of a term, copied out of the small-buffer form once per constraint.
struct ShapeReader {
  std::vector<std::vector<uint32_t>> storage;

  TermShape Read(const Poly& left) {
    TermShape shape;
    const VariableAllocator* allocator = left.allocator().get();
    storage.clear();
    storage.reserve(left.size());
    for (const auto& [key, c] : left.terms()) {
      const auto& ids = key.ids();
      for (const uint32_t id : ids) {
        if (allocator == nullptr || allocator->variables.type(id) != VariableType::Binary) shape.other = true;
      }
      if (ids.empty()) {
        shape.constant += c;
      } else if (ids.size() == 1) {
        shape.singles.emplace_back(ids[0], c);
      } else if (ids.size() == 2) {
        storage.emplace_back(ids.begin(), ids.end());
        shape.pairs.emplace_back(&storage.back(), c);
      } else {
        shape.other = true;
      }
    }
    return shape;
  }
};

struct Fixed {
  uint32_t id;
  int value;
};

// x = v, written as x + c = v + c: one term of one Binary variable (coefficient 1) and at
// most one constant term.
std::optional<Fixed> DetectFixedVariable(const Conditional& conditional) {
  if (conditional.op != ConditionalOperator::EQ) return std::nullopt;
  const Poly& left = conditional.left;
  if (left.size() != 1 && left.size() != 2) return std::nullopt;
  auto it = left.terms().begin();
  const auto* a = &*it;
  const std::pair<Symbols, double>* b = nullptr;
  if (left.size() == 2) b = &*(++it);
  if (a->first.size() == 0) std::swap(a, b);
  if (a == nullptr || a->first.size() != 1) return std::nullopt;
  if (b != nullptr && b->first.size() != 0) return std::nullopt;
  if (!Near(a->second, 1.0)) return std::nullopt;
  const uint32_t x = a->first.ids()[0];
  const VariableAllocator* allocator = left.allocator().get();
  if (allocator == nullptr || allocator->variables.type(x) != VariableType::Binary) return std::nullopt;
  const double d = conditional.right - (b != nullptr ? b->second : 0.0);
  if (Near(d, 1.0)) return Fixed{x, 1};
  if (Near(d, 0.0)) return Fixed{x, 0};
  return std::nullopt;
}

// q·(1 − x)(1 − y) = 0.
std::optional<std::array<uint32_t, 2>> DetectOrPair(const Conditional& conditional, const TermShape& shape,
                                                    std::size_t terms) {
  if (conditional.op != ConditionalOperator::EQ || shape.other) return std::nullopt;
  if (terms != 3 && terms != 4) return std::nullopt;
  if (shape.pairs.size() != 1 || shape.singles.size() != 2) return std::nullopt;
  const double a = shape.constant - conditional.right;
  const auto& [ids, q] = shape.pairs[0];
  const uint32_t x = (*ids)[0], y = (*ids)[1];
  const auto& [v1, l1] = shape.singles[0];
  const auto& [v2, l2] = shape.singles[1];
  if (!Near(q, a) || !Near(-l1, a) || !Near(-l2, a)) return std::nullopt;
  if (!((v1 == x && v2 == y) || (v1 == y && v2 == x))) return std::nullopt;
  return std::array<uint32_t, 2>{x, y};
}

// x·y = 0.
std::optional<std::array<uint32_t, 2>> DetectAndPair(const Conditional& conditional, const TermShape& shape,
                                                     std::size_t terms) {
  if (conditional.op != ConditionalOperator::EQ || shape.other) return std::nullopt;
  if (terms != 1 && terms != 2) return std::nullopt;
  if (shape.pairs.size() != 1 || !shape.singles.empty()) return std::nullopt;
  if (!Near(shape.constant - conditional.right, 0.0)) return std::nullopt;
  const auto& ids = *shape.pairs[0].first;
  return std::array<uint32_t, 2>{ids[0], ids[1]};
}

// q·(x·y − z) = 0.
std::optional<std::array<uint32_t, 3>> DetectProductDefinition(const Conditional& conditional,
                                                               const TermShape& shape, std::size_t terms) {
  if (conditional.op != ConditionalOperator::EQ || shape.other) return std::nullopt;
  if (terms != 2 && terms != 3) return std::nullopt;
  if (shape.pairs.size() != 1 || shape.singles.size() != 1) return std::nullopt;
  if (!Near(shape.constant - conditional.right, 0.0)) return std::nullopt;
  const auto& [ids, q] = shape.pairs[0];
  const auto& [z, l] = shape.singles[0];
  if (!Near(l, -q)) return std::nullopt;
  return std::array<uint32_t, 3>{z, (*ids)[0], (*ids)[1]};
}

/// The hint members of one request, each added to the root when its first entry is written.
/// Every variable a member names is added to `variables` (when given) as it is written.
class HintMembers {
 public:
  HintMembers(yyjson::mutable_object_base& root, RequestVariables* variables) : root_(root), variables_(variables) {}

  void Fixed(uint32_t id, int value) {
    if (!fixed_) fixed_ = root_.insert_object("fixed");
    fixed_->insert_int(Id(id), value);
    if (variables_) variables_->Fix(id, value);
  }
  void PushIds(yyjson::mutable_array_base array, const std::vector<uint32_t>& ids) {
    for (const uint32_t id : ids) {
      array.push_back_string(Id(id));
      if (variables_) variables_->Add(id);
    }
  }
  /// The array of `key`, created on first use.
  yyjson::mutable_array_base Member(std::size_t slot, const char* key) {
    if (!arrays_[slot]) arrays_[slot] = root_.insert_array(key);
    return *arrays_[slot];
  }

 private:
  yyjson::mutable_object_base& root_;
  RequestVariables* variables_;
  std::optional<yyjson::mutable_object_base> fixed_;
  std::array<std::optional<yyjson::mutable_array_base>, 6> arrays_;
};

enum Slot : std::size_t { kOnehot, kOrone, kAndzero, kMaxone, kMinmaxone, kSupplement };

// The hint writers after "fixed", in the order they are offered a constraint; true when one
// accepted it.
bool WriteHint(const Constraint& constraint, const NECVA2Client& client, HintMembers& members, ShapeReader& reader) {
  const Conditional& conditional = constraint.conditional();
  const BinarySumForm& form = constraint.BinarySumForm();
  const std::size_t n = form.ids.size();
  const double right = conditional.right - form.constant;
  const ConditionalOperator op = conditional.op;
  std::optional<TermShape> shape;
  const auto terms = [&]() -> const TermShape& {
    if (!shape) shape = reader.Read(conditional.left);
    return *shape;
  };
  const std::size_t size = conditional.left.size();

  if (client.set_onehot.Get() && form.valid && op == ConditionalOperator::EQ && Near(right, 1.0)) {
    members.PushIds(members.Member(kOnehot, "onehot").push_back_array(), form.ids);
    return true;
  }
  if (client.set_orone.Get()) {
    if (form.valid && op == ConditionalOperator::GE && Near(right, 1.0)) {
      members.PushIds(members.Member(kOrone, "orone").push_back_array(), form.ids);
      return true;
    }
    if (const auto pair = DetectOrPair(conditional, terms(), size)) {
      members.PushIds(members.Member(kOrone, "orone").push_back_array(), {(*pair)[0], (*pair)[1]});
      return true;
    }
  }
  const bool at_most = form.valid && op == ConditionalOperator::LE && Integral(right) && Round32(right) >= 0;
  const int32_t b = at_most ? Round32(right) : 0;
  if (client.set_andzero.Get()) {
    if (at_most && n == static_cast<std::size_t>(b) + 1) {
      members.PushIds(members.Member(kAndzero, "andzero").push_back_array(), form.ids);
      return true;
    }
    if (const auto pair = DetectAndPair(conditional, terms(), size)) {
      members.PushIds(members.Member(kAndzero, "andzero").push_back_array(), {(*pair)[0], (*pair)[1]});
      return true;
    }
  }
  if (client.set_maxone.Get() && at_most && n >= static_cast<std::size_t>(b)) {
    auto entry = members.Member(kMaxone, "maxone").push_back_array();
    entry.push_back_uint(static_cast<uint32_t>(b));
    members.PushIds(entry.push_back_array(), form.ids);
    return true;
  }
  if (client.set_minmaxone.Get() && form.valid && op == ConditionalOperator::BW && Integral(right) &&
      Integral(conditional.lower - form.constant)) {
    const int32_t m = Round32(conditional.lower - form.constant);
    const int32_t big_m = Round32(right);
    if (m >= 0 && big_m >= 0 && static_cast<std::size_t>(big_m) <= n) {
      auto entry = members.Member(kMinmaxone, "minmaxone").push_back_array();
      entry.push_back_uint(static_cast<uint32_t>(m));
      entry.push_back_uint(static_cast<uint32_t>(big_m));
      members.PushIds(entry.push_back_array(), form.ids);
      return true;
    }
  }
  if (client.set_supplement.Get()) {
    if (const auto triple = DetectProductDefinition(conditional, terms(), size)) {
      members.PushIds(members.Member(kSupplement, "supplement").push_back_array(),
                      {(*triple)[0], (*triple)[1], (*triple)[2]});
      return true;
    }
  }
  return false;
}

}  // namespace

Poly AddConstraintHints(const ConstraintVector& constraints, yyjson::mutable_object_base& root,
                        const NECVA2Client& client, RequestVariables* variables) {
  Poly penalties;
  HintMembers members(root, variables);
  ShapeReader reader;
  FillPenalties(constraints, [&](const Constraint& constraint) {
    return !client.set_fixed.Get() || !DetectFixedVariable(constraint.conditional());
  });
  for (const auto& constraint : constraints) {
    if (client.set_fixed.Get()) {
      if (const auto hint = DetectFixedVariable(constraint->conditional())) {
        members.Fixed(hint->id, hint->value);
        continue;  // the service fixes the variable: no penalty
      }
    }
    penalties += *constraint->penalty();
    WriteHint(*constraint, client, members, reader);
  }
  return penalties;
}

}  // namespace libzor

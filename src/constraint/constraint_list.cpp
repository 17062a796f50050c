#include "constraint/constraint_list.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "constraint/constraint_text.hpp"

namespace libzor {
namespace {

double Scaled(double weight, double operand, WeightScaling scaling) {
  return scaling == WeightScaling::Multiply ? operand * weight : weight / operand;
}

}  // namespace

bool operator==(const ConstraintList& a, const ConstraintList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return false;
  }
  return true;
}

Constraint ScaledCopy(const Constraint& constraint, double operand, WeightScaling scaling) {
  Constraint copy = constraint;
  copy.set_weight(Scaled(copy.weight(), operand, scaling));
  return copy;
}

void ScaleWeight(Constraint& constraint, double operand, WeightScaling scaling) {
  constraint.set_weight(Scaled(constraint.weight(), operand, scaling));
}

ConstraintList ScaledCopies(const ConstraintList& list, double operand, WeightScaling scaling) {
  ConstraintList result;
  result.reserve(list.size());
  for (const auto& entry : list) result.push_back(std::make_shared<Constraint>(ScaledCopy(*entry, operand, scaling)));
  return result;
}

void ScaleWeights(ConstraintList& list, double operand, WeightScaling scaling) {
  // Rehearse on the weights first, following an entry held twice through its
  // first change, so that a refused weight leaves every constraint unchanged.
  boost::unordered_flat_map<const Constraint*, double> weights;
  weights.reserve(list.size());
  for (const auto& entry : list) {
    auto [it, inserted] = weights.try_emplace(entry.get(), entry->weight());
    const double w = it->second;
    const double v = Scaled(w, operand, scaling);
    if (v < 0) throw std::invalid_argument("penalty weight cannot be set to a negative value");
    if (std::isnan(v)) throw std::invalid_argument("penalty weight cannot be set to NaN");
    if (!IsClose(v, w)) it->second = v;
  }
  for (const auto& entry : list) ScaleWeight(*entry, operand, scaling);
}

ConstraintList DeepCopy(const ConstraintList& list) {
  ConstraintList result;
  result.reserve(list.size());
  for (const auto& entry : list) result.push_back(std::make_shared<Constraint>(*entry));
  return result;
}

std::size_t CheckedListPosition(const ConstraintList& list, int64_t key) {
  const auto n = static_cast<int64_t>(list.size());
  if (key < -n || key >= n) throw std::out_of_range("list index out of range");
  return static_cast<std::size_t>(key < 0 ? key + n : key);
}

void InsertClamped(ConstraintList& list, int64_t index, std::shared_ptr<Constraint> value) {
  const auto n = static_cast<int64_t>(list.size());
  const int64_t position = std::clamp<int64_t>(index, 0, n);
  list.insert(list.begin() + position, std::move(value));
}

std::shared_ptr<Constraint> PopEntry(ConstraintList& list, std::optional<int64_t> index) {
  if (!index) {
    if (list.empty()) throw std::out_of_range("pop from empty list");
    std::shared_ptr<Constraint> last = std::move(list.back());
    list.pop_back();
    return last;
  }
  if (*index < 0 || *index >= static_cast<int64_t>(list.size())) throw std::out_of_range("pop index out of range");
  auto it = list.begin() + *index;
  std::shared_ptr<Constraint> entry = std::move(*it);
  list.erase(it);
  return entry;
}

void RemoveIdentical(ConstraintList& list, const Constraint* value) {
  auto it = std::find_if(list.begin(), list.end(), [value](const auto& entry) { return entry.get() == value; });
  if (it == list.end()) throw std::invalid_argument("ConstraintList.remove(x): x not in ConstraintList");
  list.erase(it);
}

std::size_t CountIdentical(const ConstraintList& list, const Constraint* value) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [value](const auto& entry) { return entry.get() == value; }));
}

std::size_t IndexOfIdentical(const ConstraintList& list, const Constraint& value, std::optional<int64_t> start,
                             std::optional<int64_t> end) {
  const auto n = static_cast<int64_t>(list.size());
  const int64_t from = std::clamp<int64_t>(start.value_or(0), 0, n);
  int64_t to = n;
  if (end) to = *end > n ? n : std::max(*end, from);
  for (int64_t i = from; i < to; ++i) {
    if (list[static_cast<std::size_t>(i)].get() == &value) return static_cast<std::size_t>(i);
  }
  throw std::invalid_argument(fmt::format("{} is not in ConstraintList", value));
}

std::string FormatConstraintList(const ConstraintList& list, DisplayMode mode) {
  std::string out;
  auto join = [&](std::string_view separator, auto&& write) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += separator;
      write(*list[i]);
    }
  };
  switch (mode) {
    case DisplayMode::Repr:
      out += "ConstraintList([";
      join(",\n                ", [&](const Constraint& c) { out += FormatConstraint(c, DisplayMode::Repr); });
      out += "])";
      break;
    case DisplayMode::Latex:
      out += "\\begin{array}{l}";
      join("\\\\", [&](const Constraint& c) { out += FormatConstraint(c, DisplayMode::Latex); });
      out += "\\end{array}";
      break;
    default:
      out += "[";
      join(",\n ", [&](const Constraint& c) { out += FormatConstraint(c, DisplayMode::Text); });
      out += "]";
      break;
  }
  return out;
}

}  // namespace libzor

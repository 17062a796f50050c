#include "bindings/array/substitute_mapping.hpp"

#include <stdexcept>

#include "bindings/core/real_number.hpp"
#include "core/poly_ops.hpp"
#include "core/variable.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

struct Key {
  uint32_t id;
  Poly::AllocatorPtr allocator;
};

// nullopt: a key of no usable kind (the mapping is of neither kind).
std::optional<Key> ReadKey(nb::handle key) {
  if (nb::isinstance<VariableWrapper>(key)) {
    const auto& variable = nb::cast<const VariableWrapper&>(key);
    return Key{variable.id, variable.allocator};
  }
  if (nb::isinstance<Poly>(key)) {
    const auto& poly = nb::cast<const Poly&>(key);
    const auto id = SingleVariableId(poly);
    if (!id) throw nb::type_error("key must be a single variable");
    return Key{*id, poly.allocator()};
  }
  return std::nullopt;
}

void FixAllocator(Poly::AllocatorPtr& fixed, const Poly::AllocatorPtr& key_allocator) {
  if (!key_allocator) return;
  if (!fixed) {
    fixed = key_allocator;
  } else if (fixed != key_allocator) {
    ThrowDifferentAllocator();
  }
}

nb::list MappingItems(nb::handle mapping) {
  PyObject* items = PyMapping_Items(mapping.ptr());
  if (items == nullptr) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

// One (key, value) item, both held: a value's conversion runs Python code that may drop the item's own
// references (a mapping whose items() hands out lists it keeps).
struct Item {
  nb::object key;
  nb::object value;
};

// Item i of the items list; a list that changed its length meanwhile (a mapping whose items() hands out
// a list it keeps) fails as a dict changed during iteration does.
Item ReadItem(const nb::list& items, std::size_t i, std::size_t length) {
  if (items.size() != length) throw std::runtime_error("mapping changed size during iteration");
  nb::object item = items[i];
  return Item{item[0], item[1]};
}

// Reads each item of `mapping` in turn (room for them asked of `reserve` first), its key's allocator fixed
// into `allocator`, and hands the key's id and the value to `take`; false where a key or (as `take` says) a
// value is of no usable kind.
template <typename Reserve, typename Take>
bool ReadItems(nb::handle mapping, Poly::AllocatorPtr& allocator, Reserve&& reserve, Take&& take) {
  nb::list items = MappingItems(mapping);
  const std::size_t length = items.size();
  reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto [key_object, value] = ReadItem(items, i, length);
    const auto key = ReadKey(key_object);
    if (!key) return false;
    FixAllocator(allocator, key->allocator);
    if (!take(key->id, value)) return false;
  }
  return true;
}

}  // namespace

std::optional<ValueSubstitution> BuildValueSubstitution(nb::handle mapping) {
  ValueSubstitution substitution;
  const auto reserve = [&](std::size_t n) { substitution.values.reserve(n); };
  const bool read = ReadItems(mapping, substitution.allocator, reserve, [&](uint32_t id, nb::handle value) {
    double x;
    if (nb::isinstance<Poly>(value)) {
      const auto& poly = nb::cast<const Poly&>(value);
      if (!poly.IsConstant()) return false;
      x = poly.ConstantValue();
    } else if (const auto number = RealNumberValue(value)) {
      x = *number;
    } else {
      return false;
    }
    substitution.values[id] = x;
    return true;
  });
  if (!read) return std::nullopt;
  return substitution;
}

std::optional<PolySubstitution> BuildPolySubstitution(nb::handle mapping) {
  PolySubstitution substitution;
  const auto reserve = [&](std::size_t n) { substitution.polys.reserve(n); };
  const bool read = ReadItems(mapping, substitution.allocator, reserve, [&](uint32_t id, nb::handle value) {
    if (nb::isinstance<Poly>(value)) {
      substitution.polys.insert_or_assign(id, nb::cast<const Poly&>(value));
    } else if (const auto number = RealNumberValue(value)) {
      // A number does not replace an earlier entry of the same variable.
      substitution.polys.try_emplace(id, Poly(*number));
    } else {
      return false;
    }
    return true;
  });
  if (!read) return std::nullopt;
  return substitution;
}

MappingSubstitution MappingSubstitution::FromMapping(nb::handle mapping) {
  if (auto values = BuildValueSubstitution(mapping)) return MappingSubstitution(std::move(*values));
  if (auto polys = BuildPolySubstitution(mapping)) return MappingSubstitution(std::move(*polys));
  throw nb::next_overload();
}

Poly MappingSubstitution::Apply(const Poly& poly) const {
  if (const auto* values = std::get_if<ValueSubstitution>(&substitution_)) {
    CheckSubstitutionAllocator(values->allocator, poly);
    return SubstituteValues(poly, *values);
  }
  const auto& polys = std::get<PolySubstitution>(substitution_);
  CheckSubstitutionAllocator(polys.allocator, poly);
  return SubstitutePolys(poly, polys);
}

Poly SubstituteMapping(const Poly& poly, nb::handle mapping) {
  return MappingSubstitution::FromMapping(mapping).Apply(poly);
}

PolyArray SubstitutePolyArray(const PolyArray& array, nb::handle mapping) {
  const ArrayShape shape(array.shape().begin(), array.shape().end());
  PolyArray result = MakePolyArray(shape);
  const MappingSubstitution substitution = MappingSubstitution::FromMapping(mapping);
  Poly* out = result.data();
  ForEachRowMajor(array, [&](const Poly& element) { *out++ = substitution.Apply(element); });
  return result;
}

}  // namespace libzor

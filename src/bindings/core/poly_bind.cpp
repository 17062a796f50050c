#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "array/evaluate.hpp"
#include "array/poly_array.hpp"
#include "array/poly_logic.hpp"
#include "array/single_term.hpp"
#include "bindings/array/ops/poly_products_bind.hpp"
#include "bindings/array/ops/poly_with_ndarray_bind.hpp"
#include "bindings/array/substitute_mapping.hpp"
#include "bindings/core/real_number.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/module/temporaries.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "core/poly.hpp"
#include "core/poly_ops.hpp"
#include "core/poly_text.hpp"
#include "core/values.hpp"
#include "core/variable.hpp"
#include "model/model.hpp"
#include "module/channels.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// State of Poly.Iterator: the walked polynomial (kept alive by the Python
/// iterator), the position of the next term and the allocator of the yielded
/// variables. The position is checked against the live term count, so a
/// polynomial changed during iteration never makes it read released storage.
struct PolyIterator {
  const Poly* poly;
  std::size_t position;
  Poly::AllocatorPtr allocator;
};

using PolyClass = nb::class_<Poly>;

// In-place operators return the very Python object they were called on.
template <typename Operand, typename F>
void DefInPlace(PolyClass& cls, const char* name, F f) {
  cls.def(
      name,
      [f](nb::handle_t<Poly> self, Operand operand) -> nb::object {
        f(nb::cast<Poly&>(self), operand);
        return nb::borrow(self);
      },
      nb::is_operator());
}

// -a, as the negation operator gives it, from a polynomial the caller gives up.
Poly Negated(Poly&& a) { return std::move(a *= -1.0); }

// An operator that copies its operand and changes the copy (+, -, scaling, negation) takes the operand
// itself over when only the expression being evaluated holds it: changed in place, it is the result,
// the same polynomial without the copy. Operand void: a unary operator.
template <typename Operand, typename F>
void DefTakingOver(PolyClass& cls, const char* name, F f) {
  const auto take_over = [](nb::handle_t<Poly> self, Poly& a) {
    return a.size() >= kTakeOverFrom && IsInterpreterTemporary<Poly>(self);
  };
  if constexpr (std::is_void_v<Operand>) {
    cls.def(
        name,
        [f, take_over](nb::handle_t<Poly> self) -> Returned<Poly> {
          Poly& a = nb::cast<Poly&>(self);
          if (!take_over(self, a)) return nb::cast(f(Poly(a)));
          a = f(std::move(a));
          return nb::borrow(self);
        },
        nb::is_operator());
  } else {
    cls.def(
        name,
        [f, take_over](nb::handle_t<Poly> self, Operand operand) -> Returned<Poly> {
          Poly& a = nb::cast<Poly&>(self);
          if (!take_over(self, a)) return nb::cast(f(Poly(a), operand));
          a = f(std::move(a), operand);
          return nb::borrow(self);
        },
        nb::is_operator());
  }
}

// A numpy boolean array as (data, shape, element strides); another element
// type declines, so the operator answers NotImplemented.
struct BoolMask {
  const bool* data;
  ArrayShape shape;
  std::vector<int64_t> strides;
};

BoolMask ReadBoolMask(const nb::ndarray<nb::ro>& array) {
  const nb::dlpack::dtype dtype = array.dtype();
  if (dtype.code != static_cast<uint8_t>(nb::dlpack::dtype_code::Bool) || dtype.bits != 8) throw nb::next_overload();
  if (dtype.lanes != 1 || array.device_type() != nb::device::cpu::value) {
    throw std::invalid_argument("incompatible with tensor of vectorized types or not cpu types");
  }
  BoolMask mask{static_cast<const bool*>(array.data()), ArrayShape(array.ndim()), std::vector<int64_t>(array.ndim())};
  for (std::size_t k = 0; k < array.ndim(); ++k) {
    mask.shape[k] = static_cast<uint64_t>(array.shape(k));
    mask.strides[k] = array.stride(k);
  }
  return mask;
}

void DefMaskOperator(PolyClass& cls, const char* name, MaskOperation operation) {
  cls.def(
      name,
      [operation](const Poly& p, const nb::ndarray<nb::ro>& array) {
        const BoolMask mask = ReadBoolMask(array);
        return ApplyMask(p, operation, mask.data, mask.shape, mask.strides);
      },
      nb::is_operator());
}

// Making Python objects may run finalizers that change the polynomial: the term is copied out first.
nb::tuple NextTerm(PolyIterator& it) {
  if (it.position >= it.poly->size()) throw nb::stop_iteration();
  const auto [key, c] = *(it.poly->terms().begin() + static_cast<std::ptrdiff_t>(it.position));
  ++it.position;
  nb::list variables;
  for (uint32_t id : key.ids()) variables.append(nb::cast(PolyFromVariable(it.allocator, id)));
  return nb::make_tuple(nb::tuple(variables), c);
}

// Walks a copy of the terms, for the same reason.
nb::dict TermDict(const Poly& p) {
  const Poly::TermMap terms = p.terms();
  nb::dict result;
  for (const auto& [key, c] : terms) {
    nb::list ids;
    for (uint32_t id : key.ids()) ids.append(id);
    result[nb::tuple(ids)] = c;
  }
  return result;
}

std::vector<VariableWrapper> SortedVariables(const Poly& p) {
  std::vector<const VariableRecord*> records = CollectVariables(p);
  std::sort(records.begin(), records.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  std::vector<VariableWrapper> variables;
  variables.reserve(records.size());
  for (const VariableRecord* record : records) variables.push_back(VariableWrapper{record->id, p.allocator()});
  return variables;
}

}  // namespace

void BindPoly(nb::module_& m) {
  PolyClass cls(m, "Poly");
  // numpy defers to operands of a higher priority, so ndarray (op) Poly reaches the reflected methods.
  cls.attr("__array_priority__") = 10;
  const auto op = nb::is_operator();

  // Construction.
  cls.def(nb::init<>())
      .def("__init__", [](Poly* self, RealArgument value) { new (self) Poly(value.value); })
      .def("__init__",
           [](Poly* self, const VariableWrapper& v) { new (self) Poly(PolyFromVariable(v.allocator, v.id)); });

  // Arithmetic with polynomials and numbers.
  const auto plus_number = [](Poly&& a, RealArgument v) { return std::move(a) + v.value; };
  const auto times_number = [](Poly&& a, RealArgument v) { return std::move(a) * v.value; };
  DefTakingOver<const Poly&>(cls, "__add__", [](Poly&& a, const Poly& b) { return std::move(a) + b; });
  DefTakingOver<RealArgument>(cls, "__add__", plus_number);
  DefTakingOver<RealArgument>(cls, "__radd__", plus_number);
  DefInPlace<const Poly&>(cls, "__iadd__", [](Poly& p, const Poly& q) { p += q; });
  DefInPlace<RealArgument>(cls, "__iadd__", [](Poly& p, RealArgument v) { p += v.value; });
  DefTakingOver<const Poly&>(cls, "__sub__", [](Poly&& a, const Poly& b) { return std::move(a) - b; });
  DefTakingOver<RealArgument>(cls, "__sub__", [](Poly&& a, RealArgument v) { return std::move(a) - v.value; });
  DefTakingOver<RealArgument>(cls, "__rsub__",
                              [](Poly&& a, RealArgument v) { return PlusNumber(Negated(std::move(a)), v.value); });
  DefInPlace<const Poly&>(cls, "__isub__", [](Poly& p, const Poly& q) { p += -q; });
  DefInPlace<RealArgument>(cls, "__isub__", [](Poly& p, RealArgument v) { p += -v.value; });
  cls.def("__mul__", [](const Poly& a, const Poly& b) { return a * b; }, op);
  DefTakingOver<RealArgument>(cls, "__mul__", times_number);
  DefTakingOver<RealArgument>(cls, "__rmul__", times_number);
  DefInPlace<const Poly&>(cls, "__imul__", [](Poly& p, const Poly& q) { p *= q; });
  DefInPlace<RealArgument>(cls, "__imul__", [](Poly& p, RealArgument v) { p *= v.value; });
  DefTakingOver<RealArgument>(cls, "__truediv__", [](Poly&& a, RealArgument v) { return std::move(a) / v.value; });
  // Divides in place but hands back a new object holding a copy.
  cls.def("__itruediv__", [](Poly& p, RealArgument v) { return Poly(p /= v.value); }, op);

  // Comparison, hash and sign.
  cls.def("__eq__", [](const Poly& a, const Poly& b) { return a == b; }, op)
      .def("__eq__", [](const Poly& a, RealArgument v) { return IsEqualToNumber(a, v.value); }, op)
      .def("__ne__", [](const Poly& a, const Poly& b) { return !(a == b); }, op)
      .def("__ne__", [](const Poly& a, RealArgument v) { return !IsEqualToNumber(a, v.value); }, op)
      // Agrees with ==: a constant hashes as the number it equals.
      .def("__hash__",
           [](const Poly& a) -> Py_hash_t {
             if (a.IsConstant()) return nb::hash(nb::float_(a.ConstantValue()));
             return static_cast<Py_hash_t>(HashTerms(a));
           });
  DefTakingOver<void>(cls, "__pos__", [](Poly&& a) { return std::move(a); });
  DefTakingOver<void>(cls, "__neg__", &Negated);

  // Logical operators with polynomials and booleans.
  cls.def("__and__", [](const Poly& a, const Poly& b) { return a * b; }, op)
      .def("__and__", [](const Poly& a, bool b) { return a & b; }, op)
      .def("__rand__", [](const Poly& a, bool b) { return b & a; }, op);
  DefInPlace<const Poly&>(cls, "__iand__", [](Poly& p, const Poly& q) { p *= q; });
  DefInPlace<bool>(cls, "__iand__", [](Poly& p, bool b) { p &= b; });
  cls.def("__or__", [](const Poly& a, const Poly& b) { return a | b; }, op)
      .def("__or__", [](const Poly& a, bool b) { return a | b; }, op)
      .def("__ror__", [](const Poly& a, bool b) { return b | a; }, op);
  DefInPlace<const Poly&>(cls, "__ior__", [](Poly& p, const Poly& q) { p |= q; });
  DefInPlace<bool>(cls, "__ior__", [](Poly& p, bool b) { p |= b; });
  cls.def("__xor__", [](const Poly& a, const Poly& b) { return a ^ b; }, op)
      .def("__xor__", [](const Poly& a, bool b) { return a ^ b; }, op)
      .def("__rxor__", [](const Poly& a, bool b) { return b ^ a; }, op);
  DefInPlace<const Poly&>(cls, "__ixor__", [](Poly& p, const Poly& q) { p ^= q; });
  DefInPlace<bool>(cls, "__ixor__", [](Poly& p, bool b) { p ^= b; });
  cls.def("__invert__", [](const Poly& a) { return InvertPoly(a); }, op);

  // Place of the numpy operand overloads of +, -, *, / and their reflected
  // forms (a PolyArray of the array's shape); they are registered by the
  // Poly-with-array operator unit, after the number overloads above.
  BindPolyWithNdarray(cls);
  BindPolyProducts(cls);

  // Logical operators with numpy boolean arrays: a PolyArray of the mask's shape.
  DefMaskOperator(cls, "__and__", MaskOperation::And);
  DefMaskOperator(cls, "__rand__", MaskOperation::RAnd);
  DefMaskOperator(cls, "__or__", MaskOperation::Or);
  DefMaskOperator(cls, "__ror__", MaskOperation::ROr);
  DefMaskOperator(cls, "__xor__", MaskOperation::Xor);
  DefMaskOperator(cls, "__rxor__", MaskOperation::RXor);

  // Length and power (not operators: a wrong exponent raises TypeError).
  cls.def("__len__", [](const Poly& p) { return p.size(); })
      .def("__pow__",
           [](const Poly& p, int32_t n) {
             if (n < 0) throw std::invalid_argument("exponent value must be greater than or equal to 0");
             return PolyPow(p, static_cast<unsigned>(n));
           })
      .def("__ipow__", [](nb::handle_t<Poly> self, int32_t n) -> nb::object {
        if (n < 0) throw std::invalid_argument("exponent value must be greater than or equal to 0");
        Poly& p = nb::cast<Poly&>(self);
        p = PolyPow(p, static_cast<unsigned>(n));
        return nb::borrow(self);
      });

  // Conversions. int() gives the exact integer of the truncated constant, however large.
  cls.def("__int__", [](const Poly& p) { return nb::steal(PyLong_FromDouble(NumberValue(p))); });
  cls.def("__index__", [](const Poly& p) {
    return IndexValue(NumberValue(p), "only a constant polynomial with an integer value can be used as an integer");
  });
  cls.def("__float__", [](const Poly& p) { return NumberValue(p); })
      .def("__bool__", [](const Poly& p) { return TruthValue(p); })
      .def("__str__", [](const Poly& p) { return fmt::format("{}", p); })
      .def("__repr__", [](const Poly& p) { return fmt::format("{:r}", p); })
      .def("_repr_latex_", [](const Poly& p) { return fmt::format("$\\displaystyle {:l}$", p); });

  // Iteration over (variables, coefficient) pairs in storage order.
  nb::class_<PolyIterator>(cls, "Iterator")
      .def("__iter__", [](nb::handle_t<PolyIterator> self) -> nb::object { return nb::borrow(self); })
      .def("__next__", [](PolyIterator& it) { return NextTerm(it); },
           nb::sig("def __next__(self) -> tuple[tuple[kestrum.Poly, ...], float]"));
  cls.def("__iter__", [](const Poly& p) { return PolyIterator{&p, 0, p.allocator()}; }, nb::keep_alive<0, 1>());

  // A polynomial of one variable read as that variable.
  cls.def_prop_ro("id", [](const Poly& p) { return SingleVariableRecord(p).id; })
      .def_prop_ro("type", [](const Poly& p) { return SingleVariableRecord(p).type; })
      .def_prop_rw(
          "name", [](const Poly& p) { return SingleVariableRecord(p).name; },
          [](Poly& p, std::string name) { WritableVariableRecord(p).name = std::move(name); })
      .def_prop_rw(
          "lower_bound", [](const Poly& p) -> std::optional<double> { return SingleVariableRecord(p).lower_bound; },
          [](Poly& p, std::optional<RealArgument> bound) {
            WritableVariableRecord(p).SetLowerBound(OptionalValue(bound));
          },
          nb::arg("value").none())
      .def_prop_rw(
          "upper_bound", [](const Poly& p) -> std::optional<double> { return SingleVariableRecord(p).upper_bound; },
          [](Poly& p, std::optional<RealArgument> bound) {
            WritableVariableRecord(p).SetUpperBound(OptionalValue(bound));
          },
          nb::arg("value").none())
      .def("as_variable",
           [](const Poly& p) { return VariableWrapper{SingleVariableRecord(p).id, p.allocator()}; })
      .def_prop_ro("variables", [](const Poly& p) { return SortedVariables(p); });

  // Evaluation at the values of a result; decode is the deprecated twin.
  for (const char* name : {"evaluate", "decode"}) {
    const bool deprecated = std::string_view(name) == "decode";
    const auto warn = [deprecated] {
      if (deprecated) WarnDeprecation(DecodeDeprecationMessage("Poly"));
    };
    cls.def(
           name,
           [warn](const Poly& p, const Values& values) {
             warn();
             return EvaluatePolyChecked(p, values, std::nullopt);
           },
           nb::arg("values"))
        .def(
            name,
            [warn](const Poly& p, const Values& values, RealArgument default_value) {
              warn();
              return EvaluatePolyChecked(p, values, default_value.value);
            },
            nb::arg("values"), nb::arg("default"))
        .def(
            name,
            [warn](const Poly& p, const Values& values, std::nullptr_t) {
              warn();
              return PartialEvaluatePolyChecked(p, values);
            },
            nb::arg("values"), nb::arg("default").none(),
            nb::sig(deprecated ? "def decode(self, values: kestrum.Values, default: None) -> kestrum.Poly"
                               : "def evaluate(self, values: kestrum.Values, default: None) -> kestrum.Poly"));
  }

  cls.def(
      "substitute", [](const Poly& p, nb::mapping mapping) { return SubstituteMapping(p, mapping); },
      nb::arg("mapping").hint(kSubstituteMappingHint));

  // Queries.
  cls.def("is_number", [](const Poly& p) { return IsNumber(p); })
      .def("is_variable", [](const Poly& p) { return SingleVariableId(p).has_value(); })
      .def("is_linear", [](const Poly& p) { return HasDegreeAtMost(p, 1); })
      .def("is_quadratic", [](const Poly& p) { return HasDegreeAtMost(p, 2); })
      .def("degree", [](const Poly& p) { return PolyDegree(p); })
      .def("as_dict", [](const Poly& p) { return TermDict(p); },
           nb::sig("def as_dict(self) -> dict[tuple[int, ...], float]"))
      .def("asdict", [](const Poly& p) { return TermDict(p); }, "alias of :meth:`~kestrum.Poly.as_dict`",
           nb::sig("def asdict(self) -> dict[tuple[int, ...], float]"));

  // With constraints: a Model whose objective is this very polynomial (shared,
  // so later in-place changes reach the model), also for c + p.
  auto add_constraints = [](std::shared_ptr<Poly> self,
                            std::variant<std::shared_ptr<Constraint>, ConstraintList> other) {
    return std::visit([&](auto&& constraints) { return Model(std::move(self), std::move(constraints)); },
                      std::move(other));
  };
  cls.def("__add__", add_constraints, op).def("__radd__", add_constraints, op);
}

}  // namespace libzor

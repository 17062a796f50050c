/*
 * Registers the Python operators of PolyArray from two tables, whose rows name an operator's
 * methods and the functions that compute it. DefOperators picks the operand types for a row's
 * family, and DefOperator adds the overloads, mostly through DefNew and DefUpdate. At call time
 * nanobind's casters fill the operand; forward and reflected forms then go through Evaluate,
 * in-place forms through the row's updater. Registration order matters, because nanobind tries
 * overloads in that order, first without implicit conversions and then with them.
 */
#include "bindings/array/ops/elementwise_bind.hpp"

#include <fmt/format.h>

#include <string>

#include "array/copy.hpp"
#include "array/ops/elementwise.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/array/ops/operands.hpp"
#include "bindings/array/poly_array_signatures.hpp"
#include "bindings/module/temporaries.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

using ArrayClass = nb::class_<PolyArray>;
using Combiner = PolyArray (*)(const Strided<Poly>&, const PyOperand&, Order);
using TakingOver = bool (*)(PolyArray&, const PyOperand&, Order);
using Updater = void (*)(PolyArray&, const PyOperand&);
using Comparer = BoolArray (*)(const Strided<Poly>&, const PyOperand&);

const std::string kSameDim = ArrayHint("_Dim");
const std::string kAnyDim = ArrayHint("Dim");
const std::string kOtherDim = ArrayHint("__Dim");
const std::string kPolyArrayOperand = fmt::format("typing.Union[{}, {}, float, int, list, ndarray[]]", kPolyArrayName,
                                                  kPolyName);

// The signature text of a two-operand method; nanobind copies it during the registration it is passed to.
std::string Signature(const char* name, std::string_view self_hint, std::string_view operand,
                      std::string_view returns, bool positional_only = true) {
  return MethodSignature(name, self_hint, {{"arg", std::string(operand)}}, returns, positional_only);
}

// The operator families: which operands the overloads take and how they are typed.
enum class Family { Arithmetic, Division, Logical };

// One operator with its Python names and its computing functions. The registered lambdas keep the
// symbols as bare pointers, so these must be string literals or otherwise live as long as the
// module.
struct OperatorRow {
  const char* name;
  const char* reflected;  // nullptr: no reflected form
  const char* in_place;
  const char* symbol;           // in Python's TypeError for an operand refused
  const char* in_place_symbol;  // the same for the in-place form
  Family family;
  Combiner combine;
  TakingOver take_over;
  Updater update;
};

// Division has no reflected name, so no __rtruediv__ is registered from this table.
const OperatorRow kArithmetic[] = {
    {"__add__", "__radd__", "__iadd__", "+", "+=", Family::Arithmetic, &Combine<Plus>, &CombineTakingOver<Plus>, &CombineInPlace<Plus>},
    {"__sub__", "__rsub__", "__isub__", "-", "-=", Family::Arithmetic, &Combine<Minus>, &CombineTakingOver<Minus>, &CombineInPlace<Minus>},
    {"__mul__", "__rmul__", "__imul__", "*", "*=", Family::Arithmetic, &Combine<Times>, &CombineTakingOver<Times>, &CombineInPlace<Times>},
    {"__truediv__", nullptr, "__itruediv__", "/", "/=", Family::Division, &Combine<DividedBy>, &CombineTakingOver<DividedBy>,
     &CombineInPlace<DividedBy>},
};

const OperatorRow kLogical[] = {
    {"__and__", "__rand__", "__iand__", "&", "&=", Family::Logical, &Combine<LogicalAnd>, &CombineTakingOver<LogicalAnd>,
     &CombineInPlace<LogicalAnd>},
    {"__or__", "__ror__", "__ior__", "|", "|=", Family::Logical, &Combine<LogicalOr>, &CombineTakingOver<LogicalOr>, &CombineInPlace<LogicalOr>},
    {"__xor__", "__rxor__", "__ixor__", "^", "^=", Family::Logical, &Combine<LogicalXor>, &CombineTakingOver<LogicalXor>,
     &CombineInPlace<LogicalXor>},
};

// Operands that the overload took only to refuse them.
template <typename Operand>
void CheckRefused(const Operand&, const char*) {}

// Overload resolution prefers this more specialized template for a RefusingOperand; other operand
// types get the empty one above. The check must run before the operand's value is used, because a
// refused operand never had its value filled in.
template <OperandKind Kind>
void CheckRefused(const RefusingOperand<Kind>& operand, const char* symbol) {
  if (operand.refused != nullptr) RefuseOperand(symbol, operand.refused);
}

// Type texts of a family's single-value and list-or-array operands, and the result of the in-place
// list-or-array overload.
struct OperandTexts {
  const char* single;
  const char* array_like;
  // A reference, so it must name a string that outlives the struct, as the namespace-scope hints
  // do.
  const std::string& updated;
};

OperandTexts TextsOf(Family family) {
  switch (family) {
    case Family::Arithmetic:
      return {"typing.Union[kestrum.Poly, float, int]", "typing.Union[list, ndarray[]]", kSameDim};
    case Family::Division: return {"typing.Union[float, int]", "typing.Union[list, ndarray[]]", kSameDim};
    case Family::Logical:
      return {"typing.Union[kestrum.Poly, bool]", "typing.Union[list, ndarray[dtype=bool]]", kAnyDim};
  }
  // Reached only with a value outside the enumeration, since each family returns above.
  return {"", "", kSameDim};
}

// An array operator's result: self taken over when only the expression being evaluated holds it and it
// owns its elements (they are then the result's, changed in place), else a new array.
Returned<PolyArray> Evaluate(nb::handle_t<PolyArray> self, const PyOperand& operand, Order order, Combiner combine,
                             TakingOver take_over) {
  PolyArray& array = nb::cast<PolyArray&>(self);
  // The tests that only look at the array come first, and take_over, which may change it, comes
  // last. When take_over answers false, the code below reads the same array as the operand, so it
  // may decline only while the elements are still intact.
  if (array.size() >= kTakeOverFrom && OwnsElementsAlone(array) && IsInterpreterTemporary<PolyArray>(self) &&
      take_over(array, operand, order)) {
    // Returning self with a new reference makes the temporary itself the result. In (a + b) + c,
    // the array made for a + b can in this way carry the final sum.
    return nb::borrow(self);
  }
  return nb::cast(combine(StridedOf(array), operand, order));
}

// A new array from self and the operand, in the row's order.
template <typename Operand>
void DefNew(ArrayClass& cls, const char* name, const char* symbol, Combiner combine, TakingOver take_over,
            Order order, const char* text, const std::string& returns) {
  // The is_operator flag makes a call that matches no overload return NotImplemented instead of
  // raising, so Python can go on to the other operand's reflected method.
  cls.def(
      name,
      [combine, take_over, order, symbol](nb::handle_t<PolyArray> self, const Operand& operand) {
        CheckRefused(operand, symbol);
        return Evaluate(self, operand.value, order, combine, take_over);
      },
      nb::is_operator(), nb::sig(Signature(name, "", text, returns).c_str()));
}

// The operand applied to self in place; the very Python object of self is returned.
template <typename Operand>
void DefUpdate(ArrayClass& cls, const char* name, const char* symbol, Updater update, const char* text,
               const std::string& returns = kSameDim) {
  // Python rebinds the left-hand name to whatever an in-place method returns. With rv_policy::none
  // nanobind hands back the Python object that already wraps self and never creates a second
  // wrapper or a copy.
  cls.def(
      name,
      [update, symbol](PolyArray& self, const Operand& operand) -> PolyArray& {
        CheckRefused(operand, symbol);
        update(self, operand.value);
        return self;
      },
      nb::is_operator(), nb::rv_policy::none, nb::sig(Signature(name, "", text, returns).c_str()));
}

// Adds all overloads of one row. Single is the operand type for lone values and ArrayLike the one
// for lists and numpy arrays; the row supplies the names, the symbols and the functions.
template <typename Single, typename ArrayLike>
void DefOperator(ArrayClass& cls, const OperatorRow& row) {
  const OperandTexts texts = TextsOf(row.family);
  const Combiner combine = row.combine;
  const TakingOver take_over = row.take_over;
  const Updater update = row.update;
  // This concerns PolyArray operands only: division still takes lists and numpy arrays, but it
  // gets no overload for another PolyArray.
  const bool takes_arrays = row.family != Family::Division;

  // The forward and in-place forms refuse numpy's complex scalars themselves; the reflected forms are
  // reached only after numpy has given way.
  using Refusing = RefusingOperand<Single::kind>;
  DefNew<Refusing>(cls, row.name, row.symbol, combine, take_over, Order::PolysFirst, texts.single, kSameDim);
  DefNew<ArrayLike>(cls, row.name, row.symbol, combine, take_over, Order::PolysFirst, texts.array_like, kAnyDim);
  if (takes_arrays) {
    // The operand holds just a pointer to other, which is enough because the caller's reference
    // keeps that object alive during the call.
    cls.def(
        row.name,
        [combine, take_over](nb::handle_t<PolyArray> self, const PolyArray& other) {
          return Evaluate(self, PyOperand(&other), Order::PolysFirst, combine, take_over);
        },
        nb::is_operator(), nb::arg("arg"), nb::sig(Signature(row.name, "", kAnyDim, kAnyDim, false).c_str()));
    DefTwoOperandTypingOverloads(cls, row.name);
  }

  // The reflected forms compute with self on the right: 5 - a calls a.__rsub__(5), and
  // Order::OtherFirst makes each element 5 minus the element of a. No PolyArray overload is needed
  // here, since the forward method of the left array already takes that pair.
  if (row.reflected) {
    DefNew<Single>(cls, row.reflected, row.symbol, combine, take_over, Order::OtherFirst, texts.single, kSameDim);
    DefNew<ArrayLike>(cls, row.reflected, row.symbol, combine, take_over, Order::OtherFirst, texts.array_like,
                      kAnyDim);
  }

  if (!takes_arrays) {
    // One overload: numbers first, then lists and numpy arrays, then converted numbers.
    DefUpdate<RefusingOperand<OperandKind::Divisor>>(cls, row.in_place, row.in_place_symbol, update,
                                                     "typing.Union[float, int, list, ndarray[]]");
    return;
  }
  DefUpdate<Refusing>(cls, row.in_place, row.in_place_symbol, update, texts.single);
  DefUpdate<ArrayLike>(cls, row.in_place, row.in_place_symbol, update, texts.array_like, texts.updated);
  // The family changes only the signature text and the typing overloads from here on; the updater
  // is called in the same way for both.
  const bool logical = row.family == Family::Logical;
  cls.def(
      row.in_place,
      [update](PolyArray& self, const PolyArray& other) -> PolyArray& {
        update(self, PyOperand(&other));
        return self;
      },
      nb::is_operator(), nb::rv_policy::none, nb::arg("arg"),
      nb::sig(Signature(row.in_place, logical ? "" : kAnyDim, logical ? kAnyDim : kOtherDim, kAnyDim, false).c_str()));
  if (logical) {
    DefTwoOperandTypingOverloads(cls, row.in_place);
  } else {
    DefInPlaceTypingOverloads(cls, row.in_place);
  }
}

// The family is known only at run time but the operand types are template arguments, so each case
// instantiates its own pair. The pair decides what is accepted: LogicalOperand takes True but
// declines the int 1, while ScalarOperand takes 1 as 1.0.
void DefOperators(ArrayClass& cls, const OperatorRow& row) {
  switch (row.family) {
    case Family::Arithmetic: return DefOperator<ScalarOperand, ArrayLikeOperand>(cls, row);
    case Family::Division: return DefOperator<NumberOperand, ArrayLikeOperand>(cls, row);
    case Family::Logical: return DefOperator<LogicalOperand, MaskOperand>(cls, row);
  }
}

// A single overload covers all operand kinds, because ComparisonOperand sorts them out itself. The
// comparer's result is a temporary, so its storage can move into the numpy array without a copy.
void DefComparison(ArrayClass& cls, const char* name, Comparer compare) {
  cls.def(
      name,
      [compare](const PolyArray& self, const ComparisonOperand& operand) {
        return ToNumpyBoolArray(compare(StridedOf(self), operand.value));
      },
      nb::is_operator(), nb::sig(Signature(name, "", kPolyArrayOperand, "numpy.ndarray[dtype=bool]").c_str()));
  // Registered second, so that the overload above is tried first in each pass.
  DefTypingOverload<nb::object>(cls, name, MethodSignature(name, "", {{"arg", "object"}}, "bool", true),
                                nb::is_operator());
}

// Shared by unary plus and copy: +a is therefore a new Python object and not a itself.
PolyArray DeepCopy(const PolyArray& self) { return CopyPolyArray(self, false); }

}  // namespace

void BindPolyArrayElementwise(ArrayClass& cls) {
  for (const OperatorRow& row : kArithmetic) DefOperators(cls, row);
  DefComparison(cls, "__eq__", &Compare<Equal>);
  DefComparison(cls, "__ne__", &Compare<NotEqual>);
  cls.def("__pos__", &DeepCopy, nb::sig(MethodSignature("__pos__", "", {}, kSameDim).c_str()));
  cls.def("__neg__", &NegatePolyArray, nb::sig(MethodSignature("__neg__", "", {}, kSameDim).c_str()));
  for (const OperatorRow& row : kLogical) DefOperators(cls, row);
  cls.def("copy", &DeepCopy, nb::sig(MethodSignature("copy", "", {}, kSameDim).c_str()));
}

}  // namespace libzor

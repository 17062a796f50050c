// Python classes PenaltyFormulation, Constraint and ConstraintList, and the
// constraint factories.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "array/substitute_mapping.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/constraint_text.hpp"
#include "constraint/factories.hpp"
#include "constraint/penalty_formulation_caster.hpp"
#include "module/channels.hpp"
#include "module/registrars.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using Bounds = std::pair<std::optional<double>, std::optional<double>>;
using ConstraintPtr = std::shared_ptr<Constraint>;

/// The native state of ConstraintList.Iterator: the list (kept alive) and two positions.
struct ConstraintListIterator {
  // Strong reference to the Python list object, so the native list stays alive even when the
  // loop's iterator is the last thing that refers to it.
  nb::object list;
  // Position of the element that the next __next__ call hands out; it starts at 0 and moves
  // forward by one per call.
  std::size_t next;
  // Length of the list when __iter__ ran. It is never updated, so elements appended during a loop
  // are not visited.
  std::size_t end;
};

/// Shared pointers of the items of a Python list; empty when an item is not a Constraint.
std::optional<ConstraintList> ConstraintsOf(nb::handle items) {
  ConstraintList result;
  // PyList_GET_SIZE and PyList_GET_ITEM do no type check, so `items` must be a real list object.
  // Callers meet this by passing the result of SequenceAsList, a temporary that lives until the
  // call has finished.
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // This is a borrowed reference: the list keeps the item alive while it is checked and
    // converted.
    nb::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    // A single foreign item, None included, discards everything gathered so far. Returning an
    // empty optional instead of throwing lets each caller raise a TypeError with its own wording.
    // An empty list is not a failure; it gives an engaged, empty result.
    if (!nb::isinstance<Constraint>(item)) return std::nullopt;
    // The shared pointer refers to the constraint that Python already holds, not to a copy, so a
    // later weight or label change made through either is seen by both.
    result.push_back(nb::cast<ConstraintPtr>(item));
  }
  return result;
}

/// A Python sequence as a list, or "failed to convert to list".
nb::object SequenceAsList(nb::handle sequence) {
  // PySequence_List builds a new list even when it is given a list, so the caller works on a
  // snapshot that cannot change or alias the container being filled.
  PyObject* list = PySequence_List(sequence.ptr());
  if (!list) {
    // The failed call left a Python error pending. It has to be cleared before the C++ exception
    // is thrown, because nanobind turns that exception into a Python error of its own, a
    // ValueError.
    PyErr_Clear();
    throw std::invalid_argument("failed to convert to list");
  }
  // The new reference returned by PySequence_List is taken over here; borrowing it instead would
  // leak one list per call.
  return nb::steal(list);
}

/// The text of the built-in sum() warning, shared by the reflected additions with 0.
void CheckReflectedZero(int32_t n, const char* warning) {
  // The built-in sum() starts from 0, so 0 is the one integer accepted on the left of +. The test
  // precedes the warning, so `5 + c` raises an error without also advising on sum().
  if (n != 0) throw std::invalid_argument("unsupported operand type(s) for +: 'int'");
  WarnFuture(warning);
}

// Registers the enum from the table of names: the name at index i is bound to the enumerator whose
// value is i. The table must therefore follow the enumerators' numeric order, starting at 0
// without gaps, or Python names would stand for the wrong formulation.
void BindPenaltyFormulationEnum(nb::module_& m) {
  nb::enum_<PenaltyFormulation> formulation(m, "PenaltyFormulation");
  for (std::size_t i = 0; i < kPenaltyFormulationNames.size(); ++i) {
    // nanobind wants a null-terminated name, hence the std::string copy; the temporary lives until
    // the end of this call.
    formulation.value(std::string(kPenaltyFormulationNames[i]).c_str(), static_cast<PenaltyFormulation>(i));
  }
  formulation.def("__str__", [](PenaltyFormulation f) { return fmt::format("{}", f); });
  formulation.def("__repr__", [](PenaltyFormulation f) { return fmt::format("{:r}", f); });
}

// Binds Constraint. Operators without assignment return new objects and take the constraint as
// const, while the in-place ones change it and return the same Python object. Constructors build
// into storage that nanobind has already allocated, hence the placement new.
void BindConstraintClass(nb::module_& m) {
  nb::class_<Constraint> cls(m, "Constraint");
  // NumPy arrays have priority 0. With a higher value here, an array on the left of an operator
  // gives way to this class's reflected method instead of applying the operator element by
  // element.
  cls.attr("__array_priority__") = 10;
  // Overloads are tried in the order they are defined. A pair as second positional argument
  // selects `bounds`, and a plain number there selects `eq`, the first overload that accepts one.
  // `le` and `ge` therefore have to be given by keyword, and reordering these definitions would
  // change what a positional number means.
  cls.def(
         "__init__",
         [](Constraint* self, const Poly& left, Bounds bounds, const Poly& penalty, std::string label) {
           new (self) Constraint(ConditionalFromBounds(left, bounds.first, bounds.second), penalty, std::move(label));
         },
         "left"_a, "bounds"_a, "penalty"_a, "label"_a = "")
      .def(
          "__init__",
          [](Constraint* self, const Poly& left, double eq, const Poly& penalty, std::string label) {
            // The first number is a filler: the `conditional` property reports a lower value for
            // BW alone, and otherwise just the right-hand one. The same holds for the LE and GE
            // overloads.
            new (self) Constraint(Conditional(left, ConditionalOperator::EQ, {0.0, eq}), penalty, std::move(label));
          },
          "left"_a, "eq"_a, "penalty"_a, "label"_a = "")
      .def(
          "__init__",
          [](Constraint* self, const Poly& left, double le, const Poly& penalty, std::string label) {
            new (self) Constraint(Conditional(left, ConditionalOperator::LE, {0.0, le}), penalty, std::move(label));
          },
          "left"_a, "le"_a, "penalty"_a, "label"_a = "")
      .def(
          "__init__",
          [](Constraint* self, const Poly& left, double ge, const Poly& penalty, std::string label) {
            new (self) Constraint(Conditional(left, ConditionalOperator::GE, {0.0, ge}), penalty, std::move(label));
          },
          "left"_a, "ge"_a, "penalty"_a, "label"_a = "")
      .def_prop_rw(
          "weight", [](const Constraint& c) { return c.weight(); },
          [](Constraint& c, double weight) { c.set_weight(weight); })
      .def_prop_rw(
          "label", [](const Constraint& c) { return c.label(); },
          [](Constraint& c, std::string label) { c.set_label(std::move(label)); })
      .def(
          "__eq__", [](const Constraint& a, const Constraint& b) { return a == b; }, nb::is_operator())
      .def(
          "__ne__", [](const Constraint& a, const Constraint& b) { return a != b; }, nb::is_operator())
      .def(
          "__mul__", [](const Constraint& c, double x) { return ScaledCopy(c, x, WeightScaling::Multiply); },
          nb::is_operator())
      .def(
          "__rmul__", [](const Constraint& c, double x) { return ScaledCopy(c, x, WeightScaling::Multiply); },
          nb::is_operator())
      .def(
          "__imul__",
          [](nb::pointer_and_handle<Constraint> self, double x) {
            ScaleWeight(*self.p, x, WeightScaling::Multiply);
            // Python rebinds the name on the left of *= to whatever is returned, so handing back
            // the same object keeps its identity. Other holders of this constraint, such as a list
            // containing it, see the new weight too.
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__truediv__", [](const Constraint& c, double x) { return ScaledCopy(c, x, WeightScaling::Divide); },
          nb::is_operator())
      .def(
          "__itruediv__",
          [](nb::pointer_and_handle<Constraint> self, double x) {
            ScaleWeight(*self.p, x, WeightScaling::Divide);
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__add__",
          [](ConstraintPtr self, ConstraintPtr other) {
            // Two constraints add up to a list, not to a merged constraint. The list shares both
            // operands, so for `l = a + b`, setting a.weight afterwards also shows in l[0].
            ConstraintList list;
            list.reserve(2);
            list.push_back(std::move(self));
            list.push_back(std::move(other));
            return list;
          },
          nb::is_operator())
      .def(
          "__radd__",
          [](nb::pointer_and_handle<Constraint> self, int32_t n) {
            // For sum([a, b, c]) Python evaluates 0 + a, which lands here and returns a itself; a
            // + b then makes a list of two, and adding c makes another list of three. The warning
            // appears once per sum, at the first step.
            CheckReflectedZero(n,
                               "If you see this message when calling the built-in sum() function, it is recommended "
                               "to use kestrum.sum() instead of the built-in function for efficiency");
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def("__str__", [](const Constraint& c) { return FormatConstraint(c, DisplayMode::Text); })
      .def("__repr__", [](const Constraint& c) { return FormatConstraint(c, DisplayMode::Repr); })
      .def("_repr_latex_",
           [](const Constraint& c) { return fmt::format("$\\displaystyle {}$", FormatConstraint(c, DisplayMode::Latex)); })
      .def_prop_ro("penalty", [](const Constraint& c) { return Poly(*c.penalty()); })
      .def_prop_ro("conditional", [](const Constraint& c) {
        const Conditional& conditional = c.conditional();
        const std::string_view name = ConditionalOperatorName(conditional.op);
        // An operator that has no name cannot be described to Python, so it is rejected before the
        // tuple is built.
        if (name.empty()) throw std::invalid_argument("invalid argument");
        // The third element depends on the operator: BW gives a (lower, right) tuple, every other
        // operator a single float. Callers in Python have to look at the name before unpacking it.
        nb::object bound = conditional.op == ConditionalOperator::BW
                               ? nb::object(nb::make_tuple(conditional.lower, conditional.right))
                               : nb::object(nb::float_(conditional.right));
        // The polynomial is copied into the result, so it does not depend on the constraint's
        // lifetime. The name is passed with its length because a string_view need not be
        // null-terminated.
        return nb::make_tuple(nb::cast(Poly(conditional.left)), nb::str(name.data(), name.size()), bound);
      })
      .def(
          "is_satisfied",
          [](const Constraint& c, nb::mapping mapping) {
            std::optional<ValueSubstitution> substitution = BuildValueSubstitution(mapping);
            // An unusable mapping is reported as an argument mismatch. With no further overload to
            // try, nanobind raises its usual TypeError for incompatible arguments.
            if (!substitution) throw nb::next_overload();
            const Poly& left = c.conditional().left;
            // The check comes before evaluation, which pairs the mapping's variables with those of
            // this polynomial.
            CheckSubstitutionAllocator(substitution->allocator, left);
            return IsSatisfiedBy(c.conditional(), EvaluatePolyWithMap(left, substitution->values));
          },
          "mapping"_a);
}

// Binds ConstraintList, a sequence of shared constraint pointers that mirrors the methods of a
// Python list. Adding lists copies pointers, not constraints, so the result and its operands refer
// to the same Constraint objects.
void BindConstraintListClass(nb::module_& m) {
  nb::class_<ConstraintList> cls(m, "ConstraintList");
  cls.attr("__array_priority__") = 10;

  // The iterator class is nested in ConstraintList's scope and has no constructor in Python;
  // instances come from __iter__ below.
  nb::class_<ConstraintListIterator>(cls, "Iterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](ConstraintListIterator& it) -> ConstraintPtr {
        // The list may have shrunk since the iterator was made: check the position against it every time.
        const auto& list = nb::cast<const ConstraintList&>(it.list);
        // Two limits apply. `end` hides elements appended during the loop, and the current size
        // guards against removals: if a list of 4 is cut to 1 after two steps, next is 2 and end
        // is 4, but 2 >= 1 stops the loop before an element out of range is read.
        if (it.next >= it.end || it.next >= list.size()) throw nb::stop_iteration();
        return list[it.next++];
      });

  // The sequence constructor precedes the iterable one, so lists and tuples take the first path,
  // while generators and sets, which are not sequences, fall through to the second.
  cls.def(nb::init<>())
      .def(
          "__init__",
          [](ConstraintList* self, nb::sequence arg) {
            std::optional<ConstraintList> items = ConstraintsOf(SequenceAsList(arg));
            // This exception ends the call; it does not make nanobind try the iterable overload.
            if (!items) throw nb::type_error("argument must be a sequence of Constraint");
            new (self) ConstraintList(std::move(*items));
          },
          "arg"_a)
      .def(
          "__init__",
          [](ConstraintList* self, nb::iterable arg) {
            // Items are gathered in a local list because iterating can run Python code and fail
            // halfway. The native object is constructed after the loop, so an error leaves nothing
            // half-built in `self`.
            ConstraintList items;
            for (nb::handle item : arg) {
              if (!nb::isinstance<Constraint>(item)) throw nb::type_error("argument must be an iterable of Constraint object");
              items.push_back(nb::cast<ConstraintPtr>(item));
            }
            new (self) ConstraintList(std::move(items));
          },
          "arg"_a)
      .def(
          "__eq__", [](const ConstraintList& a, const ConstraintList& b) { return a == b; }, nb::is_operator())
      .def(
          "__ne__", [](const ConstraintList& a, const ConstraintList& b) { return a != b; }, nb::is_operator())
      .def(
          "__add__",
          [](const ConstraintList& a, const ConstraintList& b) {
            ConstraintList result;
            // Reserving the total size first means one allocation for both inserts.
            result.reserve(a.size() + b.size());
            result.insert(result.end(), a.begin(), a.end());
            result.insert(result.end(), b.begin(), b.end());
            return result;
          },
          nb::is_operator())
      .def(
          "__add__",
          [](const ConstraintList& a, ConstraintPtr c) {
            ConstraintList result;
            result.reserve(a.size() + 1);
            result.insert(result.end(), a.begin(), a.end());
            result.push_back(std::move(c));
            return result;
          },
          nb::is_operator())
      .def(
          "__radd__",
          [](const ConstraintList& a, ConstraintPtr c) {
            ConstraintList result;
            result.reserve(a.size() + 1);
            result.insert(result.end(), a.begin(), a.end());
            result.push_back(std::move(c));
            return result;
          },
          nb::is_operator())
      .def(
          "__iadd__",
          [](nb::pointer_and_handle<ConstraintList> self, const ConstraintList& other) {
            ConstraintList& list = *self.p;
            // Room first: `other` may be this very list.
            const std::size_t n = other.size();
            // Without this, a push_back in the loop below could reallocate while its argument
            // refers to an element of the same storage.
            list.reserve(list.size() + n);
            // The bound was read before the first append. For `l += l` with two elements, n stays
            // 2 and the list ends with four; testing other.size() on each pass would never finish,
            // since it would grow along with i.
            for (std::size_t i = 0; i < n; ++i) list.push_back(other[i]);
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__iadd__",
          [](nb::pointer_and_handle<ConstraintList> self, ConstraintPtr c) {
            self.p->push_back(std::move(c));
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__mul__", [](const ConstraintList& l, double x) { return ScaledCopies(l, x, WeightScaling::Multiply); },
          nb::is_operator())
      .def(
          "__rmul__", [](const ConstraintList& l, double x) { return ScaledCopies(l, x, WeightScaling::Multiply); },
          nb::is_operator())
      .def(
          "__imul__",
          [](nb::pointer_and_handle<ConstraintList> self, double x) {
            ScaleWeights(*self.p, x, WeightScaling::Multiply);
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__truediv__", [](const ConstraintList& l, double x) { return ScaledCopies(l, x, WeightScaling::Divide); },
          nb::is_operator())
      .def(
          "__itruediv__",
          [](nb::pointer_and_handle<ConstraintList> self, double x) {
            ScaleWeights(*self.p, x, WeightScaling::Divide);
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def("__len__", [](const ConstraintList& l) { return l.size(); })
      .def(
          "__radd__",
          [](nb::pointer_and_handle<ConstraintList> self, int32_t n) {
            // Handles the first step of sum([l1, l2]), 0 + l1, by returning l1 itself. The next
            // step, l1 + l2, builds a new list, so l1 is not modified by the sum.
            CheckReflectedZero(n, "kestrum.sum() is recommended instead of built-in sum() for concatenating "
                                  "ConstraintList");
            return nb::borrow(self.h);
          },
          nb::is_operator())
      .def(
          "__getitem__", [](const ConstraintList& l, int64_t key) { return l[CheckedListPosition(l, key)]; },
          "key"_a)
      .def(
          "__setitem__",
          [](ConstraintList& l, int64_t key, ConstraintPtr value) { l[CheckedListPosition(l, key)] = std::move(value); },
          "key"_a, "value"_a)
      .def("__copy__", [](const ConstraintList& l) { return ConstraintList(l); })
      .def(
          "__deepcopy__", [](const ConstraintList& l, nb::handle) { return DeepCopy(l); }, "memo"_a = nb::none())
      .def(
          "__iter__",
          [](nb::handle self) {
            const auto& list = nb::cast<const ConstraintList&>(self);
            // Borrowing adds a reference to the list, and the size taken here fixes how far this
            // loop can go. Each call returns an independent iterator, so nested loops over one
            // list do not disturb each other.
            return ConstraintListIterator{nb::borrow(self), 0, list.size()};
          })
      .def("__str__", [](const ConstraintList& l) { return FormatConstraintList(l, DisplayMode::Text); })
      .def("__repr__", [](const ConstraintList& l) { return FormatConstraintList(l, DisplayMode::Repr); })
      .def("_repr_latex_",
           [](const ConstraintList& l) {
             // The LaTeX text is passed as an argument, so the braces it contains are not parsed
             // as format fields.
             return fmt::format("$\\displaystyle {}$", FormatConstraintList(l, DisplayMode::Latex));
           })
      .def(
          "append", [](ConstraintList& l, ConstraintPtr value) { l.push_back(std::move(value)); }, "value"_a)
      .def("clear", [](ConstraintList& l) { l.clear(); })
      .def(
          "extend",
          [](ConstraintList& l, nb::sequence sequence) {
            // Every item is converted before the list is touched: a wrong item raises and leaves
            // the list unchanged, and extending a list with itself inserts from a separate copy.
            std::optional<ConstraintList> items = ConstraintsOf(SequenceAsList(sequence));
            if (!items) throw nb::type_error("ConstraintList.extend(x): x must be a list of Constraint");
            l.insert(l.end(), items->begin(), items->end());
          },
          "sequence"_a)
      .def(
          "insert",
          [](ConstraintList& l, int64_t index, ConstraintPtr value) { InsertClamped(l, index, std::move(value)); },
          "index"_a, "value"_a)
      .def(
          "remove", [](ConstraintList& l, const Constraint& value) { RemoveIdentical(l, &value); }, "value"_a)
      .def(
          "pop", [](ConstraintList& l, std::optional<int64_t> index) { return PopEntry(l, index); },
          "index"_a = nb::none())
      .def(
          "count", [](const ConstraintList& l, const Constraint& value) { return CountIdentical(l, &value); },
          "value"_a)
      .def(
          "index",
          [](const ConstraintList& l, const Constraint& value) {
            // The three overloads pass an absent limit as nullopt rather than as a number. Giving
            // `end` without `start` matches none of them and raises a TypeError.
            return IndexOfIdentical(l, value, std::nullopt, std::nullopt);
          },
          "value"_a)
      .def(
          "index",
          [](const ConstraintList& l, const Constraint& value, int64_t start) {
            return IndexOfIdentical(l, value, start, std::nullopt);
          },
          "value"_a, "start"_a)
      .def(
          "index",
          [](const ConstraintList& l, const Constraint& value, int64_t start, int64_t end) {
            return IndexOfIdentical(l, value, start, end);
          },
          "value"_a, "start"_a, "end"_a)
      .def("reverse", [](ConstraintList& l) { std::reverse(l.begin(), l.end()); })
      .def("copy", [](const ConstraintList& l) { return ConstraintList(l); });
}

// Binds the factory functions. The formulation is keyword-only where it is accepted, so a third
// positional argument is always the label; equal_to and one_hot take no formulation.
void BindPolyFactories(nb::module_& m) {
  const PenaltyFormulationArgument default_formulation = PenaltyFormulation::Default;
  m.def(
      "equal_to",
      [](const Poly& poly, double right, std::string label) { return equal_to(poly, right, std::move(label)); },
      "poly"_a, "right"_a, "label"_a = "");
  // One-hot is an equality with right side 1: for binary x, y and z, x + y + z equals 1 exactly
  // when one of them is 1 and the other two are 0.
  m.def(
      "one_hot", [](const Poly& poly, std::string label) { return equal_to(poly, 1.0, std::move(label)); }, "poly"_a,
      "label"_a = "");
  m.def(
      "less_equal",
      [](const Poly& poly, double right, std::string label, const PenaltyFormulationArgument& formulation) {
        // The argument type is wider than the enum, so it is reduced to a PenaltyFormulation
        // before the native factory is called.
        const PenaltyFormulation f = ToPenaltyFormulation(formulation);
        return less_equal(poly, right, std::move(label), f);
      },
      "poly"_a, "right"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = default_formulation);
  m.def(
      "greater_equal",
      [](const Poly& poly, double right, std::string label, const PenaltyFormulationArgument& formulation) {
        const PenaltyFormulation f = ToPenaltyFormulation(formulation);
        return greater_equal(poly, right, std::move(label), f);
      },
      "poly"_a, "right"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = default_formulation);
  m.def(
      "clamp",
      [](const Poly& poly, Bounds bounds, std::string label, const PenaltyFormulationArgument& formulation) {
        const PenaltyFormulation f = ToPenaltyFormulation(formulation);
        // Either half of the pair may be None, as in (None, 5.0); it arrives as an empty optional
        // and is passed on unchanged.
        return clamp(poly, bounds.first, bounds.second, std::move(label), f);
      },
      "poly"_a, "bounds"_a, "label"_a = "", nb::kw_only(), "penalty_formulation"_a = default_formulation);
}

}  // namespace

// Registers everything on the given module. nanobind converts default arguments to Python objects
// when a function is defined, not when it is called, so the enum is registered ahead of the
// factories that use one of its values as a default.
void BindConstraint(nb::module_& m) {
  BindPenaltyFormulationEnum(m);
  BindConstraintClass(m);
  BindConstraintListClass(m);
  BindPolyFactories(m);
}

}  // namespace libzor

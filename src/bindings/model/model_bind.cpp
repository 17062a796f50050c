// The Python classes of models and of what a conversion is asked for: the
// conversion enums, Degree, AcceptableDegrees and Model.
#include <nanobind/nanobind.h>
#include <nanobind/operators.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <variant>

#include "array/matrix.hpp"
#include "bindings/core/real_number.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "core/variable.hpp"
#include "model/model.hpp"
#include "model/model_text.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace libzor {

/// A degree dictionary argument of AcceptableDegrees: any dict (subclasses too), read later.
struct DegreeDict {
  // An owning reference, so the dict outlives the caster that filled it. Keys and values are not
  // checked until DegreesOfDict reads them.
  nanobind::dict dict;
};

}  // namespace libzor

namespace nanobind::detail {

// The specialization has to be visible before the first binding that takes a DegreeDict, which is
// why it stands ahead of the registrars instead of next to them.
template <>
struct type_caster<libzor::DegreeDict> {
  // The text is only the annotation shown in signatures. It spells out what DegreesOfDict and
  // DegreeOfValue accept later, so it has to change together with them.
  NB_TYPE_CASTER(libzor::DegreeDict,
                 const_name("dict[typing.Union[kestrum.VariableType, typing.Literal['Binary', 'Ising', 'Integer', "
                            "'Real']], typing.Union[kestrum.Degree, typing.Literal['Zero', 'Linear', 'Quadratic', "
                            "'Cubic', 'Quartic', 'HighOrder'], int]]"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    // Returning false tells nanobind that the argument does not match. A dict with wrong contents
    // still passes here and fails later with the more precise error of DegreeOfValue.
    if (!PyDict_Check(src.ptr())) return false;
    value.dict = borrow<dict>(src);
    return true;
  }

  static handle from_cpp(const libzor::DegreeDict& value, rv_policy, cleanup_list*) noexcept {
    // The caller receives a new reference to the same dict, not a copy. This path runs at
    // registration, when the default arguments of AcceptableDegrees become Python objects.
    return value.dict.inc_ref();
  }
};

}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

// Position i here is slot i of TypeDegreeLimits, both when a dict is read and when one is built.
// Reordering the array would silently attach limits to other variable types.
constexpr VariableType kVariableTypes[] = {VariableType::Binary, VariableType::Ising, VariableType::Integer,
                                           VariableType::Real};

using ConstraintPtr = std::shared_ptr<Constraint>;
/// One constraint or a list of them, as the Python arguments take them.
using ConstraintsArgument = std::variant<ConstraintPtr, ConstraintList>;

void BindConversionEnums(nb::module_& m) {
  nb::enum_<IntegerEncodingMethod> integer(m, "IntegerEncodingMethod");
  integer.value("Unary", IntegerEncodingMethod::Unary)
      .value("Linear", IntegerEncodingMethod::Linear)
      .value("Binary", IntegerEncodingMethod::Binary)
      .value("Default", IntegerEncodingMethod::Default);
  DefineEnumText(integer);

  nb::enum_<RealEncodingMethod> real(m, "RealEncodingMethod");
  real.value("Random4", RealEncodingMethod::Random4)
      .value("Random8", RealEncodingMethod::Random8)
      .value("Random16", RealEncodingMethod::Random16)
      .value("Random32", RealEncodingMethod::Random32);
  DefineEnumText(real);

  // The aliases are members of their own that iteration and lookup by value skip.
  nb::enum_<QuadratizationMethod> quadratization(m, "QuadratizationMethod");
  quadratization.value("IshikawaKZFD", QuadratizationMethod::IshikawaKZFD)
      .value("Substitute", QuadratizationMethod::Substitute)
      .value("ISHIKAWA_KZFD", QuadratizationMethod::IshikawaKZFD, "deprecated, use IshikawaKZFD")
      .value("SUBSTITUTION", QuadratizationMethod::Substitute, "deprecated, use Substitute");
  DefineEnumText(quadratization);

  nb::enum_<Degree> degree(m, "Degree");
  degree.value("Zero", Degree::Zero)
      .value("Linear", Degree::Linear)
      .value("Quadratic", Degree::Quadratic)
      .value("Cubic", Degree::Cubic)
      .value("Quartic", Degree::Quartic)
      .value("HighOrder", Degree::HighOrder);
  DefineEnumText(degree);
}

// nanobind translates std::invalid_argument into a Python ValueError, so a degree of the wrong
// type and an int out of range are reported the same way.
[[noreturn]] void ThrowDegreeConversion(nb::handle value) {
  throw std::invalid_argument(fmt::format("conversion from {} to enum type {} failed", value, "Degree"));
}

// A Degree member, a name (any letter case) or an int 0..5.
Degree DegreeOfValue(nb::handle value) {
  if (nb::isinstance<Degree>(value)) return nb::cast<Degree>(value);
  // A string is settled entirely by ParseDegree and never reaches the error at the end of this
  // function.
  if (PyUnicode_Check(value.ptr())) return ParseDegree(nb::cast<std::string>(value));
  // Python's bool is a subclass of int, so True passes this check and is read as 1.
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    // An int too large for long long sets overflow and raises no Python error, so 2**70 falls
    // through to the conversion error, just as -1 and 6 do.
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && n >= 0 && n <= static_cast<long long>(Degree::HighOrder)) return static_cast<Degree>(n);
  }
  ThrowDegreeConversion(value);
}

// The member key wins over the exact type name; other keys are ignored.
TypeDegreeLimits DegreesOfDict(const nb::dict& dict) {
  // Value-initialised, so a variable type that the dict does not mention keeps a zero limit. An
  // empty dict is therefore valid and gives zero for every type.
  TypeDegreeLimits degrees{};
  for (std::size_t i = 0; i < std::size(kVariableTypes); ++i) {
    const nb::object member = nb::cast(kVariableTypes[i]);
    const nb::str name(VariableTypeName(kVariableTypes[i]));
    // With {VariableType.Binary: 2, "Binary": 1} the member key is found first and the limit
    // becomes 2; the string entry is not even converted, so a bad value there goes unnoticed. Key
    // names must match exactly, unlike degree names, whose letter case does not matter.
    if (dict.contains(member)) {
      degrees[i] = DegreeOfValue(dict[member]);
    } else if (dict.contains(name)) {
      degrees[i] = DegreeOfValue(dict[name]);
    }
  }
  return degrees;
}

// Builds a fresh dict with an entry for each of the four variable types. Changing the dict that a
// property returned therefore does not change the AcceptableDegrees it came from.
nb::dict DictOfDegrees(const TypeDegreeLimits& degrees) {
  nb::dict dict;
  for (std::size_t i = 0; i < std::size(kVariableTypes); ++i) dict[nb::cast(kVariableTypes[i])] = nb::cast(degrees[i]);
  return dict;
}

// The VariableType and Degree enums must be registered before this runs, because the default
// arguments cast their members to Python objects right here.
void BindAcceptableDegrees(nb::module_& m) {
  nb::class_<AcceptableDegrees> cls(m, "AcceptableDegrees");
  // Each call makes a separate dict, so the three defaults are distinct objects. They are then
  // shared by all later Python calls, which is harmless as long as the constructor only reads
  // them.
  const auto all_zero = [] { return DegreeDict{DictOfDegrees(TypeDegreeLimits{})}; };
  cls.def(
         "__init__",
         [](AcceptableDegrees* self, const DegreeDict& objective, const DegreeDict& equality,
            const DegreeDict& inequality) {
           // The value is completed in a local first and placed into self last, so an exception
           // from a bad degree leaves no half-filled object. The predicate is not a Python
           // argument and keeps its default.
           AcceptableDegrees degrees;
           degrees.objective = DegreesOfDict(objective.dict);
           degrees.equality_constraints = DegreesOfDict(equality.dict);
           degrees.inequality_constraints = DegreesOfDict(inequality.dict);
           new (self) AcceptableDegrees(degrees);
         },
         "objective"_a = all_zero(), "equality_constraints"_a = all_zero(), "inequality_constraints"_a = all_zero())
      .def_prop_ro("objective", [](const AcceptableDegrees& d) { return DictOfDegrees(d.objective); },
                   nb::sig("def objective(self) -> dict[kestrum.VariableType, kestrum.Degree]"))
      .def_prop_ro("equality_constraints",
                   [](const AcceptableDegrees& d) { return DictOfDegrees(d.equality_constraints); },
                   nb::sig("def equality_constraints(self) -> dict[kestrum.VariableType, kestrum.Degree]"))
      .def_prop_ro("inequality_constraints",
                   [](const AcceptableDegrees& d) { return DictOfDegrees(d.inequality_constraints); },
                   nb::sig("def inequality_constraints(self) -> dict[kestrum.VariableType, kestrum.Degree]"));
}

// One Variable handle per record, on the allocator that the model's polynomials share.
nb::list VariablesOf(const Model& model, bool with_penalty) {
  // The shared pointer goes into each handle together with the id, so a handle does not depend on
  // the address of a record.
  const std::shared_ptr<VariableAllocator> allocator = model.FindAllocator();
  // The ids first: making Python objects may run code that adds variables and moves the records.
  std::vector<uint32_t> ids;
  for (const VariableRecord* record : model.get_variables(with_penalty)) ids.push_back(record->id);
  nb::list result;
  for (uint32_t id : ids) result.append(nb::cast(VariableWrapper{id, allocator}));
  return result;
}

void BindModelClass(nb::module_& m) {
  nb::class_<Model> cls(m, "Model");
  // With this tag an operand of another type makes the method return NotImplemented instead of
  // raising, so Python can go on to try the other operand's method.
  const auto op = nb::is_operator();

  cls.def(nb::init<>())
      .def(
          "__init__", [](Model* self, Objective objective) { new (self) Model(std::move(objective)); },
          "objective"_a)
      .def(
          "__init__",
          [](Model* self, ConstraintsArgument constraint) {
            // The generic lambda is compiled once per alternative, and each instance picks the
            // Model constructor for a single constraint or for a list. Placement new builds the
            // model in the storage nanobind has already allocated.
            std::visit([&](auto&& c) { new (self) Model(std::move(c)); }, std::move(constraint));
          },
          "constraint"_a)
      .def(
          "__init__",
          [](Model* self, Objective objective, ConstraintsArgument constraint) {
            // The objective is captured by reference and moved from inside the lambda. That is
            // sound because std::visit calls it exactly once.
            std::visit([&](auto&& c) { new (self) Model(std::move(objective), std::move(c)); },
                       std::move(constraint));
          },
          "objective"_a, "constraint"_a);

  // These operators also return NotImplemented for other types, and Python then falls back to
  // identity: comparing a model with 3 gives False, not an error. Hence the signature accepts any
  // object.
  cls.def(nb::self == nb::self, nb::sig("def __eq__(self, arg: object, /) -> bool"))
      .def(nb::self != nb::self, nb::sig("def __ne__(self, arg: object, /) -> bool"));

  // In place: the very Python object comes back.
  cls.def(
         "__iadd__",
         [](nb::pointer_and_handle<Model> self, const Poly& poly) {
           *self.p += poly;
           // Python binds the left-hand name to whatever __iadd__ returns, and borrow adds the
           // reference that this result must own.
           return nb::borrow(self.h);
         },
         op, nb::sig("def __iadd__(self, arg: kestrum.Poly, /) -> kestrum.Model"))
      .def(
          "__iadd__",
          [](nb::pointer_and_handle<Model> self, ConstraintPtr constraint) {
            *self.p += std::move(constraint);
            return nb::borrow(self.h);
          },
          op, nb::sig("def __iadd__(self, arg: kestrum.Constraint, /) -> kestrum.Model"))
      .def(
          "__iadd__",
          [](nb::pointer_and_handle<Model> self, const ConstraintList& constraints) {
            *self.p += constraints;
            return nb::borrow(self.h);
          },
          op, nb::sig("def __iadd__(self, arg: kestrum.ConstraintList, /) -> kestrum.Model"));

  // The model is the left operand in both directions: p + m adds p to m's objective.
  for (const char* name : {"__add__", "__radd__"}) {
    // Both names share one set of functions that take the model as const and return a new one.
    // Python reaches __radd__ only when the left operand's own __add__ has declined.
    cls.def(name, [](const Model& model, const Poly& poly) { return model + poly; }, op)
        .def(name, [](const Model& model, ConstraintPtr constraint) { return model + std::move(constraint); }, op)
        .def(name, [](const Model& model, const ConstraintList& constraints) { return model + constraints; }, op);
  }

  // Only a Poly can be subtracted, and no __rsub__ is defined, so unlike addition this class gives
  // no meaning to a model on the right of a minus.
  cls.def(
         "__isub__",
         [](nb::pointer_and_handle<Model> self, const Poly& poly) {
           *self.p -= poly;
           return nb::borrow(self.h);
         },
         op, nb::sig("def __isub__(self, arg: kestrum.Poly, /) -> kestrum.Model"))
      .def("__sub__", [](const Model& model, const Poly& poly) { return model - poly; }, op);

  // The objective getter returns by value, so Python gets its own C++ copy and a change takes
  // effect through the setter. The constraints getter instead refers into the model, and
  // reference_internal keeps the model alive while that list is in use.
  cls.def_prop_rw(
         "objective", [](const Model& model) { return model.objective; },
         [](Model& model, Objective objective) { model.objective = std::move(objective); })
      .def_prop_rw(
          "constraints", [](Model& model) -> ConstraintList& { return model.constraints.mutable_list(); },
          [](Model& model, ConstraintsArgument constraint) {
            std::visit(
                [&](auto&& c) {
                  // Assigning replaces the whole list. A single constraint is wrapped first, so
                  // afterwards the model holds exactly that one; nothing is appended.
                  if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ConstraintPtr>) {
                    model.constraints = ConstraintList{std::move(c)};
                  } else {
                    model.constraints = std::move(c);
                  }
                },
                std::move(constraint));
          },
          nb::for_getter(nb::rv_policy::reference_internal))
      .def_prop_ro(
          "variables", [](const Model& model) { return VariablesOf(model, false); },
          "alias of `~kestrum.Model.get_variables`", nb::sig("def variables(self) -> list[kestrum.Variable]"))
      .def(
          "get_variables", [](const Model& model, bool with_penalty) { return VariablesOf(model, with_penalty); },
          "with_penalty"_a = false, nb::sig("def get_variables(self, with_penalty: bool = False) -> list[kestrum.Variable]"));

  // The enum defaults are cast to Python objects while this definition runs, so
  // BindConversionEnums must have registered their types by then.
  cls.def(
      "to_intermediate_model",
      [](Model& model, const AcceptableDegrees& degrees, const EnumArgument<IntegerEncodingMethod>& integer,
         const EnumArgument<RealEncodingMethod>& real, const EnumArgument<QuadratizationMethod>& quadratization,
         RealArgument substitution_multiplier) {
        // Names are resolved before any work, in parameter order.
        ConversionOptions options;
        options.integer_encoding_method = ToIntegerEncodingMethod(integer);
        options.real_encoding_method = ToRealEncodingMethod(real);
        options.quadratization_method = ToQuadratizationMethod(quadratization);
        options.substitution_multiplier = substitution_multiplier.value;
        // The acceptable degrees travel as three separate limit arrays plus the predicate, which
        // Python code cannot set through the constructor above.
        return model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                           degrees.inequality_constraints, degrees.predicate, options);
      },
      "acceptable_degrees"_a, "integer_encoding_method"_a = IntegerEncodingMethod::Default,
      "real_encoding_method"_a = RealEncodingMethod::Random16,
      "quadratization_method"_a = QuadratizationMethod::IshikawaKZFD, "substitution_multiplier"_a = 1.0);

  // The text methods differ only in the format spec: none for str, r for repr and l for LaTeX.
  // Notebooks look up _repr_latex_ by that name and expect the dollar signs around the formula.
  cls.def("to_unconstrained_poly", [](const Model& model) { return model.to_unconstrained_poly(); })
      .def("copy", [](const Model& model) { return model.DeepCopy(); })
      .def("__str__", [](const Model& model) { return fmt::format("{}", model); })
      .def("__repr__", [](const Model& model) { return fmt::format("{:r}", model); })
      .def("_repr_latex_", [](const Model& model) { return fmt::format("$\\displaystyle {:l}$", model); });
}

}  // namespace

// The order matters: nanobind converts default arguments at definition time, and both later steps
// use enum members as defaults, so the enums come first.
void BindModel(nb::module_& m) {
  BindConversionEnums(m);
  BindAcceptableDegrees(m);
  BindModelClass(m);
}

}  // namespace libzor

/*
 * Exposes the variable generator to Python: the read-only list of its variables, plus calls that
 * make a scalar, an array or a matrix. The lambdas pass converted arguments to the generate and
 * make functions, whose new variables belong to the generator's allocator. The name "array"
 * carries two groups of overloads: typing-only ones, which spell out result dimensions for type
 * checkers and refuse a real generator, then working ones. Once the overloads stand, array and
 * matrix each get a message builder for calls that none of them takes.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "array/matrix.hpp"
#include "array/poly_array.hpp"
#include "array/variable_generator.hpp"
#include "bindings/array/variable_arguments.hpp"
#include "bindings/module/overload_errors.hpp"
#include "bindings/module/registrars.hpp"
#include "core/variable.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Body of the typing-only overloads: their first parameter takes only None,
// so a call on a generator passes on to the next overload.
[[noreturn]] void NotImplemented() { throw std::runtime_error("not implemented"); }

// The default for bounds, equal to (None, None) in Python: neither end is given by the caller.
nb::object NoBounds() { return nb::make_tuple(nb::none(), nb::none()); }

constexpr const char* kTypeText = "typing.Union[typing.Literal['Binary', 'Ising', 'Integer', 'Real'], kestrum.VariableType]";
// Exactly a (lower, upper) pair: any other length is refused.
constexpr const char* kBoundsText = "tuple[typing.Optional[float], typing.Optional[float]]";

// ShapeType only has to be a type that can be registered; what a type checker reads comes from
// shape_text and result_text. The parameters match the working shape overload in name and order,
// so the stub shows the same call with a more exact result.
template <typename ShapeType>
void DefShapeTypingOverload(nb::class_<VariableGenerator>& cls, const char* shape_text, const char* result_text) {
  cls.def(
      "array",
      [](std::nullptr_t, const VariableTypeArgument&, ShapeType, nb::tuple, const std::string&) { NotImplemented(); },
      nb::arg("type").hint(kTypeText), nb::arg("shape").hint(shape_text),
      nb::arg("bounds").hint(kBoundsText) = NoBounds(), nb::arg("name") = "", nb::return_hint(result_text));
}

// A call of array or matrix that no overload takes: the two forms, in a line or two instead
// of every typing overload. The usual slip, positional dimensions with bounds= or name= (the
// positional form takes neither), gets the call with the dimensions as one shape tuple.
template <const char* kName>
std::string ShapeCallMessage(PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  const std::string name = kName;
  // The views point into UTF-8 text cached inside the keyword strings, so they stay valid while
  // kwnames does, which covers this call.
  std::vector<std::string_view> keywords;
  // kwnames is null when the call has no keywords; the loop then ends at once.
  for (Py_ssize_t j = 0; kwnames != nullptr && j < PyTuple_GET_SIZE(kwnames); ++j) {
    const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, j));
    if (text == nullptr) throw nb::python_error();
    keywords.emplace_back(text);
  }
  // nargs counts the generator, the type and the dimensions, so 4 means at least two dimensions.
  // For g.array(t, 2, 3, name="x") it is exactly 4, and args[2] and args[3] are the 2 and the 3.
  // With one dimension the shape form already accepts bounds= and name=, so that is not this slip.
  bool slip = nargs >= 4 && !keywords.empty();
  for (std::size_t i = 2; slip && i < nargs; ++i) slip = PyLong_Check(args[i]);
  // One keyword other than these two drops the suggestion, since the rewritten call would fail as
  // well.
  for (std::string_view keyword : keywords) slip = slip && (keyword == "bounds" || keyword == "name");
  if (slip) {
    // For g.array(t, 2, 3, name="x") this builds array(t, (2, 3), name="x"), with each value in
    // its short repr. The closing parenthesis of the call is added in the return below.
    std::string call = name + "(" + ShortRepr(args[1]) + ", (";
    for (std::size_t i = 2; i < nargs; ++i) call.append(i > 2 ? ", " : "").append(ShortRepr(args[i]));
    call += ")";
    // Keyword values follow the positional ones in args, in the order of kwnames, so keyword j has
    // its value at args[nargs + j].
    for (std::size_t j = 0; j < keywords.size(); ++j) {
      call.append(", ").append(keywords[j]).append("=").append(ShortRepr(args[nargs + j]));
    }
    return name + "() takes bounds= and name= only with the shape as one tuple: " + call + ")";
  }
  std::string given;
  // Starts at 1 to leave out the generator itself. Only type names are listed: a string, a float
  // and name=3 give "str, float, name=int".
  for (std::size_t i = 1; i < nargs; ++i) given.append(i > 1 ? ", " : "").append(Py_TYPE(args[i])->tp_name);
  for (std::size_t j = 0; j < keywords.size(); ++j) {
    given.append(given.empty() ? "" : ", ").append(keywords[j]).append("=").append(Py_TYPE(args[nargs + j])->tp_name);
  }
  return name + "() does not take (" + given + "): call it as " + name +
         "(type, shape, bounds=(lower, upper), name=\"\") with the shape an int or a tuple of ints, or as " + name +
         "(type, *dims)";
}

// Named arrays because a string literal cannot be a template argument; their addresses select the
// instance of ShapeCallMessage.
constexpr char kArray[] = "array";
constexpr char kMatrix[] = "matrix";

}  // namespace

void BindVariableGenerator(nb::module_& m) {
  nb::class_<VariableGenerator> cls(m, "VariableGenerator");
  cls.def(nb::init<>())
      .def_prop_ro("variables",
                   [](const VariableGenerator& g) {
                     std::vector<VariableWrapper> variables;
                     variables.reserve(g.allocator->size());
                     // Ids run from 0 without gaps, so counting up to the allocator's size reaches
                     // each variable in order of id.
                     for (uint32_t id = 0; id < g.allocator->size(); ++id) variables.push_back({id, g.allocator});
                     return variables;
                   })
      .def(
          "scalar",
          [](VariableGenerator& g, const VariableTypeArgument& type, nb::tuple bounds, const std::string& name) {
            return GenerateScalar(g, type, bounds, name);
          },
          nb::arg("type").hint(kTypeText), nb::arg("bounds").hint(kBoundsText) = NoBounds(), nb::arg("name") = "");

  // array: typing-only overloads first, one per way of writing the shape
  // (tuple[()], an int or tuple[int], tuple[int, int], ... ; then 1 to 4 positional dimensions).
  DefShapeTypingOverload<nb::tuple>(cls, "tuple[()]", "kestrum.PolyArray[Dim0]");
  // The one typing overload whose hint admits a bare int beside a tuple, hence ShapeArgument in
  // place of nb::tuple.
  DefShapeTypingOverload<const ShapeArgument&>(cls, "typing.Union[tuple[int], int]", "kestrum.PolyArray[Dim1]");
  DefShapeTypingOverload<nb::tuple>(cls, "tuple[int, int]", "kestrum.PolyArray[Dim2]");
  DefShapeTypingOverload<nb::tuple>(cls, "tuple[int, int, int]", "kestrum.PolyArray[Dim3]");
  DefShapeTypingOverload<nb::tuple>(cls, "tuple[int, int, int, int]", "kestrum.PolyArray[Dim4]");
  using Type = const VariableTypeArgument&;
  using None = std::nullptr_t;
  const auto type_arg = nb::arg("type").hint(kTypeText);
  const auto dim = [](const char* name) { return nb::arg(name).hint("int"); };
  // None stands in for the dimensions too, because this body never runs; the hint makes them read
  // as int.
  cls.def("array", [](None, Type, None) { NotImplemented(); }, type_arg, dim("arg0"),
          nb::return_hint("kestrum.PolyArray[Dim1]"));
  cls.def("array", [](None, Type, None, None) { NotImplemented(); }, type_arg, dim("arg0"), dim("arg1"),
          nb::return_hint("kestrum.PolyArray[Dim2]"));
  cls.def("array", [](None, Type, None, None, None) { NotImplemented(); }, type_arg, dim("arg0"), dim("arg1"),
          dim("arg2"), nb::return_hint("kestrum.PolyArray[Dim3]"));
  cls.def("array", [](None, Type, None, None, None, None) { NotImplemented(); }, type_arg, dim("arg0"),
          dim("arg1"), dim("arg2"), dim("arg3"), nb::return_hint("kestrum.PolyArray[Dim4]"));

  // The working overloads: a shape argument, then positional dimensions.
  cls.def(
      "array",
      [](VariableGenerator& g, const VariableTypeArgument& type, const ShapeArgument& shape, nb::tuple bounds,
         const std::string& name) { return GenerateArray(g, type, shape, bounds, name); },
      type_arg, nb::arg("shape").hint("tuple[int, int, int, int, int, typing_extensions.Unpack[tuple[int, ...]]]"),
      nb::arg("bounds").hint(kBoundsText) = NoBounds(), nb::arg("name") = "",
      nb::return_hint("kestrum.PolyArray[Dim]"));
  // Comes after the shape form because overloads are tried in order and nb::args would also take a
  // lone tuple. It accepts no keywords, which is why bounds= and name= need the shape form.
  cls.def(
      "array",
      [](VariableGenerator& g, const VariableTypeArgument& type, nb::args shape) {
        return GenerateArrayPositional(g, type, shape);
      },
      type_arg, dim("shape"), nb::return_hint("kestrum.PolyArray[Dim]"));

  cls.def(
      "matrix",
      [](VariableGenerator& g, const VariableTypeArgument& type, const MatrixShapeArgument& shape, nb::tuple bounds,
         const std::string& name) {
        // Type, shape and bounds are parsed together before MakeMatrix gets the allocator, so a
        // bad argument raises before any variable is added.
        const BlockArguments block = ParseBlockArguments(type, shape, bounds);
        return MakeMatrix(g.allocator, block.type, name, block.shape, block.bounds.lower, block.bounds.upper);
      },
      type_arg, nb::arg("shape").hint("typing.Union[int, tuple[int, ...]]"),
      nb::arg("bounds").hint(kBoundsText) = NoBounds(), nb::arg("name") = "");
  cls.def(
      "matrix",
      [](VariableGenerator& g, const VariableTypeArgument& type, nb::args shape) {
        // No name and no bounds can be given here: the name is empty and MakeMatrix falls back on
        // its own default bounds.
        return MakeMatrix(g.allocator, ResolveVariableType(type), "", ParsePositionalShape(shape));
      },
      type_arg, dim("shape"));

  // Must follow the last def of both names: the attribute exists only after a def, and the
  // function fetched here has to hold the complete set of overloads.
  SetOverloadErrorMessage(cls.attr("array"), &ShapeCallMessage<kArray>);
  SetOverloadErrorMessage(cls.attr("matrix"), &ShapeCallMessage<kMatrix>);
}

}  // namespace libzor

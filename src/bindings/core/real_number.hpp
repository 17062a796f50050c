// Python objects read as real numbers. Complex numbers never convert: Python's
// float() refuses complex, but numpy's complex scalars and arrays would give
// their real part with a mere warning. A conversion that warns is refused too,
// since its value is one the object itself calls doubtful.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace libzor {

/// What a conversion tries after Python's float conversion fails (never for floats).
enum class IntegerFallback : uint8_t {
  None,   ///< the float conversion only
  Int32,  ///< the binding layer's 32-bit integer conversion
  Int64,  ///< Python's int() within signed 64 bits
};

/// complex (numpy's complex128 among its subclasses) or a numpy complex scalar.
bool IsComplexScalar(nanobind::handle object);

/// A complex scalar or a numpy array of a complex type.
bool IsComplexNumber(nanobind::handle object);

/// Python's float conversion of `object`, then the fallback. nullopt, with no Python error pending, for a
/// complex number, an object neither conversion takes, and one whose conversion warns (the warning is
/// recorded, not shown).
std::optional<double> RealNumberValue(nanobind::handle object, IntegerFallback fallback = IntegerFallback::None);

/// The Python int of a constant used as an index (`__index__`): it must hold an integer
/// exactly, so nothing is truncated; TypeError `message` otherwise.
nanobind::object IndexValue(double value, const char* message);

/// A `float` parameter that refuses complex numbers (in place of a `double` one).
struct RealArgument {
  double value = 0.0;
};

/// The value of an optional argument.
inline std::optional<double> OptionalValue(const std::optional<RealArgument>& argument) {
  return argument ? std::optional<double>(argument->value) : std::nullopt;
}

/// Conversion of RealArgument: without implicit conversions an exact float only, with them RealNumberValue.
bool ConvertRealArgument(nanobind::handle source, uint8_t flags, double& value) noexcept;

}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::RealArgument> {
  NB_TYPE_CASTER(libzor::RealArgument, const_name("float"))

  bool from_python(handle source, uint8_t flags, cleanup_list*) noexcept {
    return libzor::ConvertRealArgument(source, flags, value.value);
  }

  static handle from_cpp(libzor::RealArgument argument, rv_policy, cleanup_list*) noexcept {
    return PyFloat_FromDouble(argument.value);
  }
};

}  // namespace nanobind::detail

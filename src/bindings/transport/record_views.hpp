// Python views of the fields of the clients' parameter and result records.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace libzor {

/// datetime.timedelta of a time in milliseconds; parts of a microsecond are dropped (toward zero).
nanobind::object TimedeltaFromMilliseconds(double milliseconds);
/// datetime.timedelta of a whole number of milliseconds, exactly.
nanobind::object TimedeltaFromMilliseconds(std::chrono::milliseconds milliseconds);

/// datetime.timedelta of a time in seconds, each part truncated toward zero; OverflowError
/// beyond timedelta's range (infinite and NaN included).
nanobind::object TimedeltaFromSeconds(double seconds);

/// A read-only one-dimensional numpy array over `size` elements at `data`, owned by `owner`.
template <typename T>
nanobind::ndarray<nanobind::numpy, const T, nanobind::ndim<1>> ReadOnlyArray(const T* data, std::size_t size,
                                                                            nanobind::handle owner) {
  static const T empty{};
  const std::size_t shape[1] = {size};
  return nanobind::ndarray<nanobind::numpy, const T, nanobind::ndim<1>>(size == 0 ? &empty : data, 1, shape, owner);
}

/// A duration argument: a whole number of milliseconds (an int of 32 bits), a datetime.timedelta,
/// a float of seconds, or None.
struct MillisecondsArgument {
  std::optional<std::chrono::milliseconds> value;
  /// A timedelta whose count of microseconds exceeds 64 bits: refused by Get.
  bool too_large = false;

  /// The value; std::overflow_error "{name} is too large: ..." for a timedelta beyond the range.
  std::optional<std::chrono::milliseconds> Get(std::string_view name) const;
};

/// A duration argument in whole seconds: an int of 32 bits, a datetime.timedelta or a float
/// (both truncated toward zero), or None; True and False count as ints only with `AcceptsBool`.
template <bool AcceptsBool>
struct WholeSecondsArgument {
  std::optional<std::chrono::seconds> value;
};

/// The conversions of WholeSecondsArgument: false for an object of no accepted form.
bool ReadWholeSeconds(nanobind::handle src, bool accepts_bool, std::optional<std::chrono::seconds>& value) noexcept;
/// None, or the timedelta of the seconds (nullptr with the Python error set on failure).
nanobind::handle WholeSecondsToPython(const std::optional<std::chrono::seconds>& value) noexcept;

/// A duration argument held as seconds: a float (or anything float() accepts), a
/// datetime.timedelta, or None.
struct SecondsArgument {
  std::optional<double> value;
};

}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::SecondsArgument> {
  // Taken in any of its forms, given back as a timedelta or None.
  NB_TYPE_CASTER(libzor::SecondsArgument,
                 io_name("typing.Union[float, datetime.timedelta]", "typing.Optional[datetime.timedelta]"))
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept;
  static handle from_cpp(const libzor::SecondsArgument& value, rv_policy, cleanup_list*) noexcept;
};

template <bool AcceptsBool>
struct type_caster<libzor::WholeSecondsArgument<AcceptsBool>> {
  NB_TYPE_CASTER(libzor::WholeSecondsArgument<AcceptsBool>,
                 io_name("typing.Union[int, datetime.timedelta]", "typing.Optional[datetime.timedelta]"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    return libzor::ReadWholeSeconds(src, AcceptsBool, value.value);
  }
  static handle from_cpp(const libzor::WholeSecondsArgument<AcceptsBool>& value, rv_policy, cleanup_list*) noexcept {
    return libzor::WholeSecondsToPython(value.value);
  }
};

template <>
struct type_caster<libzor::MillisecondsArgument> {
  NB_TYPE_CASTER(libzor::MillisecondsArgument,
                 io_name("typing.Union[int, datetime.timedelta]", "typing.Optional[datetime.timedelta]"))
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept;
  static handle from_cpp(const libzor::MillisecondsArgument& value, rv_policy, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail

#include "bindings/transport/record_views.hpp"

#include "module/call_state.hpp"
#include "result/timing.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cxxabi.h>
#include <stdexcept>
#include <limits>

namespace nb = nanobind;

namespace libzor {
namespace {

nb::handle TimedeltaType() {
  // Imported once, under the interpreter lock; kept for the life of the process.
  static nb::handle type = nb::object(nb::module_::import_("datetime").attr("timedelta")).release();
  return type;
}

}  // namespace

nb::object TimedeltaFromMilliseconds(double milliseconds) {
  // NaN and infinities included: Python's own conversion would say ValueError for NaN.
  if (!IsShowableMilliseconds(milliseconds)) {
    PyErr_SetString(PyExc_OverflowError, "the duration is out of the range of datetime.timedelta");
    throw nb::python_error();
  }
  double x = milliseconds;
  const double days = std::trunc(x / 86400000.0);
  x -= days * 86400000.0;
  const double seconds = std::trunc(x / 1000.0);
  x -= seconds * 1000.0;
  const double microseconds = std::trunc(x * 1000.0);
  return TimedeltaType()(days, seconds, microseconds);
}

nb::object TimedeltaFromSeconds(double seconds) {
  // Beyond this many days timedelta refuses the value, and the casts below would be undefined.
  if (!(std::abs(seconds) < 1e9 * 86400.0)) {
    PyErr_SetString(PyExc_OverflowError, "the duration is out of the range of datetime.timedelta");
    throw nb::python_error();
  }
  const double days = std::trunc(seconds / 86400.0);
  const double rest = seconds - days * 86400.0;
  const double whole = std::trunc(rest);
  const double microseconds = std::trunc((rest - whole) * 1000000.0);
  return TimedeltaType()(static_cast<int64_t>(days), static_cast<int64_t>(whole), static_cast<int64_t>(microseconds));
}

nb::object TimedeltaFromMilliseconds(std::chrono::milliseconds milliseconds) {
  const int64_t m = milliseconds.count();
  return TimedeltaType()(m / 86400000, (m % 86400000) / 1000, (m % 1000) * 1000);
}

bool ReadWholeSeconds(nb::handle src, bool accepts_bool, std::optional<std::chrono::seconds>& value) noexcept {
  using std::chrono::seconds;
  if (src.is_none()) {
    value.reset();
    return true;
  }
  if (PyBool_Check(src.ptr()) && !accepts_bool) return false;
  if (PyLong_Check(src.ptr())) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
    if (overflow != 0 || x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
      PyErr_Clear();
      return false;
    }
    value = seconds(x);
    return true;
  }
  try {
    if (nb::isinstance(src, TimedeltaType())) {
      const long long days = nb::cast<long long>(src.attr("days"));
      const long long secs = nb::cast<long long>(src.attr("seconds"));
      const long long micros = nb::cast<long long>(src.attr("microseconds"));
      // Whole seconds first: the microsecond count of a large timedelta overflows 64 bits.
      long long whole = days * 86400 + secs;
      if (whole < 0 && micros > 0) ++whole;  // truncated toward zero
      value = seconds(whole);
      return true;
    }
  } catch (abi::__forced_unwind&) {
    libzor::ParkEndedThread();
  } catch (...) {
    PyErr_Clear();
    return false;
  }
  if (PyFloat_Check(src.ptr())) {
    const double x = std::trunc(PyFloat_AsDouble(src.ptr()));
    if (!(x >= -9.2e18 && x <= 9.2e18)) return false;
    value = seconds(static_cast<int64_t>(x));
    return true;
  }
  return false;
}

namespace {

// None for no value, else the timedelta `make` gives for it; an error raised on the way stays raised (a
// null handle), as a caster's from_cpp reports it.
template <typename T, typename Make>
nb::handle OptionalTimedelta(const std::optional<T>& value, Make&& make) noexcept {
  try {
    if (!value) return nb::none().release();
    return make(*value).release();
  } catch (nb::python_error& e) {
    e.restore();
    return nb::handle();
  }
}

}  // namespace

nb::handle WholeSecondsToPython(const std::optional<std::chrono::seconds>& value) noexcept {
  return OptionalTimedelta(value,
                           [](std::chrono::seconds s) { return TimedeltaFromMilliseconds(std::chrono::milliseconds(s)); });
}

std::optional<std::chrono::milliseconds> MillisecondsArgument::Get(std::string_view name) const {
  // The limit is the largest timedelta of 2^63 - 1 microseconds, as Python prints it.
  if (too_large) {
    throw std::overflow_error(fmt::format("{} is too large: at most 106751991 days, 4:00:54.775807", name));
  }
  return value;
}

}  // namespace libzor

namespace nanobind::detail {

bool type_caster<libzor::MillisecondsArgument>::from_python(handle src, uint8_t, cleanup_list*) noexcept {
  using std::chrono::milliseconds;
  if (PyIndex_Check(src.ptr()) && !PyFloat_Check(src.ptr())) {
    object number = steal(PyNumber_Index(src.ptr()));
    if (!number.is_valid()) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
      PyErr_Clear();
      return false;
    }
    value.value = milliseconds(x);
    return true;
  }
  if (src.is_none()) {
    value.value.reset();
    return true;
  }
  try {
    if (isinstance(src, libzor::TimedeltaType())) {
      const long long days = cast<long long>(src.attr("days"));
      const long long seconds = cast<long long>(src.attr("seconds"));
      const long long microseconds = cast<long long>(src.attr("microseconds"));
      // Wide enough for every timedelta (|days| < 10^9), so the count cannot overflow here.
      const __int128 total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
      value.too_large = total > std::numeric_limits<int64_t>::max();
      value.value = milliseconds(value.too_large ? 0 : static_cast<int64_t>(total / 1000));
      return true;
    }
  } catch (abi::__forced_unwind&) {
    libzor::ParkEndedThread();
  } catch (...) {
    PyErr_Clear();
    return false;
  }
  if (PyFloat_Check(src.ptr())) {
    const double x = std::trunc(PyFloat_AsDouble(src.ptr()) * 1000.0);
    // Non-finite or unrepresentable seconds match no form, like an out-of-range integer.
    if (!(x >= -9.2e18 && x <= 9.2e18)) return false;
    value.value = milliseconds(static_cast<int64_t>(x));
    return true;
  }
  return false;
}

handle type_caster<libzor::MillisecondsArgument>::from_cpp(const libzor::MillisecondsArgument& value, rv_policy,
                                                          cleanup_list*) noexcept {
  return libzor::OptionalTimedelta(value.value,
                                   [](std::chrono::milliseconds ms) { return libzor::TimedeltaFromMilliseconds(ms); });
}

}  // namespace nanobind::detail

namespace nanobind::detail {

bool type_caster<libzor::SecondsArgument>::from_python(handle src, uint8_t, cleanup_list*) noexcept {
  if (PyFloat_Check(src.ptr())) {
    value.value = PyFloat_AS_DOUBLE(src.ptr());
    return true;
  }
  if (!src.is_none()) {
    const double x = PyFloat_AsDouble(src.ptr());
    if (!(x == -1.0 && PyErr_Occurred())) {
      value.value = x;
      return true;
    }
    PyErr_Clear();
  } else {
    value.value.reset();
    return true;
  }
  try {
    if (isinstance(src, libzor::TimedeltaType())) {
      // Whole microseconds first, in a type wide enough for every timedelta.
      const __int128 days = cast<long long>(src.attr("days"));
      const __int128 seconds = cast<long long>(src.attr("seconds"));
      const __int128 microseconds = cast<long long>(src.attr("microseconds"));
      value.value = static_cast<double>((days * 86400 + seconds) * 1000000 + microseconds) / 1000000.0;
      return true;
    }
  } catch (abi::__forced_unwind&) {
    libzor::ParkEndedThread();
  } catch (...) {
    PyErr_Clear();
  }
  return false;
}

handle type_caster<libzor::SecondsArgument>::from_cpp(const libzor::SecondsArgument& value, rv_policy,
                                                     cleanup_list*) noexcept {
  return libzor::OptionalTimedelta(value.value, [](double seconds) { return libzor::TimedeltaFromSeconds(seconds); });
}

}  // namespace nanobind::detail

// One run of the package: a SoanSolver object given the model and the
// parameters, its solve, and the answer read through pysoan.util.result.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clients/das/das_client.hpp"
#include "module/channels.hpp"
#include "module/interruptible.hpp"
#include "transport/optional_package.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// Runs `call`; a Python error becomes std::runtime_error "<context><description>", except
/// Python's KeyboardInterrupt, which becomes the module's.
template <typename F>
decltype(auto) CallPackage(std::string_view context, F&& call) {
  try {
    return call();
  } catch (const nb::python_error& error) {
    ThrowIfKeyboardInterrupt(error);
    throw std::runtime_error(fmt::format("{}{}", context, error.what()));
  }
}

constexpr std::string_view kPackageError = "error occurred in pysoan module: ";

/// One SoanSolver object of the package, freed on every way out of a run.
class SoanSolverObject {
 public:
  static SoanSolverObject Create() {
    return SoanSolverObject(CallPackage("failed to instantiate SoanSolver object: ", [] {
      return ImportOptional("pysoan.solver.soan_solver", "DASClient").attr("SoanSolver")();
    }));
  }

  SoanSolverObject(SoanSolverObject&& other) noexcept : solver_(std::move(other.solver_)) {}
  SoanSolverObject(const SoanSolverObject&) = delete;
  SoanSolverObject& operator=(const SoanSolverObject&) = delete;

  // Reached only when the run is left by an exception: a failing free is logged, and
  // nothing leaves a destructor.
  ~SoanSolverObject() {
    if (!solver_.is_valid()) return;
    try {
      Free();
    } catch (abi::__forced_unwind&) {
      ParkEndedThread();
    } catch (...) {
    }
  }

  void SetModel(const nb::dict& model) {
    CallPackage(kPackageError, [&] { return solver_.attr("set_model")(nb::arg("model") = model); });
  }

  void SetParam(const nb::dict& parameters) {
    if (nb::len(parameters) == 0) return;
    CallPackage(kPackageError, [&] {
      nb::object result =
          nb::steal(PyObject_Call(nb::object(solver_.attr("set_param")).ptr(), nb::tuple().ptr(), parameters.ptr()));
      if (!result.is_valid()) throw nb::python_error();
      return result;
    });
  }

  nb::object Solve() {
    return CallPackage(kPackageError, [&] { return solver_.attr("solve")(); });
  }

  /// Calls free and drops the object. A failing free is logged, never raised (Ctrl+C is).
  void Free() {
    nb::object solver = std::move(solver_);
    try {
      solver.attr("free")();
    } catch (const nb::python_error& error) {
      LoggingOutput::Log(LogLevel::Error, fmt::format("failed to free SoanSolver object: {}", error.what()));
      ThrowIfKeyboardInterrupt(error);
    }
  }

 private:
  explicit SoanSolverObject(nb::object solver) : solver_(std::move(solver)) {}

  nb::object solver_;
};

bool IsSequence(PyObject* object) {
  return PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object) &&
         !PyByteArray_Check(object);
}

/// One spin: an integral number of any numeric kind (bool, int, float, numpy's scalars) as
/// its value; anything else, or a number that is no integer in [-128, 127], is a bad cast.
signed char ToSpin(PyObject* item) {
  if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item)) ThrowAnswerBadCast();
  if (PyIndex_Check(item)) {
    nb::object index = nb::steal(PyNumber_Index(item));
    if (index.is_valid()) {
      int overflow = 0;
      const long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
      if (overflow != 0 || value < -128 || value > 127) ThrowAnswerBadCast();
      return static_cast<signed char>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();  // read as a number below
  }
  const PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
  if (number == nullptr || number->nb_float == nullptr) ThrowAnswerBadCast();
  const double x = PyFloat_AsDouble(item);
  if (x == -1.0 && PyErr_Occurred()) ThrowAnswerBadCast();
  // NaN fails the comparisons.
  if (!(x >= -128.0 && x <= 127.0) || x != std::trunc(x)) ThrowAnswerBadCast();
  return static_cast<signed char>(x);
}

/// The spins of a sequence, or of the only row of a sequence of one sequence (a (1, n) array).
std::vector<signed char> ToSpins(nb::handle answer, bool row = false) {
  if (!IsSequence(answer.ptr())) ThrowAnswerBadCast();
  // A tuple copy: reading an item may run Python code, which cannot change a tuple.
  nb::object sequence = nb::steal(PySequence_Tuple(answer.ptr()));
  if (!sequence.is_valid()) ThrowAnswerBadCast();
  const Py_ssize_t n = PyTuple_GET_SIZE(sequence.ptr());
  if (!row && n == 1 && IsSequence(PyTuple_GET_ITEM(sequence.ptr(), 0))) {
    return ToSpins(PyTuple_GET_ITEM(sequence.ptr(), 0), true);
  }
  std::vector<signed char> spins;
  spins.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) spins.push_back(ToSpin(PyTuple_GET_ITEM(sequence.ptr(), i)));
  return spins;
}

/// The energy; NaN is kept as the package gave it.
double ToEnergy(nb::handle answer) {
  const double energy = PyFloat_AsDouble(answer.ptr());
  if (energy == -1.0 && PyErr_Occurred()) ThrowAnswerBadCast();
  return energy;
}

/// Seconds from a float or a datetime.timedelta; anything else (an int too) is refused.
double ToSeconds(nb::handle answer) {
  if (PyFloat_Check(answer.ptr())) return PyFloat_AsDouble(answer.ptr());
  nb::object timedelta = nb::module_::import_("datetime").attr("timedelta");
  if (!nb::isinstance(answer, timedelta)) ThrowAnswerBadCast();
  long long days = 0, seconds = 0, microseconds = 0;
  const nb::object d = answer.attr("days"), s = answer.attr("seconds"), us = answer.attr("microseconds");
  if (!nb::try_cast(d, days) || !nb::try_cast(s, seconds) || !nb::try_cast(us, microseconds)) {
    ThrowAnswerBadCast();
  }
  return static_cast<double>(days) * 86400.0 + static_cast<double>(seconds) +
         static_cast<double>(microseconds) / 1000000.0;
}

}  // namespace

DASClientResult DASClient::SolveModelDict(const nb::dict& model) const {
  // Ctrl+C reaches the package also while parallel_solve holds the runners' handler.
  const PythonInterruptWindow window;
  if (writes_request()) WriteRequestData(model);

  SoanSolverObject solver = SoanSolverObject::Create();
  solver.SetModel(model);
  solver.SetParam(ParameterDict());
  const auto t0 = std::chrono::steady_clock::now();
  nb::object answer = solver.Solve();
  const auto t1 = std::chrono::steady_clock::now();

  // A Python error of the result module is a bad answer (AnswerPythonError), which costs only
  // its own solve; Ctrl+C is the module's.
  DASClientResult result;
  ReadAnswer([&] {
    try {
      nb::module_ reader = ImportOptional("pysoan.util.result", "DASClient");
      result.spins = ToSpins(nb::object(reader.attr("GetQubits")(answer)));
      result.energy = ToEnergy(nb::object(reader.attr("GetEnergy")(answer)));
      result.execution_time = ToSeconds(nb::object(reader.attr("GetTime")(answer)));
    } catch (const nb::python_error& error) {
      ThrowIfKeyboardInterrupt(error);
      throw;
    }
  });
  result.response_time = std::chrono::duration<double, std::milli>(t1 - t0).count();

  if (const auto path = write_response_data.Get(); path && !path->empty()) {
    WriteStringToFile(*path, fmt::format("{}", result));
  }
  solver.Free();
  return result;
}

DASClientResult DASClient::SolveMatrix(const Matrix& matrix, bool skip_checks) const {
  const Poly poly = matrix.to_poly();
  return SolveModelDict(MakeModelDict(poly, skip_checks));
}

}  // namespace libzor

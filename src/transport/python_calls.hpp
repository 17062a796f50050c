// Calls into Python packages made on the calling thread (the solver packages of
// the deferred clients): Ctrl+C during such a call ends the solve with the
// module's KeyboardInterrupt, as it ends a request on the interruptible runner;
// a Python error raised while one answer is read costs only that answer's solve.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "module/call_state.hpp"

namespace libzor {

/// Throws the module's KeyboardInterrupt when `error` is Python's KeyboardInterrupt.
void ThrowIfKeyboardInterrupt(const nanobind::python_error& error);

/// Throws the module's KeyboardInterrupt when a runner's handler took a Ctrl+C: called before
/// each new call into a package, so that nothing new starts after it, even where a package
/// caught the KeyboardInterrupt it was handed and went on.
void ThrowIfInterruptRequested();

/// Imports a vendor package with its DeprecationWarning and PendingDeprecationWarning
/// silenced for the import alone: the user did not call the package, and such a notice
/// would show at the user's own line. The user's warning filters are as before afterwards.
nanobind::module_ ImportQuietly(const char* name);

/// A Python exception (an Exception, not a KeyboardInterrupt or SystemExit) raised while
/// one answer was read. It is a std::runtime_error, so the solve loop takes it as that
/// solve's failure, logged as "Type: message"; where it reaches Python it is the original
/// exception again.
class AnswerPythonError : public std::runtime_error {
 public:
  explicit AnswerPythonError(const nanobind::python_error& error);
  const nanobind::python_error& error() const { return error_; }

 private:
  nanobind::python_error error_;
};

/// Runs `read`, the reading of one answer; a Python Exception it raises becomes
/// AnswerPythonError. Everything else passes unchanged.
template <typename F>
decltype(auto) ReadAnswer(F&& read) {
  EnterPython();
  try {
    return std::forward<F>(read)();
  } catch (const nanobind::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    throw AnswerPythonError(error);
  }
}

/// A value of an answer that is not of the kind read: std::runtime_error "bad cast", a bad
/// answer. A pending Python error is dropped with it, unless it is no Exception (a
/// KeyboardInterrupt raised meanwhile): that one is thrown as it is.
[[noreturn]] void ThrowAnswerBadCast();

/// Makes AnswerPythonError reach Python as its original exception (module start-up).
void RegisterPythonCallTranslators();

}  // namespace libzor

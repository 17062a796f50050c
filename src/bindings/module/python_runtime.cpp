#include "bindings/module/python_runtime.hpp"

#include <xtensor/xexception.hpp>

#include <typeinfo>

#include "module/call_state.hpp"
#include "module/errors.hpp"
#include "module/interpreter.hpp"
#include "module/interruptible.hpp"
#include "module/runtime.hpp"
#include "module/utf8.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// The Python logger "kestrum"; released at interpreter exit, never by a static destructor.
PyObject* ModuleLogger = nullptr;

bool PythonHoldsLock() { return Py_IsInitialized() && PyGILState_Check(); }

void* PythonReleaseLock() { return PyEval_SaveThread(); }

void PythonTakeLock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

void PythonForwardInterrupt() noexcept { PyErr_SetInterrupt(); }

void PythonDropInterrupt() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// Messages are built by the module; a stray invalid byte must not turn a
// diagnostic into a failure of the operation that emitted it.
nb::str DecodeMessage(const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

// Raises `type` with `message`, and `note` as its exception note (PEP 678), which a
// traceback shows under the message; before notes existed, as its __notes__ alone.
void RaiseWithNote(PyObject* type, const std::string& message, const std::string& note) {
  nb::object error = nb::handle(type)(DecodeMessage(message));
  if (nb::hasattr(error, "add_note")) {
    error.attr("add_note")(DecodeMessage(note));
  } else {
    nb::list notes;
    notes.append(DecodeMessage(note));
    error.attr("__notes__") = notes;
  }
  PyErr_SetObject(type, error.ptr());
}

// Runs while the interpreter is still alive: the calls that other threads still wait in
// end, afterwards the default sinks print, and no Python object is left for a static
// destructor to release.
void ReleasePythonRuntime() {
  BeginInterpreterExit();
  LoggingOutput::Channel().SetSink(&LoggingOutput::DefaultSink);
  WarningOutput::Channel().SetSink(&WarningOutput::DefaultSink);
  Py_CLEAR(ModuleLogger);
}

}  // namespace

bool PythonLogSink(LogLevel level, const std::string& message) {
  if (!PythonHoldsLock()) return false;
  if (ModuleLogger == nullptr) return LoggingOutput::DefaultSink(level, message);
  const char* method = "debug";
  switch (level) {
    case LogLevel::Info: method = "info"; break;
    case LogLevel::Warning: method = "warning"; break;
    case LogLevel::Error: method = "error"; break;
    case LogLevel::Critical: method = "critical"; break;
    default: break;
  }
  EnterPython();
  nb::handle(ModuleLogger).attr(method)(DecodeMessage(message));
  return true;
}

bool PythonWarningSink(WarnCategory category, const std::string& message) {
  if (!PythonHoldsLock()) return false;
  PyObject* type = PyExc_Warning;
  switch (category) {
    case WarnCategory::Deprecation: type = PyExc_DeprecationWarning; break;
    case WarnCategory::Future: type = PyExc_FutureWarning; break;
    case WarnCategory::PendingDeprecation: type = PyExc_PendingDeprecationWarning; break;
    default: break;
  }
  // A filter that turns the warning into an error leaves that exception
  // pending; it is carried out as it stands (the user's own warning class).
  EnterPython();
  if (PyErr_WarnEx(type, message.c_str(), 1) == -1) throw nb::python_error();
  return true;
}

void InstallPythonSinks(nb::handle logger) {
  InstallInterpreterHooks({&PythonHoldsLock, &PythonReleaseLock, &PythonTakeLock, &PythonForwardInterrupt,
                           &PythonDropInterrupt});
  PyObject* previous = ModuleLogger;
  ModuleLogger = nb::borrow(logger).release().ptr();
  Py_XDECREF(previous);
  WarningOutput::Channel().SetSink(&PythonWarningSink, &PythonHoldsLock);
  LoggingOutput::Channel().SetSink(&PythonLogSink, &PythonHoldsLock);
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&ReleasePythonRuntime));
}

void InstallPythonRuntime() {
  nb::module_ logging = nb::module_::import_("logging");
  nb::object logger = logging.attr("getLogger")("kestrum");
  logger.attr("setLevel")(logging.attr("INFO"));
  nb::object handler = logging.attr("StreamHandler")();
  nb::object formatter = logging.attr("Formatter")("%(asctime)s [%(name)s:%(levelname)s] %(message)s",
                                                   nb::arg("datefmt") = "%Y-%m-%d %H:%M:%S");
  handler.attr("setFormatter")(formatter);
  logger.attr("addHandler")(handler);
  InstallPythonSinks(logger);
}

void RegisterExceptionTranslators() {
  // Registered first, so tried after every other translator and before the binding
  // library's own: a message that carries outside text (a service's answer, a file's
  // bytes) which is not UTF-8 would otherwise reach Python as UnicodeDecodeError.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const nb::python_error&) {
      throw;
    } catch (const nb::builtin_exception&) {
      throw;
    } catch (const std::exception& error) {
      const std::string_view what = error.what();
      std::string text = ReplaceInvalidUtf8(what);
      if (text == what) throw;
      PyObject* type = PyExc_RuntimeError;
      if (dynamic_cast<const std::bad_alloc*>(&error)) {
        type = PyExc_MemoryError;
      } else if (dynamic_cast<const std::out_of_range*>(&error)) {
        type = PyExc_IndexError;
      } else if (dynamic_cast<const std::overflow_error*>(&error)) {
        type = PyExc_OverflowError;
      } else if (dynamic_cast<const std::domain_error*>(&error) || dynamic_cast<const std::invalid_argument*>(&error) ||
                 dynamic_cast<const std::length_error*>(&error) || dynamic_cast<const std::range_error*>(&error)) {
        type = PyExc_ValueError;
      }
      PyErr_SetString(type, text.c_str());
    }
  });
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const xt::broadcast_error&) {
      PyErr_SetString(PyExc_ValueError, "operands could not be broadcast together");
    } catch (const std::bad_cast&) {
      // A value that is not a constant: the text is the same on every standard library.
      PyErr_SetString(PyExc_RuntimeError, "bad cast");
    } catch (const UnreachableError& error) {
      RaiseWithNote(PyExc_RuntimeError, error.what(), error.where);
    } catch (const WithNote<std::invalid_argument>& error) {
      RaiseWithNote(PyExc_ValueError, error.what(), error.note);
    } catch (const WithNote<std::runtime_error>& error) {
      RaiseWithNote(PyExc_RuntimeError, error.what(), error.note);
    }
  });
}

}  // namespace libzor

// The module entry: start-up in a fixed order, then the registrations.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "bindings/module/docstrings.hpp"
#include "bindings/module/python_runtime.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/module/temporaries.hpp"
#include "module/call_state.hpp"
#include "module/runtime.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

using Registrar = void (*)(nb::module_&);

// Later registrations refer to classes registered earlier.
constexpr Registrar registrars[] = {
    BindVariable,       BindPoly,           BindPolyArray,          BindMatrix,
    BindVariableGenerator, BindConstraint,  BindPolyArrayFunctions, BindModel,
    BindGraph,          BindClientBase,     BindTarnwellClient,     BindFujitsuDA4Client,
    BindDWaveClients,   BindGurobiClient,   BindToshibaSQBM2Client, BindNECVA2Client,
    BindHitachiClient,  BindDASClient,      BindResultAndSolve,     BindFileFormats,
};

void InitModule(nb::module_& m) {
  m.attr("__version__") = "1.3.1";
  nb::set_leak_warnings(false);
  if (!PyGILState_Check()) throw std::runtime_error("GIL is not acquired");
  InstallPythonRuntime();
  // nanobind tries the translator registered last first. These go in before the Python-call ones,
  // so the one that replaces invalid UTF-8 is still tried after them.
  RegisterExceptionTranslators();
  RegisterPythonCallTranslators();
  InstallDocstringRenderer();
  for (Registrar registrar : registrars) registrar(m);
  LearnOperatorChains();
  // The pool waits for its running tasks first: other Python threads run meanwhile.
  m.def("set_num_threads", [](uint32_t count) {
    // Checked while the interpreter lock is still held and before the pool is touched: a refused
    // count leaves the pool as it was.
    if (count > kMaxThreadCount) {
      throw std::invalid_argument("number of threads must be at most " + std::to_string(kMaxThreadCount) + ", not " +
                                  std::to_string(count));
    }
    const ReleasedInterpreterLock released;
    GlobalThreadPool.reset(count);
  });
  m.def("set_seed", [](uint32_t seed) { GlobalRandom.Seed(seed); });
}

}  // namespace
}  // namespace libzor

// Single-phase initialisation: one module object per process.
extern "C" NB_EXPORT PyObject* PyInit_kestrum() {
  nb::detail::init(NB_DOMAIN_STR);
  // Static because Python keeps a pointer to the definition for as long as the module lives; -1
  // says that the module keeps its state in globals.
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kestrum", nullptr, -1, nullptr,
                                   nullptr,               nullptr,   nullptr, nullptr};
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) return nullptr;
  try {
    // `m` takes a reference of its own and drops it when the try block ends. The one from
    // PyModule_Create goes to the caller on success and is dropped below on failure.
    nb::module_ m = nb::borrow<nb::module_>(module);
    libzor::InitModule(m);
    return module;
  } catch (const std::exception& e) {
    // No C++ exception may cross into the C caller, so a failed start-up becomes an ImportError
    // with the same text.
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  Py_DECREF(module);
  return nullptr;
}

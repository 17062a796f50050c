#include "module/temporaries.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <cstdint>

namespace nb = nanobind;

namespace libzor {
namespace {

// Where the interpreter's code lies: its module, and the bytes of its evaluation loop.
struct InterpreterCode {
  const void* python_module = nullptr;
  const void* own_module = nullptr;
  std::uintptr_t loop_begin = 0;
  std::uintptr_t loop_end = 0;
};

const void* ModuleOf(const void* address) {
  Dl_info info;
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

InterpreterCode FindInterpreterCode() {
  InterpreterCode code;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  const void* loop = reinterpret_cast<const void*>(&_PyEval_EvalFrameDefault);
  if (!dladdr1(loop, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) || symbol == nullptr ||
      symbol->st_size == 0) {
    return code;  // the loop's extent unknown: no operand is ever taken over
  }
  code.loop_begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  code.loop_end = code.loop_begin + symbol->st_size;
  code.python_module = ModuleOf(reinterpret_cast<const void*>(&PyNumber_Add));
  code.own_module = ModuleOf(reinterpret_cast<const void*>(&FindInterpreterCode));
  return code;
}

// Whether the calling chain is this module's (the operator and its dispatch), then the interpreter's own
// code (the operator's slot) up to its evaluation loop. Another library in between (numpy's loop over an
// object array), or code of this module further down, may hold the operand borrowed, so its one reference
// proves nothing. A chain that cannot be read to the loop counts as such a caller.
bool CalledByInterpreter() {
  static const InterpreterCode code = FindInterpreterCode();
  if (code.loop_begin == 0 || code.python_module == nullptr || code.own_module == nullptr) return false;
  constexpr int kDepth = 48;
  void* frames[kDepth];
  const int depth = backtrace(frames, kDepth);
  bool in_python = false;
  for (int i = 1; i < depth; ++i) {
    // A return address points past its call, which may be the last byte of its function.
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    if (address >= code.loop_begin && address < code.loop_end) return in_python;
    const void* module = ModuleOf(reinterpret_cast<const void*>(address));
    if (module == code.python_module) {
      in_python = true;
    } else if (module != code.own_module || in_python) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool IsInterpreterTemporary(nb::handle operand) {
#if PY_VERSION_HEX >= 0x030E0000
  // From 3.14 the evaluation stack may hold a local variable's object without a reference of its own.
  (void)operand;
  return false;
#else
  if (Py_REFCNT(operand.ptr()) != 1) return false;
  const auto [ready, owned] = nb::inst_state(operand);
  return ready && owned && CalledByInterpreter();
#endif
}

}  // namespace libzor

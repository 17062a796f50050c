#include "bindings/module/temporaries.hpp"

#include <nanobind/eval.h>

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace libzor {
namespace {

// The address ranges a loaded object maps, read once: a stack walk asks of every frame whose code it
// is, and a range test costs nothing where a symbol look-up walks the loader's lists.
struct ModuleRanges {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  bool empty() const { return ranges.empty(); }
  bool Holds(std::uintptr_t address) const {
    for (const auto& [begin, end] : ranges) {
      if (address >= begin && address < end) return true;
    }
    return false;
  }
};

// The loadable segments of the object that maps `address`; none where no object does.
ModuleRanges RangesOf(const void* address) {
  struct Search {
    std::uintptr_t address;
    ModuleRanges found;
  } search{reinterpret_cast<std::uintptr_t>(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        ModuleRanges object;
        for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[k];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          object.ranges.emplace_back(begin, begin + segment.p_memsz);
        }
        if (!object.Holds(s.address)) return 0;
        s.found = std::move(object);
        return 1;
      },
      &search);
  return search.found;
}

// Where the interpreter's code lies: its module, this one, and the bytes of its evaluation loop.
struct InterpreterCode {
  ModuleRanges python_module;
  ModuleRanges own_module;
  std::uintptr_t loop_begin = 0;
  std::uintptr_t loop_end = 0;
};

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
  code.python_module = RangesOf(reinterpret_cast<const void*>(&PyNumber_Add));
  code.own_module = RangesOf(reinterpret_cast<const void*>(&FindInterpreterCode));
  return code;
}

const InterpreterCode& Code() {
  static const InterpreterCode code = FindInterpreterCode();
  return code;
}

// A frame of the calling thread's stack: the address its call returns to, and the frame's base.
struct Frame {
  std::uintptr_t returns;
  std::uintptr_t base;
};

// Calls visit(frame) for each frame from the innermost outwards, until it returns false.
template <typename Visit>
void WalkStack(Visit&& visit) {
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* state) -> _Unwind_Reason_Code {
        const Frame frame{static_cast<std::uintptr_t>(_Unwind_GetIP(context)),
                          static_cast<std::uintptr_t>(_Unwind_GetCFA(context))};
        return (*static_cast<Visit*>(state))(frame) ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      &visit);
}

// Calls visit(frame) for each frame above this module's innermost ones (those of the unwinder before
// them skipped), until it returns false.
template <typename Visit>
void WalkCallers(Visit&& visit) {
  const ModuleRanges& own = Code().own_module;
  bool in_own = false;
  WalkStack([&](const Frame& frame) {
    // A return address points past its call, which may be the last byte of its function.
    const bool own_frame = own.Holds(frame.returns - 1);
    if (!in_own) {
      in_own = own_frame;
      return true;
    }
    return own_frame || visit(frame);
  });
}

// Return addresses into the loop's code that lies apart from its symbol's extent (a compiler moves the
// loop's rarely taken branches to a section of their own), learned with the chains below.
std::vector<std::uintptr_t>& DetachedLoopReturns() {
  static std::vector<std::uintptr_t> returns;
  return returns;
}

bool ReturnsIntoLoop(std::uintptr_t returns) {
  const InterpreterCode& code = Code();
  if (returns - 1 >= code.loop_begin && returns - 1 < code.loop_end) return true;
  const auto& detached = DetachedLoopReturns();
  return std::find(detached.begin(), detached.end(), returns) != detached.end();
}

// The return addresses above this module's innermost frames: the interpreter's own frames, then the one
// into its evaluation loop, which ends the chain. The same addresses mean the same call sites, hence the
// same way from the loop's instruction to the operator.
constexpr std::size_t kMaxChain = 12;
struct CallChain {
  std::array<std::uintptr_t, kMaxChain> address{};
  std::size_t size = 0;
  bool operator==(const CallChain&) const = default;
};

// False where the chain cannot be read, is too long, or passes through anything but this module's frames
// and then the interpreter's (another library, or this module's code further down, may hold an operand
// borrowed).
bool ReadCallChain(CallChain& chain) {
  const InterpreterCode& code = Code();
  if (code.loop_begin == 0 || code.python_module.empty() || code.own_module.empty()) return false;
  chain.size = 0;
  bool complete = false;
  WalkCallers([&](const Frame& frame) {
    if (chain.size == kMaxChain) return false;
    chain.address[chain.size++] = frame.returns;
    complete = ReturnsIntoLoop(frame.returns);
    return !complete && code.python_module.Holds(frame.returns - 1);
  });
  return complete;
}

// The chains that lead from the interpreter's operator instructions to an operator of this module's
// classes, learned at start-up by evaluating each operator form on probe classes made as the module's own
// are. Written once, under the interpreter lock, before any operator runs.
std::vector<CallChain>& OperatorChains() {
  static std::vector<CallChain> chains;
  return chains;
}

bool IsOperatorChain(const CallChain& chain) {
  const auto& chains = OperatorChains();
  return std::find(chains.begin(), chains.end(), chain) != chains.end();
}

struct OperatorProbe {};
struct OtherOperatorProbe {};

// The frames above this module's of each probe's call, read while the probes run.
std::vector<std::vector<Frame>>& ProbedStacks() {
  static std::vector<std::vector<Frame>> stacks;
  return stacks;
}

void ProbeStack() {
  std::vector<Frame> frames;
  WalkCallers([&](const Frame& frame) {
    frames.push_back(frame);
    return frames.size() < 2 * kMaxChain;
  });
  ProbedStacks().push_back(std::move(frames));
}

// Every probe ran within one run of the loop, the innermost on the stack (which grows down), whose frame
// therefore has one base: the lowest base of a frame returning into the loop's code. A frame of that base
// whose return address lies outside the loop's extent returns into the loop's detached code. Each stack
// then gives the chain up to the loop.
void LearnFromProbedStacks() {
  const InterpreterCode& code = Code();
  std::optional<std::uintptr_t> loop_base;
  for (const auto& frames : ProbedStacks()) {
    for (const Frame& frame : frames) {
      if (ReturnsIntoLoop(frame.returns)) {
        loop_base = std::min(loop_base.value_or(frame.base), frame.base);
        break;
      }
    }
  }
  // No loop frame found: nothing is learned, and operators copy.
  for (const auto& frames : loop_base ? ProbedStacks() : std::vector<std::vector<Frame>>{}) {
    CallChain chain;
    for (const Frame& frame : frames) {
      if (chain.size == kMaxChain) break;
      chain.address[chain.size++] = frame.returns;
      if (frame.base == *loop_base) {
        if (!ReturnsIntoLoop(frame.returns)) DetachedLoopReturns().push_back(frame.returns);
        if (!IsOperatorChain(chain)) OperatorChains().push_back(chain);
        break;
      }
      if (!code.python_module.Holds(frame.returns - 1)) break;
    }
  }
  ProbedStacks().clear();
  ProbedStacks().shrink_to_fit();
}

constexpr const char* kBinaryOperators[] = {"add", "sub", "mul", "truediv", "and", "or", "xor"};

// Each operator of the first probe declines the second, whose reflected operator then answers: the
// interpreter's every way to a left and a right operand.
template <typename Probe>
void DefProbe(nb::handle scope, const char* name, bool declines_other) {
  nb::class_<Probe> cls(scope, name);
  cls.def(nb::init<>());
  for (const char* op : kBinaryOperators) {
    for (const char* prefix : {"__", "__r"}) {
      const std::string method = std::string(prefix) + op + "__";
      cls.def(
          method.c_str(),
          [declines_other](nb::handle, nb::handle other) -> nb::object {
            ProbeStack();
            if (declines_other && nb::isinstance<OtherOperatorProbe>(other)) return nb::borrow(Py_NotImplemented);
            return nb::none();
          },
          nb::is_operator());
    }
  }
  for (const char* method : {"__neg__", "__pos__"}) {
    cls.def(method, [](nb::handle) {
      ProbeStack();
      return nb::none();
    });
  }
}

constexpr const char* kLearningCode = R"(
def learn(P, Q):
    for _ in range(2):
        for a, b in ((P(), 1), (P(), 2.5), (P(), P()), (P(), Q()), (Q(), P())):
            a + b; a - b; a * b; a / b; a & b; a | b; a ^ b
            b + a; b - a; b * a; b / a; b & a; b | a; b ^ a
        a = P()
        -a; +a
learn(P, Q)
)";

}  // namespace

void LearnOperatorChains() {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  try {
    // The probes live in a module object of their own that nothing else refers to.
    nb::object scope = nb::steal(PyModule_New("kestrum._operator_probes"));
    if (!scope.is_valid()) throw nb::python_error();
    DefProbe<OperatorProbe>(scope, "Probe", true);
    DefProbe<OtherOperatorProbe>(scope, "OtherProbe", false);
    nb::dict globals;
    globals["__builtins__"] = nb::module_::import_("builtins");
    globals["P"] = scope.attr("Probe");
    globals["Q"] = scope.attr("OtherProbe");
    nb::exec(nb::str(kLearningCode), globals);
    LearnFromProbedStacks();
  } catch (const nb::python_error&) {
    OperatorChains().clear();  // operators copy
    DetachedLoopReturns().clear();
    ProbedStacks().clear();
  }
#endif
}

bool IsStackTemporary(nb::handle operand) {
#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
  // From 3.14 the evaluation stack may hold a local variable's object without a reference of its own; a
  // free-threaded build counts references apart per thread.
  (void)operand;
  return false;
#else
  // One reference, held by the loop's value stack for the operator instruction that called us through
  // the interpreter's own operator slots: nothing else can reach the object.
  if (Py_REFCNT(operand.ptr()) != 1 || OperatorChains().empty()) return false;
  const auto [ready, owned] = nb::inst_state(operand);
  if (!ready || !owned) return false;
  CallChain chain;
  return ReadCallChain(chain) && IsOperatorChain(chain);
#endif
}

}  // namespace libzor

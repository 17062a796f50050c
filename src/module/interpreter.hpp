// What the layers below the bindings need of the Python interpreter, without
// Python's headers: whether a thread holds the interpreter lock, letting it go
// and taking it back, and handing Ctrl+C over. The bindings install the real
// entries at start-up; until then (and in a process without an interpreter) no
// thread holds the lock and nothing is handed over.
#pragma once

namespace libzor {

/// The interpreter's services, as plain function pointers: a signal handler may call one.
struct InterpreterHooks {
  /// Whether the interpreter runs and the calling thread holds its lock.
  bool (*holds_lock)() = nullptr;
  /// Lets go of the lock the calling thread holds; the thread's state, for take_lock.
  void* (*release_lock)() = nullptr;
  /// Takes the lock back with the state release_lock gave; the interpreter may end the
  /// thread here (a thread exit, which unwinds the stack) while it exits.
  void (*take_lock)(void* state) = nullptr;
  /// Hands a Ctrl+C to the interpreter (its next check raises KeyboardInterrupt).
  /// Async-signal-safe.
  void (*forward_interrupt)() noexcept = nullptr;
  /// Drops a Ctrl+C handed over that no Python code consumed, keeping any error pending on
  /// the thread; under the lock.
  void (*drop_interrupt)() = nullptr;
};

/// Installs the entries; called once, at start-up, before any other thread of the module
/// may use them.
void InstallInterpreterHooks(const InterpreterHooks& hooks);

/// The installed entries (all null before InstallInterpreterHooks).
const InterpreterHooks& Interpreter();

/// Whether the calling thread holds the interpreter lock (false before the hooks are installed).
inline bool HoldsInterpreterLock() {
  const InterpreterHooks& hooks = Interpreter();
  return hooks.holds_lock != nullptr && hooks.holds_lock();
}

}  // namespace libzor

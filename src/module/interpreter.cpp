#include "module/interpreter.hpp"

namespace libzor {
namespace {

// Written once at start-up, before the SIGINT handler or another thread reads it.
InterpreterHooks installed;

}  // namespace

void InstallInterpreterHooks(const InterpreterHooks& hooks) { installed = hooks; }

const InterpreterHooks& Interpreter() { return installed; }

}  // namespace libzor

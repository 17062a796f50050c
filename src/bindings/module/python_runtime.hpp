// The link between the channels and Python's logging and warnings machinery.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "module/channels.hpp"

namespace libzor {

/// Calls the "kestrum" logger's method for the level; false without the interpreter lock.
bool PythonLogSink(LogLevel level, const std::string& message);
/// Issues a Python warning of the category's class; false without the interpreter lock.
/// A warnings filter that raises makes it throw that very Python exception.
bool PythonWarningSink(WarnCategory category, const std::string& message);

/// Installs the interpreter's services for the layers below (module/interpreter.hpp),
/// makes `logger` the module logger and installs the Python sinks; logger and sinks
/// are undone at interpreter exit, while Python still runs.
void InstallPythonSinks(nanobind::handle logger);

/// Sets up the "kestrum" logger (level, handler, formatter), installs the
/// Python sinks and arranges for both to be undone at interpreter exit.
void InstallPythonRuntime();

/// Exception types that must reach Python with a type of their own.
void RegisterExceptionTranslators();

}  // namespace libzor

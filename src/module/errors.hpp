// The module's own exception types.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace libzor {

/// Ctrl+C during a request; reaches Python as RuntimeError "KeyboardInterrupt".
struct KeyboardInterrupt : std::runtime_error {
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

/// A request whose service was never reached (refused, not resolved, timed out); reaches
/// Python as RuntimeError with `where` (the url tried: scheme, host, port) as an exception note.
struct UnreachableError : std::runtime_error {
  UnreachableError(const std::string& message, std::string where_)
      : std::runtime_error(message), where(std::move(where_)) {}
  std::string where;
};

/// An error whose message is fixed, with a note that names what to change; reaches Python
/// as Base does (std::invalid_argument: ValueError, std::runtime_error: RuntimeError), with the
/// note as an exception note (a traceback shows it below the message).
template <typename Base>
struct WithNote : Base {
  WithNote(const std::string& message, std::string note_) : Base(message), note(std::move(note_)) {}
  std::string note;
};

/// A model without variables, which a solver cannot take; reaches Python as ValueError.
struct TrivialModelError : std::invalid_argument {
  explicit TrivialModelError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace libzor

// The module's own exception types.
#pragma once

#include <stdexcept>
#include <string>

namespace libzor {

/// Ctrl+C during a request; reaches Python as RuntimeError "KeyboardInterrupt".
struct KeyboardInterrupt : std::runtime_error {
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

/// A model without variables, which a solver cannot take; reaches Python as ValueError.
struct TrivialModelError : std::invalid_argument {
  explicit TrivialModelError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace libzor

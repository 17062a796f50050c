// The module's own exception types.
#pragma once

#include <stdexcept>

namespace libzor {

/// Ctrl+C during a request; reaches Python as RuntimeError "KeyboardInterrupt".
struct KeyboardInterrupt : std::runtime_error {
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

}  // namespace libzor

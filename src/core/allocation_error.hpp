// A failed allocation that names what could not be allocated.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace libzor {

/// Reaches Python as MemoryError with its text instead of "std::bad_alloc".
class AllocationError : public std::bad_alloc {
 public:
  explicit AllocationError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace libzor

#include "module/paths.hpp"

#include <stdexcept>

namespace libzor {

void CheckPathText(std::string_view path) {
  if (!IsPathText(path)) throw std::invalid_argument(kPathWithNul);
}

}  // namespace libzor

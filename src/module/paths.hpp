// Path texts the module takes from Python: one rule for every path it is given,
// whether typed as a path (bindings/module/path_caster.hpp) or held as a str.
#pragma once

#include <string_view>

namespace libzor {

/// Python's own text for a path that holds a NUL (as `open` raises it).
inline constexpr const char* kPathWithNul = "embedded null byte";

/// False when `path` holds a NUL: the system would read the name cut there.
inline bool IsPathText(std::string_view path) { return path.find('\0') == std::string_view::npos; }

/// std::invalid_argument kPathWithNul (ValueError) unless IsPathText(path).
void CheckPathText(std::string_view path);

}  // namespace libzor

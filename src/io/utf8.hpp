// Well-formed UTF-8 as Python's decoder takes it.
#pragma once

#include <cstddef>
#include <string_view>

namespace libzor {

/// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
/// surrogates, nothing above U+10FFFF), or 0; 1 for an ASCII byte.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t j = 2; j < n; ++j) {
    if ((byte(j) >> 6) != 2) return 0;
  }
  return n;
}

}  // namespace libzor

// UTF-8 as Python's decoder takes it: text from outside (a service's answer, a file)
// is checked or repaired by the same rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libzor {

/// What a lead byte asks of the sequence it starts: its length (0: no lead byte of a
/// well-formed sequence) and the range of its second byte (no overlong forms, no
/// surrogates, nothing above U+10FFFF); the bytes after the second are 0x80..0xBF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

inline Utf8Lead ReadUtf8Lead(unsigned char lead) {
  Utf8Lead r;
  if (lead < 0x80) {
    r.length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    r.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    r.length = 3;
    if (lead == 0xE0) r.low = 0xA0;
    if (lead == 0xED) r.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    r.length = 4;
    if (lead == 0xF0) r.low = 0x90;
    if (lead == 0xF4) r.high = 0x8F;
  }
  return r;
}

/// The length of the well-formed UTF-8 sequence at the start of `s`, or 0; 1 for an ASCII byte.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Utf8Lead lead = ReadUtf8Lead(byte(0));
  if (lead.length <= 1) return lead.length;
  if (s.size() < lead.length || byte(1) < lead.low || byte(1) > lead.high) return 0;
  for (std::size_t j = 2; j < lead.length; ++j) {
    if ((byte(j) >> 6) != 2) return 0;
  }
  return lead.length;
}

/// Whether the text is well-formed UTF-8 as Python decodes it.
bool IsValidUtf8(std::string_view text);

/// `text` with every invalid UTF-8 sequence replaced by U+FFFD, as Python decodes with
/// errors="replace": a service's answer may be in any encoding, and a message must reach
/// Python as text.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace libzor

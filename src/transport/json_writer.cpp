// The writer half of the JSON layer: node storage of mutable documents, the
// serialiser (compact and indented), the lazily written term lists and matrix
// rows, and the dump files.
#include <fmt/format.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "array/matrix.hpp"
#include "core/poly.hpp"
#include "module/file_output.hpp"
#include "module/parallel_for.hpp"
#include "module/runtime.hpp"
#include "transport/json.hpp"

namespace libzor::yyjson {

// ---------------------------------------------------------------- numbers

namespace {

// Buffer room for one number: a real takes at most 24 bytes, but its writer copies in fixed-size
// pieces that may run up to 48 bytes past the start.
constexpr std::size_t kNumberRoom = 64;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

int DigitCount(uint64_t x) {
  if (x == 0) return 1;
  const int guess = ((64 - __builtin_clzll(x)) * 1233) >> 12;  // floor(log10(2^bits)) or one more
  return guess - (x < kPowersOf10[guess]) + 1;
}

// Exactly eight digits of x < 10^8 at p, stored at once: the halves, their digit pairs and the
// digits are split in all lanes of one word at a time (multiply-shift division, exact for these
// ranges), and one 8-byte store lets a later wide load of the digits be forwarded from it.
void WriteEight(char* p, uint32_t x) {
  static_assert(std::endian::native == std::endian::little);
  const uint64_t halves = uint64_t{x / 10000} | uint64_t{x % 10000} << 32;       // 2 lanes < 10^4
  const uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007F0000007Full;  // lane / 100
  const uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;             // 4 lanes < 100
  const uint64_t tens = (pairs * 103 >> 10) & 0x000F000F000F000Full;           // lane / 10
  const uint64_t digits = tens | (pairs - tens * 10) << 8;                      // 8 lanes < 10
  const uint64_t v = digits + 0x3030303030303030ull;
  std::memcpy(p, &v, 8);
}

// The digits of x right-aligned to end at `end`, with leading zeros up to 24 bytes before it.
void WriteDigitsBefore(char* end, uint64_t x) {
  const uint64_t rest = x / 100000000;
  WriteEight(end - 8, static_cast<uint32_t>(x % 100000000));
  WriteEight(end - 16, static_cast<uint32_t>(rest % 100000000));
  WriteEight(end - 24, static_cast<uint32_t>(rest / 100000000));  // below 10^4: x < 2^64
}

// Writes up to kNumberRoom bytes at p; returns the end of the number.
char* WriteUnsigned(char* p, uint64_t x) {
  // Variable ids are mostly short: one or two digit pairs, no general path.
  if (x < 100) {
    if (x < 10) {
      *p = static_cast<char>('0' + x);
      return p + 1;
    }
    std::memcpy(p, kDigitPairs + 2 * x, 2);
    return p + 2;
  }
  if (x < 10000) {
    if (x < 1000) {
      *p = static_cast<char>('0' + x / 100);
      std::memcpy(p + 1, kDigitPairs + 2 * (x % 100), 2);
      return p + 3;
    }
    std::memcpy(p, kDigitPairs + 2 * (x / 100), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (x % 100), 2);
    return p + 4;
  }
  const int n = DigitCount(x);
  char digits[48];
  WriteDigitsBefore(digits + 24, x);
  // A fixed-size copy (the room covers the excess): a variable one costs more than the digits.
  std::memcpy(p, digits + 24 - n, 24);
  return p + n;
}

char* WriteSigned(char* p, int64_t x) {
  if (x < 0) {
    *p++ = '-';
    return WriteUnsigned(p, 0 - static_cast<uint64_t>(x));
  }
  return WriteUnsigned(p, static_cast<uint64_t>(x));
}

// The shortest text that reads back as x, laid out as Python's repr and fmt's "{}" lay it out
// (fixed for decimal exponents -4 to 15, else d.ddde+XX), with ".0" after an integral value.
// Writes up to kNumberRoom bytes at p; returns the end of the text.
char* WriteReal(char* p, double x) {
  if (!std::isfinite(x)) throw write_error("write JSON error: nan or inf number is not allowed");
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(x));
  uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;  // |x| = significand * 10^exponent
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  const int n = DigitCount(significand);  // at most 17
  const int point = exponent + n - 1;    // decimal exponent of the first digit
  char buffer[48];
  WriteDigitsBefore(buffer + 24, significand);
  const char* digits = buffer + 24 - n;  // followed by at least 24 readable bytes
  if (point < -4 || point >= 16) {
    p[0] = digits[0];
    p[1] = '.';
    std::memcpy(p + 2, digits + 1, 16);
    p += n > 1 ? n + 1 : 1;
    *p++ = 'e';
    *p++ = point < 0 ? '-' : '+';
    const unsigned e = static_cast<unsigned>(point < 0 ? -point : point);
    if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
    std::memcpy(p, kDigitPairs + 2 * (e % 100), 2);
    return p + 2;
  }
  if (exponent >= 0) {  // integral: the digits, `exponent` zeros (n + exponent <= 16), ".0"
    std::memcpy(p, digits, 17);
    p += n;
    std::memcpy(p, "0000000000000000", 16);
    p += exponent;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  if (point >= 0) {  // the point falls between the digits
    std::memcpy(p, digits, 17);
    p[point + 1] = '.';
    std::memcpy(p + point + 2, digits + point + 1, 16);
    return p + n + 1;
  }
  // 0.000ddd, with 0 to 3 zeros after the point
  std::memcpy(p, "0.000", 5);
  p += 1 - point;
  std::memcpy(p, digits, 17);
  return p + n;
}

}  // namespace

// ---------------------------------------------------------------- tokens

void json_output::uint(uint64_t x) {
  char buf[kNumberRoom];
  text_.append(buf, WriteUnsigned(buf, x));
}

char* json_output::write_uint(char* p, uint64_t x) { return WriteUnsigned(p, x); }

char* json_output::write_real(char* p, double x) { return WriteReal(p, x); }

void json_output::sint(int64_t x) {
  char buf[kNumberRoom];
  text_.append(buf, WriteSigned(buf, x));
}

void json_output::real(double x) {
  char buf[kNumberRoom];
  text_.append(buf, WriteReal(buf, x));
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void json_output::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  text_.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  const auto flush = [&](std::size_t to) { text_.append(s.data() + plain, to - plain); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(s, i);
      // The text would not be JSON (which is UTF-8); the library under the layer refused it too.
      if (n == 0) throw write_error("write JSON error: invalid utf-8 encoding in string");
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    text_.push_back('\\');
    switch (c) {
      case '"': text_.push_back('"'); break;
      case '\\': text_.push_back('\\'); break;
      case '\n': text_.push_back('n'); break;
      case '\t': text_.push_back('t'); break;
      case '\r': text_.push_back('r'); break;
      case '\b': text_.push_back('b'); break;
      case '\f': text_.push_back('f'); break;
      default: {
        const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        text_.append(escape, sizeof(escape));
      }
    }
    plain = ++i;
  }
  flush(s.size());
  text_.push_back('"');
}

void array_source::write_block(std::size_t first, std::size_t last, json_output& out) const {
  for (std::size_t i = first; i < last; ++i) {
    if (i != first) out.raw(',');
    write(i, out);
  }
}

// ---------------------------------------------------------------- storage

namespace writer::detail {

enum class node_type : uint8_t { null, boolean, uint, sint, real, shown_real, string, array, object, source };

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct document_storage {
  struct node {
    uint64_t payload = 0;  // the scalar's bits, a string's offset in `chars`, a source's index
    uint64_t key_offset = 0;
    uint32_t key_length = 0;
    uint32_t length = 0;  // a string's length in bytes
    uint32_t first = kNone;  // first child of a container
    uint32_t last = kNone;   // last child of a container
    uint32_t next = kNone;   // next sibling
    node_type type = node_type::null;
  };

  std::vector<node> nodes;
  std::string chars;  // keys and string values, copied
  std::vector<std::shared_ptr<const array_source>> sources;
  std::vector<std::shared_ptr<const void>> owners;  // kept alive with the document

  // Copies `s` into `chars`; its offset.
  uint64_t Store(std::string_view s) {
    if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("JSON string too long");
    const uint64_t offset = chars.size();
    chars.append(s);
    return offset;
  }

  // A new node of `type`, appended to the container `parent` (under `key` when it is an object).
  uint32_t Add(uint32_t parent, node_type type, const std::string_view* key) {
    // kNone is the missing link, so the last usable index is below it.
    if (nodes.size() >= kNone) throw std::length_error("too many values in one JSON document");
    node n;
    n.type = type;
    if (key) {
      n.key_offset = Store(*key);
      n.key_length = static_cast<uint32_t>(key->size());
    }
    const auto index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(n);  // throws on a failed allocation: nothing is ever left out silently
    node& p = nodes[parent];
    if (p.first == kNone) {
      p.first = index;
    } else {
      nodes[p.last].next = index;
    }
    p.last = index;
    return index;
  }
};

mutable_object_base mutable_document::new_object() {
  auto storage = std::make_shared<document_storage>();
  document_storage::node root;
  root.type = node_type::object;
  storage->nodes.push_back(root);
  return mutable_object_base(std::move(storage), 0);
}

namespace {

uint64_t Bits(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  return bits;
}

double Real(uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof(x));
  return x;
}

uint32_t AddScalar(document_storage& doc, uint32_t parent, const std::string_view* key, node_type type,
                   uint64_t payload) {
  const uint32_t index = doc.Add(parent, type, key);
  doc.nodes[index].payload = payload;
  return index;
}

void AddString(document_storage& doc, uint32_t parent, const std::string_view* key, std::string_view value) {
  const uint64_t offset = doc.Store(value);
  const uint32_t index = doc.Add(parent, node_type::string, key);
  doc.nodes[index].payload = offset;
  doc.nodes[index].length = static_cast<uint32_t>(value.size());
}

void AddSource(document_storage& doc, uint32_t parent, const std::string_view* key,
               std::shared_ptr<const array_source> source, std::shared_ptr<const void> owner) {
  if (doc.sources.size() >= kNone) throw std::length_error("too many values in one JSON document");
  doc.sources.reserve(doc.sources.size() + 1);
  if (owner) doc.owners.reserve(doc.owners.size() + 1);
  const uint32_t index = doc.Add(parent, node_type::source, key);
  doc.nodes[index].payload = doc.sources.size();
  doc.sources.push_back(std::move(source));  // room reserved above: cannot throw
  if (owner) doc.owners.push_back(std::move(owner));
}

// ---------------------------------------------------------------- term lists and matrix rows

class TermsSource final : public array_source {
  static constexpr std::size_t kInlineIds = 8;
  // Room for a comma and a term of up to kInlineIds ids (at most 10 digits and a comma each).
  static constexpr std::size_t kTermRoom = 1 + kInlineIds * 11 + kNumberRoom + 2;

 public:
  explicit TermsSource(const Poly& poly) : poly_(poly) {}
  std::size_t size() const override { return poly_.size(); }
  void write(std::size_t i, json_output& out) const override { write_block(i, i + 1, out); }

  // Runs of terms formatted into a buffer on the stack, one append per run.
  void write_block(std::size_t first, std::size_t last, json_output& out) const override {
    const Term* terms = poly_.terms().data();
    char buf[16384];
    char* p = buf;
    const auto flush = [&] {
      out.raw(std::string_view(buf, static_cast<std::size_t>(p - buf)));
      p = buf;
    };
    for (std::size_t i = first; i < last; ++i) {
      if (static_cast<std::size_t>(buf + sizeof(buf) - p) < kTermRoom) flush();
      if (i != first) *p++ = ',';
      const Term& term = terms[i];
      const auto& ids = term.first.ids();
      if (ids.size() > kInlineIds) {
        flush();
        out.raw('[');
        for (const uint32_t id : ids) {
          out.uint(id);
          out.raw(',');
        }
        out.real(term.second);
        out.raw(']');
        continue;
      }
      *p++ = '[';
      for (const uint32_t id : ids) {
        p = WriteUnsigned(p, id);
        *p++ = ',';
      }
      p = WriteReal(p, term.second);
      *p++ = ']';
    }
    flush();
  }

 private:
  const Poly& poly_;
};

class MatrixRowsSource final : public array_source {
 public:
  MatrixRowsSource(const Matrix& matrix, bool upper_only) : matrix_(matrix), upper_only_(upper_only) {}
  std::size_t size() const override { return std::size_t{matrix_.first_id()} + matrix_.size(); }
  std::size_t work() const override { return size() / 2 * (size() + 1); }  // the upper triangle
  void write(std::size_t r, json_output& out) const override {
    const std::size_t f = matrix_.first_id();
    const std::size_t n = matrix_.size();
    const std::size_t columns = f + n;
    out.raw('[');
    if (r < f) {
      for (std::size_t s = r; s < columns; ++s) {
        if (s != r) out.raw(',');
        out.raw("0.0");
      }
    } else {
      const double* q = matrix_.quadratic.data();
      const double* p = matrix_.linear.data();
      const std::size_t i = r - f;
      out.real(q[i * n + i] + p[i]);
      for (std::size_t j = i + 1; j < n; ++j) {
        out.raw(',');
        out.real(upper_only_ ? q[i * n + j] : q[i * n + j] + q[j * n + i]);
      }
    }
    out.raw(']');
  }

 private:
  const Matrix& matrix_;
  bool upper_only_;
};

}  // namespace

// ---------------------------------------------------------------- builders

void mutable_object_base::insert_bool(std::string_view key, bool value) {
  AddScalar(*doc_, node_, &key, node_type::boolean, value ? 1 : 0);
}
void mutable_object_base::insert_int(std::string_view key, int value) { insert_int64(key, value); }
void mutable_object_base::insert_int64(std::string_view key, int64_t value) {
  AddScalar(*doc_, node_, &key, node_type::sint, static_cast<uint64_t>(value));
}
void mutable_object_base::insert_uint(std::string_view key, uint64_t value) {
  AddScalar(*doc_, node_, &key, node_type::uint, value);
}
void mutable_object_base::insert_real(std::string_view key, double value) {
  AddScalar(*doc_, node_, &key, node_type::real, Bits(value));
}
void mutable_object_base::insert_shown_real(std::string_view key, double value) {
  AddScalar(*doc_, node_, &key, node_type::shown_real, Bits(value));
}
void mutable_object_base::insert_string(std::string_view key, std::string_view value) {
  AddString(*doc_, node_, &key, value);
}
void mutable_object_base::insert_path(std::string_view key, const std::filesystem::path& value) {
  AddString(*doc_, node_, &key, PathToUtf8(value));
}
void mutable_object_base::insert_null(std::string_view key) { AddScalar(*doc_, node_, &key, node_type::null, 0); }

void mutable_object_base::insert_real_array(std::string_view key, const std::vector<double>& values) {
  mutable_array_base array = insert_array(key);
  doc_->nodes.reserve(doc_->nodes.size() + values.size());
  for (const double x : values) array.push_back_real(x);
}

mutable_array_base mutable_object_base::insert_array(std::string_view key) {
  return mutable_array_base(doc_, doc_->Add(node_, node_type::array, &key));
}
mutable_array_base mutable_object_base::insert_nested_array(std::string_view key) { return insert_array(key); }
mutable_object_base mutable_object_base::insert_object(std::string_view key) {
  return mutable_object_base(doc_, doc_->Add(node_, node_type::object, &key));
}

void mutable_object_base::insert_terms(std::string_view key, const Poly& poly, std::shared_ptr<const void> owner) {
  AddSource(*doc_, node_, &key, std::make_shared<TermsSource>(poly), std::move(owner));
}

void mutable_object_base::insert_matrix_rows(std::string_view key, const Matrix& matrix, bool upper_only,
                                             std::shared_ptr<const void> owner) {
  AddSource(*doc_, node_, &key, std::make_shared<MatrixRowsSource>(matrix, upper_only), std::move(owner));
}

void mutable_object_base::insert_source(std::string_view key, std::shared_ptr<const array_source> source) {
  if (!source) throw std::invalid_argument("insert_source: no source");
  AddSource(*doc_, node_, &key, std::move(source), {});
}

mutable_array_base mutable_array_base::push_back_indices(const uint32_t* ids, std::size_t count) {
  doc_->nodes.reserve(doc_->nodes.size() + count + 1);
  const uint32_t index = doc_->Add(node_, node_type::array, nullptr);
  for (std::size_t k = 0; k < count; ++k) AddScalar(*doc_, index, nullptr, node_type::uint, ids[k]);
  return mutable_array_base(doc_, index);
}
void mutable_array_base::push_back_real(double value) { AddScalar(*doc_, node_, nullptr, node_type::real, Bits(value)); }
void mutable_array_base::push_back_uint(uint64_t value) { AddScalar(*doc_, node_, nullptr, node_type::uint, value); }
void mutable_array_base::push_back_int(int64_t value) {
  AddScalar(*doc_, node_, nullptr, node_type::sint, static_cast<uint64_t>(value));
}
void mutable_array_base::push_back_bool(bool value) {
  AddScalar(*doc_, node_, nullptr, node_type::boolean, value ? 1 : 0);
}
void mutable_array_base::push_back_string(std::string_view value) { AddString(*doc_, node_, nullptr, value); }
void mutable_array_base::push_back_null() { AddScalar(*doc_, node_, nullptr, node_type::null, 0); }

// Copies of parsed values: containers member by member (the parser bounds their nesting).
void mutable_object_base::insert_value(std::string_view key, const reader::value& value) {
  using reader::kind;
  switch (value.kind()) {
    case kind::null: insert_null(key); break;
    case kind::boolean: insert_bool(key, value.get_bool()); break;
    case kind::uint: insert_uint(key, value.get_uint()); break;
    case kind::sint: insert_int64(key, value.get_sint()); break;
    case kind::real: insert_real(key, value.get_real()); break;
    case kind::string: insert_string(key, value.get_string()); break;
    case kind::array: {
      mutable_array_base array = insert_array(key);
      for (std::size_t i = 0; i < value.size(); ++i) array.push_back_value(value.element(i));
      break;
    }
    case kind::object: {
      mutable_object_base object = insert_object(key);
      for (std::size_t i = 0; i < value.size(); ++i) object.insert_value(value.key(i), value.member(i));
      break;
    }
  }
}

void mutable_array_base::push_back_value(const reader::value& value) {
  using reader::kind;
  switch (value.kind()) {
    case kind::null: push_back_null(); break;
    case kind::boolean: push_back_bool(value.get_bool()); break;
    case kind::uint: push_back_uint(value.get_uint()); break;
    case kind::sint: push_back_int(value.get_sint()); break;
    case kind::real: push_back_real(value.get_real()); break;
    case kind::string: push_back_string(value.get_string()); break;
    case kind::array: {
      mutable_array_base array = push_back_array();
      for (std::size_t i = 0; i < value.size(); ++i) array.push_back_value(value.element(i));
      break;
    }
    case kind::object: {
      mutable_object_base object = push_back_object();
      for (std::size_t i = 0; i < value.size(); ++i) object.insert_value(value.key(i), value.member(i));
      break;
    }
  }
}
mutable_array_base mutable_array_base::push_back_array() {
  return mutable_array_base(doc_, doc_->Add(node_, node_type::array, nullptr));
}
mutable_object_base mutable_array_base::push_back_object() {
  return mutable_object_base(doc_, doc_->Add(node_, node_type::object, nullptr));
}

// ---------------------------------------------------------------- serialiser

namespace {

// Below this many numbers a lazily written array is written on the calling thread.
constexpr std::size_t kParallelMinimum = 16384;

void Indent(std::string& out, std::size_t depth) { out.append(4 * depth, ' '); }

// Copies the compact JSON text `in` to `out` indented, its outermost value at level `depth`.
void Reindent(std::string_view in, std::string& out, std::size_t depth) {
  bool in_string = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '[':
      case '{':
        out.push_back(c);
        if (i + 1 < in.size() && (in[i + 1] == ']' || in[i + 1] == '}')) {
          out.push_back(in[++i]);
        } else {
          out.push_back('\n');
          Indent(out, ++depth);
        }
        break;
      case ']':
      case '}':
        out.push_back('\n');
        Indent(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        out.push_back('\n');
        Indent(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

class Serializer {
 public:
  // With `pieces`, the blocks of long arrays are moved there as they are, each after the text
  // before it, and `out` holds only the text after the last of them.
  Serializer(const document_storage& doc, bool pretty, std::string& out, std::vector<std::string>* pieces = nullptr)
      : doc_(doc), pretty_(pretty), out_(out), pieces_(pieces) {}

  void Value(uint32_t index, std::size_t depth) {
    const document_storage::node& n = doc_.nodes[index];
    json_output out(out_);
    switch (n.type) {
      case node_type::null: out.raw("null"); break;
      case node_type::boolean: out.raw(n.payload ? "true" : "false"); break;
      case node_type::uint: out.uint(n.payload); break;
      case node_type::sint: out.sint(static_cast<int64_t>(n.payload)); break;
      case node_type::real: out.real(Real(n.payload)); break;
      case node_type::shown_real: {
        const double x = Real(n.payload);
        // Bare, as fmt writes it: the way a Solution shows such an objective.
        if (std::isfinite(x)) {
          out.real(x);
        } else {
          out.raw(fmt::format("{}", x));
        }
        break;
      }
      case node_type::string: out.string(std::string_view(doc_.chars).substr(n.payload, n.length)); break;
      case node_type::array:
      case node_type::object: Container(n, depth); break;
      case node_type::source: Source(*doc_.sources[n.payload], depth); break;
    }
  }

 private:
  void Container(const document_storage::node& n, std::size_t depth) {
    const bool object = n.type == node_type::object;
    out_.push_back(object ? '{' : '[');
    for (uint32_t child = n.first; child != kNone; child = doc_.nodes[child].next) {
      if (child != n.first) out_.push_back(',');
      if (pretty_) {
        out_.push_back('\n');
        Indent(out_, depth + 1);
      }
      if (object) {
        const document_storage::node& c = doc_.nodes[child];
        json_output(out_).string(std::string_view(doc_.chars).substr(c.key_offset, c.key_length));
        out_.append(pretty_ ? ": " : ":");
      }
      Value(child, depth + 1);
    }
    if (pretty_ && n.first != kNone) {
      out_.push_back('\n');
      Indent(out_, depth);
    }
    out_.push_back(object ? '}' : ']');
  }

  // Elements [first, last) of `source` with separators between them (none before the first).
  static void Elements(const array_source& source, std::size_t first, std::size_t last, bool pretty,
                       std::size_t depth, std::string& out) {
    json_output direct(out);
    const std::size_t start = out.size();
    if (!pretty) {
      const std::size_t head = std::min(last, first + 64);
      source.write_block(first, head, direct);
      if (head == last) return;
      if (last - first > 128) {
        // Room for the rest at the size the first elements took.
        const std::size_t per = (out.size() - start) / 64 + 1;
        out.reserve(out.size() + per * (last - head) + per * (last - head) / 8);
      }
      out.push_back(',');
      source.write_block(head, last, direct);
      return;
    }
    std::string scratch;
    json_output element(scratch);
    for (std::size_t i = first; i < last; ++i) {
      if (i == first + 64 && last - first > 128) {
        // Room for the rest at the size the first elements took.
        const std::size_t per = (out.size() - start) / 64 + 1;
        out.reserve(out.size() + per * (last - i) + per * (last - i) / 8);
      }
      if (i != first) {
        out.push_back(',');
        if (pretty) {
          out.push_back('\n');
          Indent(out, depth);
        }
      }
      scratch.clear();
      source.write(i, element);
      Reindent(scratch, out, depth);
    }
  }

  void Source(const array_source& source, std::size_t depth) {
    const std::size_t n = source.size();
    out_.push_back('[');
    if (n != 0) {
      if (pretty_) {
        out_.push_back('\n');
        Indent(out_, depth + 1);
      }
      const uint32_t threads = GlobalThreadPool.get_thread_count();
      const std::size_t work = source.work();
      // A pool worker never waits for the pool: its own task could be the one queued behind.
      if (n < 2 || work < kParallelMinimum || threads < 2 || ThreadPool::IsWorkerThread()) {
        Elements(source, 0, n, pretty_, depth + 1, out_);
      } else {
        // Two blocks per worker for elements of a few numbers; heavy elements of uneven size
        // (matrix rows) in finer blocks, so that no worker is left with most of the work.
        const std::size_t per_worker = work / n > 16 ? 8 : 2;
        const std::size_t blocks = std::min({std::size_t{threads} * per_worker, n, work / (kParallelMinimum / 8)});
        Blocks(source, n, blocks, depth + 1);
      }
      if (pretty_) {
        out_.push_back('\n');
        Indent(out_, depth);
      }
    }
    out_.push_back(']');
  }

  // Writes the elements in blocks on the pool with this thread taking part: block 0 straight
  // into the text (nothing else touches it until all blocks have ended), the others into
  // texts of their own, joined in order afterwards.
  void Blocks(const array_source& source, std::size_t n, std::size_t block_count, std::size_t depth) {
    const std::size_t base = n / block_count;
    const std::size_t extra = n % block_count;
    const auto first_of = [base, extra](std::size_t k) { return k * base + std::min(k, extra); };
    std::vector<std::string> texts(block_count);
    const bool pretty = pretty_;
    std::string& out = out_;
    ParallelFor(block_count, 1, block_count - 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        if (k == 0) {
          Elements(source, 0, first_of(1), pretty, depth, out);
          continue;
        }
        // A text of the block's own: strings side by side in one vector share cache lines.
        std::string text;
        Elements(source, first_of(k), first_of(k + 1), pretty, depth, text);
        texts[k] = std::move(text);
      }
    });
    const auto separate = [this, depth](std::string& text) {
      text.push_back(',');
      if (pretty_) {
        text.push_back('\n');
        Indent(text, depth);
      }
    };
    if (pieces_) {
      for (std::size_t k = 1; k < block_count; ++k) {
        std::string& before = k == 1 ? out_ : texts[k - 1];
        separate(before);
        pieces_->push_back(std::move(before));
      }
      pieces_->push_back(std::move(texts[block_count - 1]));
      out_.clear();
      return;
    }
    std::size_t total = 0;
    for (const auto& text : texts) total += text.size() + 1 + (pretty_ ? 4 * depth + 1 : 0);
    out_.reserve(out_.size() + total + 64);
    for (std::size_t k = 1; k < block_count; ++k) {
      out_.push_back(',');
      if (pretty_) {
        out_.push_back('\n');
        Indent(out_, depth);
      }
      out_.append(texts[k]);
      std::string().swap(texts[k]);
    }
  }

  const document_storage& doc_;
  bool pretty_;
  std::string& out_;
  std::vector<std::string>* pieces_;
};

}  // namespace

}  // namespace writer::detail

}  // namespace libzor::yyjson

namespace libzor {

namespace {

void CheckSerializable(const std::shared_ptr<yyjson::writer::detail::document_storage>& doc, unsigned flags) {
  if (!doc) throw std::invalid_argument("ToJsonString: no document");
  if (flags != yyjson::kWriteCompact && flags != yyjson::kWritePretty)
    throw std::invalid_argument(fmt::format("ToJsonString: unknown write flags {}", flags));
}

yyjson::json_string Serialize(const std::shared_ptr<yyjson::writer::detail::document_storage>& doc, uint32_t node,
                              unsigned flags) {
  CheckSerializable(doc, flags);
  std::string text;
  text.reserve(256);
  yyjson::writer::detail::Serializer(*doc, flags == yyjson::kWritePretty, text).Value(node, 0);
  return yyjson::json_string(std::move(text));
}

// A dump is written whole or not at all: a failure midway leaves no part of it at the path.
// `pieces` is a range of texts.
template <typename Pieces>
void WritePieces(const std::filesystem::path& path, const Pieces& pieces) {
  std::vector<iovec> pending;
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) pending.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  WriteWholeFile(path, [&](int fd, const std::filesystem::path&) { WriteAll(fd, pending, path); });
}

}  // namespace

yyjson::json_string ToJsonString(const yyjson::mutable_object_base& value, unsigned flags) {
  return Serialize(value.document(), value.node(), flags);
}

yyjson::json_string ToJsonString(const yyjson::mutable_array_base& value, unsigned flags) {
  return Serialize(value.document(), value.node(), flags);
}

void WriteJsonToFile(const std::filesystem::path& path, const yyjson::json_string& text) {
  WritePieces(path, std::initializer_list<std::string_view>{text.view()});
}

void WriteJsonToFile(const std::filesystem::path& path, const yyjson::mutable_object_base& value, unsigned flags) {
  CheckSerializable(value.document(), flags);
  std::vector<std::string> pieces;
  std::string rest;
  yyjson::writer::detail::Serializer(*value.document(), flags == yyjson::kWritePretty, rest, &pieces)
      .Value(value.node(), 0);
  pieces.push_back(std::move(rest));
  WritePieces(path, pieces);
}

void WriteStringToFile(const std::filesystem::path& path, std::string_view text) {
  WritePieces(path, std::initializer_list<std::string_view>{text});
}

}  // namespace libzor

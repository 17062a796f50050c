// The module's JSON layer. Writer: documents whose objects keep their members
// in insertion order (a repeated key is kept twice, as written), serialised
// compactly or indented by four spaces. Reader: texts parsed with Boost.JSON's
// parser into read-only values, converted into typed values and records by
// from_json<T>, with fixed error texts that name the target type.
//
// Every client of the module builds its request bodies, dumps and text forms
// with the writer and reads every response with the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace libzor {
class Poly;
class Matrix;
}  // namespace libzor

namespace libzor::yyjson {

namespace reader {
class value;
}

/// A document cannot be serialised ("write JSON error: {}").
struct write_error : std::runtime_error {
  explicit write_error(const std::string& message) : std::runtime_error(message) {}
};
/// A text is not JSON ("Read JSON error: ...").
struct read_error : std::runtime_error {
  explicit read_error(const std::string& message) : std::runtime_error(message) {}
};
/// A value does not convert to the requested type.
struct bad_cast : std::runtime_error {
  explicit bad_cast(const std::string& message) : std::runtime_error(message) {}
};

/// Serialised JSON text; copies share the buffer.
class json_string {
 public:
  json_string() = default;
  explicit json_string(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const char* data() const { return text_ ? text_->data() : ""; }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }

 private:
  std::shared_ptr<const std::string> text_;
};

// ---------------------------------------------------------------- writer

/// Appends JSON tokens to a text; what lazily written values (term lists,
/// matrix rows) use to write themselves.
class json_output {
 public:
  explicit json_output(std::string& text) : text_(text) {}
  void raw(std::string_view s) { text_.append(s); }
  void raw(char c) { text_.push_back(c); }
  void uint(uint64_t x);
  void sint(int64_t x);
  /// Shortest round-trip form, always with a '.' or an exponent; NaN and infinities throw
  /// write_error "write JSON error: nan or inf number is not allowed".
  void real(double x);
  /// A quoted, escaped string; bytes that are not UTF-8 throw write_error
  /// "write JSON error: invalid utf-8 encoding in string".
  void string(std::string_view s);
  std::string& text() { return text_; }

  /// Room a number written by write_uint or write_real may take.
  static constexpr std::size_t kNumberRoom = 64;
  /// Writes the number at p (at most kNumberRoom bytes) and returns its end: for writers that
  /// lay out a whole element in a buffer of their own before one append.
  static char* write_uint(char* p, uint64_t x);
  static char* write_real(char* p, double x);

 private:
  std::string& text_;
};

/// A JSON array written straight from data the document does not copy (the
/// terms of a polynomial, the rows of a matrix): element i is written by write(i, out),
/// as compact JSON (the indented form re-indents it). Long arrays are written in blocks
/// on the process-wide pool, so write must be safe to call from several threads at once
/// and must not touch Python.
struct array_source {
  virtual ~array_source() = default;
  virtual std::size_t size() const = 0;
  virtual void write(std::size_t i, json_output& out) const = 0;
  /// Elements [first, last) with a comma between each two (none before the first). The
  /// default writes them one by one; a source of many small elements formats a run of them
  /// per call instead.
  virtual void write_block(std::size_t first, std::size_t last, json_output& out) const;
  /// About how many numbers all elements hold together; decides whether and how finely the
  /// array is split among the pool's workers.
  virtual std::size_t work() const { return size(); }
};

namespace writer::detail {

struct document_storage;  // nodes, copied strings and kept owners of one document
class mutable_array_base;

/// A document: shared, so that builders of its containers keep it alive.
class mutable_document {
 public:
  /// A new document whose root is an empty object.
  static class mutable_object_base new_object();
  std::shared_ptr<document_storage> ptrs;
};

/// Builder of one object of a document; inserts append (a repeated key is appended again).
/// Keys and string values are copied into the document. An insert that cannot get memory
/// throws std::bad_alloc; more than 2^32 - 1 values in one document throw std::length_error.
class mutable_object_base {
 public:
  mutable_object_base(std::shared_ptr<document_storage> doc, uint32_t node) : doc_(std::move(doc)), node_(node) {}

  void insert_bool(std::string_view key, bool value);
  void insert_int(std::string_view key, int value);
  void insert_int64(std::string_view key, int64_t value);
  void insert_uint(std::string_view key, uint64_t value);
  void insert_real(std::string_view key, double value);
  void insert_double(std::string_view key, double value) { insert_real(key, value); }
  /// A real of a text form that must show whatever an answer gave: NaN and infinities are
  /// written bare (nan, inf, -inf), which is no JSON; never for a request or a dump.
  void insert_shown_real(std::string_view key, double value);
  void insert_string(std::string_view key, std::string_view value);
  void insert_path(std::string_view key, const std::filesystem::path& value);  ///< as UTF-8
  void insert_null(std::string_view key);
  void insert_real_array(std::string_view key, const std::vector<double>& values);
  /// A new empty array; returns its builder.
  mutable_array_base insert_array(std::string_view key);
  mutable_array_base insert_nested_array(std::string_view key);
  /// A new empty object; returns its builder.
  mutable_object_base insert_object(std::string_view key);
  /// An array of term arrays, one per term of `poly` in its term order: the term's ids
  /// ascending (repeated for a power) as unsigned integers, then its coefficient as a real.
  /// Written when the document is serialised: `poly` must not change until then; `owner`
  /// (may be empty) is kept alive with the document.
  void insert_terms(std::string_view key, const Poly& poly, std::shared_ptr<const void> owner = {});
  /// The rows of a matrix form with first variable id f and n variables: f + n rows, row r
  /// holding the columns r .. f+n-1: zeros while r < f; otherwise, with i = r-f and j = s-f,
  /// Q[i][i] + p[i] on the diagonal and Q[i][j] + Q[j][i] off it (Q[i][j] alone when
  /// `upper_only`). Written lazily like insert_terms.
  void insert_matrix_rows(std::string_view key, const Matrix& matrix, bool upper_only,
                          std::shared_ptr<const void> owner = {});
  /// Any lazily written array.
  void insert_source(std::string_view key, std::shared_ptr<const array_source> source);
  /// A copy of a parsed value (an answer's body written back, e.g. indented for a log).
  void insert_value(std::string_view key, const reader::value& value);

  const std::shared_ptr<document_storage>& document() const { return doc_; }
  uint32_t node() const { return node_; }

 private:
  std::shared_ptr<document_storage> doc_;
  uint32_t node_;
};

/// Builder of one array of a document; pushes append.
class mutable_array_base {
 public:
  mutable_array_base(std::shared_ptr<document_storage> doc, uint32_t node) : doc_(std::move(doc)), node_(node) {}

  /// A new array of the ids as unsigned integers, appended; returns its builder.
  mutable_array_base push_back_indices(const uint32_t* ids, std::size_t count);
  void push_back_real(double value);
  void push_back_uint(uint64_t value);
  void push_back_int(int64_t value);
  void push_back_bool(bool value);
  void push_back_string(std::string_view value);
  void push_back_null();
  /// A copy of a parsed value.
  void push_back_value(const reader::value& value);
  mutable_array_base push_back_array();
  mutable_object_base push_back_object();

  const std::shared_ptr<document_storage>& document() const { return doc_; }
  uint32_t node() const { return node_; }

 private:
  std::shared_ptr<document_storage> doc_;
  uint32_t node_;
};

}  // namespace writer::detail

using writer::detail::mutable_array_base;
using writer::detail::mutable_document;
using writer::detail::mutable_object_base;

/// Write flags: compact, or indented by four spaces per level with one member or element per line.
inline constexpr unsigned kWriteCompact = 0;
inline constexpr unsigned kWritePretty = 1;

/// A new document whose root object `write(root, record)` fills.
template <typename Record, typename Writer>
mutable_object_base new_object_from(const Record& record, Writer write) {
  auto root = mutable_document::new_object();
  write(root, record);
  return root;
}

/// Inserts an optional setting that is set, as a bool, a real or an int; nothing when unset.
template <typename T>
void insert_if_set(mutable_object_base& object, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, bool>) {
    object.insert_bool(key, *value);
  } else if constexpr (std::is_floating_point_v<T>) {
    object.insert_real(key, *value);
  } else {
    object.insert_int(key, *value);
  }
}

}  // namespace libzor::yyjson

namespace libzor {

/// The text of a builder's value: the whole document for its root, else only that value.
/// Flags kWriteCompact or kWritePretty (others throw std::invalid_argument).
/// NaN or infinite reals throw yyjson::write_error "write JSON error: nan or inf number is not allowed".
yyjson::json_string ToJsonString(const yyjson::mutable_object_base& value, unsigned flags);
yyjson::json_string ToJsonString(const yyjson::mutable_array_base& value, unsigned flags);

/// Writes the text to the file whole or not at all (WriteWholeFile): an earlier file there is
/// replaced, a failure leaves it as it was; any failure is std::runtime_error "Failed to write
/// file to " followed by the path.
void WriteJsonToFile(const std::filesystem::path& path, const yyjson::json_string& text);
/// Serialises the value straight into the file, as above: the blocks of long arrays go to the
/// file as they were written, never joined into one text first.
void WriteJsonToFile(const std::filesystem::path& path, const yyjson::mutable_object_base& value, unsigned flags);
void WriteStringToFile(const std::filesystem::path& path, std::string_view text);

}  // namespace libzor

// ---------------------------------------------------------------- reader

namespace libzor::yyjson::reader {

struct document_storage;  // a parsed document, read-only
class array_reader;

/// The JSON kinds the reader tells apart: an integer is uint when it is not negative, sint when
/// it is; integers beyond 64 bits, fractions and exponents are real (correctly rounded).
enum class kind : uint8_t { null, boolean, uint, sint, real, string, array, object };

/// One value of a parsed document; copies share the document.
class value {
 public:
  /// Parses `size` bytes (no NUL needed; standard JSON only, flags must be 0, else
  /// std::invalid_argument). Unparsable text throws read_error "Read JSON error: {} at line {},
  /// row {}, pos {}" (message, line from 1, column from 1 in characters, byte position from 0
  /// where parsing stopped; an empty text is "incomplete JSON" at line 1, row 1, pos 0), or
  /// "Read JSON error: {} at pos {}" for a position past the text. Strings must be UTF-8,
  /// nesting is limited to 64 arrays and objects, and a number beyond the range of a double
  /// is refused ("number is infinity when parsed as double").
  value(const char* text, std::size_t size, unsigned flags = 0);
  explicit value(std::string_view text) : value(text.data(), text.size(), 0) {}
  /// As above, except that each array that is the member `key` of the root object is handed to
  /// `each` element by element while the text is parsed, and left empty in the document: the
  /// parse of a long list never lies in memory whole. An error that `each` raises is raised
  /// once the whole text has parsed (a text that is no JSON gives read_error first); the
  /// elements after it are dropped unread.
  value(std::string_view text, std::string_view key, array_reader& each);

  reader::kind kind() const;
  // The getters throw bad_cast "Could not cast to JSON {}" for another kind; get_sint also
  // takes an unsigned value up to 2^63 - 1, get_real also an integer.
  bool is_object() const { return kind() == reader::kind::object; }
  bool is_array() const { return kind() == reader::kind::array; }
  bool get_bool() const;
  uint64_t get_uint() const;
  int64_t get_sint() const;
  double get_real() const;
  std::string_view get_string() const;
  /// Element count of an array, member count of an object, 0 otherwise.
  std::size_t size() const;
  /// Element i of an array (std::out_of_range past its end).
  value element(std::size_t i) const;
  /// Key and value of member i of an object, in document order.
  std::string_view key(std::size_t i) const;
  value member(std::size_t i) const;
  /// The value of the first member whose key equals `key` byte for byte; std::out_of_range
  /// "JSON object key not found: {}" when there is none or this is no object.
  value at(std::string_view key) const;

 private:
  friend struct document_storage;
  value(std::shared_ptr<const document_storage> doc, uint32_t node) : doc_(std::move(doc)), node_(node) {}
  void parse(const char* text, std::size_t size, std::string_view key, array_reader* each);
  std::shared_ptr<const document_storage> doc_;
  uint32_t node_ = 0;
};

/// Receives the elements of the arrays that value(text, key, each) streams.
class array_reader {
 public:
  virtual ~array_reader() = default;
  /// An array of the key begins (again, for a key the object repeats).
  virtual void begin() = 0;
  /// Its next element; the value and everything read from it are valid during the call only.
  virtual void element(const value& element) = 0;
};

}  // namespace libzor::yyjson::reader

// ---------------------------------------------------------------- from_json

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/container/vector.hpp>
#include <fmt/format.h>

namespace libzor::yyjson {

/// The type name that the reader's messages use for T.
template <typename T, typename = void>
struct json_type_name;

/// A record read member by member: specialise with
///   static constexpr std::string_view name = "libzor::Record";
///   static constexpr auto fields = std::make_tuple(json_field{"key", &Record::member}, ...);
/// and optionally `static constexpr bool scalar_initialises_first_field = true;` for a record
/// that a service may send as its first field alone.
template <typename T>
struct json_record;

template <typename T, typename M>
struct json_field {
  std::string_view key;
  M T::*member;
};
template <typename T, typename M>
json_field(std::string_view, M T::*) -> json_field<T, M>;

template <typename T>
T from_json(const reader::value& v);

/// The members of a JSON object as a map from names to values, stored flat (the names in one
/// text): an answer's many small maps cost what their text costs, not a hash table each.
/// Names in document order; a repeated name is kept once, with its first value.
template <typename V>
class labelled_values {
 public:
  using value_type = std::pair<std::string_view, V>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view key(std::size_t i) const {
    const uint32_t begin = i == 0 ? 0 : entries_[i - 1].end;
    return std::string_view(names_).substr(begin, entries_[i].end - begin);
  }
  const V& value(std::size_t i) const { return entries_[i].value; }
  value_type operator[](std::size_t i) const { return {key(i), value(i)}; }
  /// Appends a member; the caller keeps names distinct.
  void push_back(std::string_view name, V value) {
    if (names_.size() + name.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("map too large");
    names_.append(name);
    entries_.push_back(Entry{static_cast<uint32_t>(names_.size()), std::move(value)});
  }

  class iterator {
   public:
    iterator(const labelled_values* map, std::size_t i) : map_(map), i_(i) {}
    value_type operator*() const { return (*map_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const labelled_values* map_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  struct Entry {
    uint32_t end;  ///< where the name ends in names_
    V value;
  };
  std::string names_;
  std::vector<Entry> entries_;
};

namespace detail {

/// "{} is not constructible from JSON {}" for the kind met.
[[noreturn]] void ThrowNotConstructible(std::string_view type_name, reader::kind met);
/// An integer (or a truncated real) that the target type cannot hold:
/// "{} cannot hold the JSON number {}".
[[noreturn]] void ThrowOutOfRange(std::string_view type_name, std::string_view value_text);

template <typename T>
struct is_sequence : std::false_type {};
template <typename E, typename A>
struct is_sequence<std::vector<E, A>> : std::true_type {};
template <typename E, typename A, typename O>
struct is_sequence<boost::container::vector<E, A, O>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename E>
struct is_optional<std::optional<E>> : std::true_type {};

template <typename T>
struct is_tuple : std::false_type {};
template <typename... E>
struct is_tuple<std::tuple<E...>> : std::true_type {};

template <typename T>
struct is_string_map : std::false_type {};
template <typename V>
struct is_string_map<std::unordered_map<std::string, V>> : std::true_type {};

template <typename T, typename = void>
struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(json_record<T>::name)>> : std::true_type {};

template <typename T>
std::string_view TypeName() {
  static const std::string name = json_type_name<T>::get();
  return name;
}

// Integers from JSON integers (range-checked) or reals (truncated toward zero, range-checked).
template <typename T>
T ReadInteger(const reader::value& v) {
  switch (v.kind()) {
    case reader::kind::boolean:
      return static_cast<T>(v.get_bool() ? 1 : 0);
    case reader::kind::uint: {
      const uint64_t x = v.get_uint();
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) ThrowOutOfRange(TypeName<T>(), std::to_string(x));
      return static_cast<T>(x);
    }
    case reader::kind::sint: {
      const int64_t x = v.get_sint();
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        ThrowOutOfRange(TypeName<T>(), std::to_string(x));
      return static_cast<T>(x);
    }
    case reader::kind::real: {
      const double x = std::trunc(v.get_real());
      // Both bounds are powers of two, so the comparisons are exact; NaN fails them.
      constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
      constexpr double upper = std::is_signed_v<T> ? -lower : static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      if (!(x >= lower && x < upper)) ThrowOutOfRange(TypeName<T>(), fmt::format("{}", v.get_real()));
      return static_cast<T>(x);
    }
    default:
      ThrowNotConstructible(TypeName<T>(), v.kind());
  }
}

template <typename T>
struct is_labelled_values : std::false_type {};
template <typename V>
struct is_labelled_values<labelled_values<V>> : std::true_type {};

template <typename T, typename = void>
struct has_scalar_rule : std::false_type {};
template <typename T>
struct has_scalar_rule<T, std::void_t<decltype(json_record<T>::scalar_initialises_first_field)>>
    : std::bool_constant<json_record<T>::scalar_initialises_first_field> {};

template <typename T>
T ReadRecord(const reader::value& v) {
  using Record = json_record<T>;
  if (!v.is_object()) {
    // A record may opt in to take a boolean, number or string as its first field (a text
    // field only from a string, any other field only from a boolean or number).
    if constexpr (has_scalar_rule<T>::value) {
      const reader::kind k = v.kind();
      if (k != reader::kind::null && k != reader::kind::array) {
        T record{};
        auto& field = record.*(std::get<0>(Record::fields).member);
        using M = std::remove_reference_t<decltype(field)>;
        if ((k == reader::kind::string) == std::is_same_v<M, std::string>) {
          field = from_json<M>(v);
          return record;
        }
      }
      ThrowNotConstructible(Record::name, v.kind());
    }
    throw bad_cast(fmt::format("{} is not constructible from JSON", Record::name));
  }
  T record{};
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = v.key(i);
    std::apply(
        [&](const auto&... field) {
          (void)((key == field.key ? (record.*(field.member) =
                                          from_json<std::remove_reference_t<decltype(record.*(field.member))>>(
                                              v.member(i)),
                                      true)
                                   : false) ||
                 ...);
        },
        Record::fields);
  }
  return record;
}

template <typename T>
T ReadSequence(const reader::value& v) {
  // Only an array makes a list: a number or a boolean is never read as a count.
  if (!v.is_array()) ThrowNotConstructible(TypeName<T>(), v.kind());
  T out;
  const std::size_t n = v.size();
  out.reserve(n);  // n elements were parsed, so n is bounded by the text's length
  for (std::size_t i = 0; i < n; ++i) out.push_back(from_json<typename T::value_type>(v.element(i)));
  return out;
}

// A tuple from an array of at most as many elements, read in order; a missing element is
// "{} is not constructible from raw json" naming that element's type.
template <typename T>
T ReadTuple(const reader::value& v) {
  if (!v.is_array()) throw bad_cast(fmt::format("{} is not constructible from JSON", TypeName<T>()));
  const std::size_t n = v.size();
  if (n > std::tuple_size_v<T>) {
    throw bad_cast(fmt::format("the size of JSON array is greater than the size of {}", TypeName<T>()));
  }
  T out{};
  std::apply(
      [&](auto&... element) {
        std::size_t i = 0;
        const auto read = [&](auto& e) {
          using E = std::remove_reference_t<decltype(e)>;
          if (i >= n) throw bad_cast(fmt::format("{} is not constructible from raw json", TypeName<E>()));
          e = from_json<E>(v.element(i++));
        };
        (read(element), ...);
      },
      out);
  return out;
}

// A map from an object, one entry per member; a repeated key keeps its first value. Only an
// object makes a map.
template <typename T>
T ReadStringMap(const reader::value& v) {
  if (!v.is_object()) ThrowNotConstructible(TypeName<T>(), v.kind());
  T out;
  const std::size_t n = v.size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.try_emplace(std::string(v.key(i)), from_json<typename T::mapped_type>(v.member(i)));
  }
  return out;
}

// A map from an object; see labelled_values.
template <typename T>
T ReadLabelledValues(const reader::value& v) {
  if (!v.is_object()) ThrowNotConstructible(TypeName<T>(), v.kind());
  T out;
  const std::size_t n = v.size();
  // A few names are compared directly; more are looked up in a set of the parsed names.
  constexpr std::size_t kDirect = 16;
  std::unordered_set<std::string_view> seen;
  if (n > kDirect) seen.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every value is read, as a map reads it, so that a bad value of a repeated name fails too.
    auto x = from_json<std::tuple_element_t<1, typename T::value_type>>(v.member(i));
    const std::string_view name = v.key(i);
    bool repeated = false;
    if (n > kDirect) {
      repeated = !seen.insert(name).second;
    } else {
      for (std::size_t k = 0; k < out.size() && !repeated; ++k) repeated = out.key(k) == name;
    }
    if (!repeated) out.push_back(name, std::move(x));
  }
  return out;
}

}  // namespace detail

/// The first name that the object of the member `key` of the object `v` holds twice, reading
/// the member a record reads (the last one of that key); none when it is no object. A map read
/// from it keeps each name once: `distinct` is how many it kept, and an object of no more
/// members repeats no name.
std::optional<std::string> RepeatedName(const reader::value& v, std::string_view key, std::size_t distinct);

template <typename T>
T from_json(const reader::value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    // A flag from a service is only ever a JSON boolean.
    if (v.kind() != reader::kind::boolean) detail::ThrowNotConstructible(detail::TypeName<T>(), v.kind());
    return v.get_bool();
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind()) {
      case reader::kind::boolean: return v.get_bool() ? 1.0 : 0.0;
      case reader::kind::uint: return static_cast<double>(v.get_uint());
      case reader::kind::sint: return static_cast<double>(v.get_sint());
      case reader::kind::real: return v.get_real();
      default: detail::ThrowNotConstructible(detail::TypeName<T>(), v.kind());
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // The nearest float; a number beyond the float range is refused, never made infinite.
    const double x = from_json<double>(v);
    if (std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
      detail::ThrowOutOfRange(detail::TypeName<T>(), fmt::format("{}", x));
    }
    return static_cast<float>(x);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ReadInteger<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == reader::kind::array) {
      // A list of character codes, one per element.
      std::string out;
      const std::size_t n = v.size();
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(from_json<char>(v.element(i)));
      return out;
    }
    if (v.kind() != reader::kind::string) detail::ThrowNotConstructible(detail::TypeName<T>(), v.kind());
    return std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, std::chrono::duration<double, std::milli>>) {
    return T(from_json<double>(v));
  } else if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    return T(from_json<long long>(v));
  } else if constexpr (detail::is_sequence<T>::value) {
    return detail::ReadSequence<T>(v);
  } else if constexpr (detail::is_record<T>::value) {
    return detail::ReadRecord<T>(v);
  } else if constexpr (detail::is_optional<T>::value) {
    // A member that is present makes the optional engaged.
    return T(from_json<typename T::value_type>(v));
  } else if constexpr (detail::is_tuple<T>::value) {
    return detail::ReadTuple<T>(v);
  } else if constexpr (detail::is_string_map<T>::value) {
    return detail::ReadStringMap<T>(v);
  } else if constexpr (detail::is_labelled_values<T>::value) {
    return detail::ReadLabelledValues<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

/// from_json<T>(reader::value(text)) for a record whose list member `list` (the JSON member
/// `key`) may be long: its elements are read while the text is parsed, so that reading costs the
/// text, the records and the parse of one element, never the parse of the whole list. The same
/// record; an answer that fails gives an error of the same type (the first failing element's
/// rather than an earlier member's, when both fail). `also`, when given, sees each array and
/// element too, before the element is read.
template <typename T, typename List>
T from_json_streaming(std::string_view text, std::string_view key, List T::*list,
                      reader::array_reader* also = nullptr) {
  struct Reader final : reader::array_reader {
    List items;
    bool seen = false;
    reader::array_reader* also = nullptr;
    void begin() override {
      items.clear();
      seen = true;
      if (also) also->begin();
    }
    void element(const reader::value& e) override {
      if (also) also->element(e);
      items.push_back(from_json<typename List::value_type>(e));
    }
  } each;
  each.also = also;
  const reader::value root(text, key, each);
  T record = from_json<T>(root);
  if (each.seen) record.*list = std::move(each.items);
  return record;
}

template <> struct json_type_name<double> { static std::string get() { return "double"; } };
template <> struct json_type_name<int> { static std::string get() { return "int"; } };
template <> struct json_type_name<long long> { static std::string get() { return "long long"; } };
template <> struct json_type_name<long> { static std::string get() { return "long"; } };
template <> struct json_type_name<unsigned> { static std::string get() { return "unsigned int"; } };
template <> struct json_type_name<unsigned long> { static std::string get() { return "unsigned long"; } };
template <> struct json_type_name<float> { static std::string get() { return "float"; } };
template <> struct json_type_name<signed char> { static std::string get() { return "signed char"; } };
template <> struct json_type_name<char> { static std::string get() { return "char"; } };
template <> struct json_type_name<bool> { static std::string get() { return "bool"; } };
template <> struct json_type_name<std::string> { static std::string get() { return "std::basic_string<char>"; } };
template <> struct json_type_name<std::chrono::duration<double, std::milli>> {
  static std::string get() { return "std::chrono::duration<double, std::ratio<1, 1000>>"; }
};
template <> struct json_type_name<std::chrono::milliseconds> { static std::string get() { return "long long"; } };
template <typename E>
struct json_type_name<std::vector<E>> {
  static std::string get() { return "std::vector<" + json_type_name<E>::get() + ">"; }
};
template <typename E>
struct json_type_name<boost::container::vector<E>> {
  static std::string get() { return "boost::container::vector<" + json_type_name<E>::get() + ">"; }
};
template <typename... E>
struct json_type_name<std::tuple<E...>> {
  static std::string get() {
    std::string name = "std::tuple<";
    ((name += json_type_name<E>::get(), name += ", "), ...);
    if constexpr (sizeof...(E) > 0) name.resize(name.size() - 2);
    return name + ">";
  }
};
template <typename V>
struct json_type_name<labelled_values<V>> {
  static std::string get() { return "std::unordered_map<std::basic_string<char>, " + json_type_name<V>::get() + ">"; }
};
template <typename V>
struct json_type_name<std::unordered_map<std::string, V>> {
  static std::string get() { return "std::unordered_map<std::basic_string<char>, " + json_type_name<V>::get() + ">"; }
};
template <typename T>
struct json_type_name<T, std::enable_if_t<detail::is_record<T>::value>> {
  static std::string get() { return std::string(json_record<T>::name); }
};

}  // namespace libzor::yyjson

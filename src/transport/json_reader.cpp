// The reader half of the JSON layer: texts parsed with Boost.JSON's parser
// into a read-only node store that keeps every member (a repeated key too) in
// document order, and the error texts of the typed conversion.
#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "transport/json.hpp"

namespace libzor::yyjson {

namespace reader {

namespace {

// Deep enough for every answer of the services (a few levels), shallow enough that
// the parser's recursion stays small on any thread.
constexpr std::size_t kMaxDepth = 64;

}  // namespace

struct document_storage {
  // Children of a container lie together: an array's elements at first .. first+count-1, an
  // object's members as (key, value) pairs from first on.
  struct node {
    uint64_t payload = 0;  // bool, integer or real bits; a string's offset in `chars`; a container's first child
    uint32_t count = 0;    // a string's length, a container's element or member count
    reader::kind kind = reader::kind::null;
  };

  std::vector<node> nodes;
  std::string chars;  // every string and key, unescaped
  uint32_t root = 0;

  static value Value(std::shared_ptr<const document_storage> doc, uint32_t node) {
    return value(std::move(doc), node);
  }
};

namespace {

namespace json = boost::json;

// Builds the node store while the parser runs: finished values wait on a stack until their
// container closes, then move to the store as one block.
class Builder {
 public:
  // The parser refuses larger containers and strings itself, so counts fit the nodes' fields.
  static constexpr std::size_t max_object_size = std::numeric_limits<uint32_t>::max() / 2;
  static constexpr std::size_t max_array_size = std::numeric_limits<uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<uint32_t>::max();

  Builder(std::shared_ptr<document_storage> doc, const char* text, std::size_t size, std::string_view key,
          array_reader* each)
      : doc_ptr_(std::move(doc)), doc_(*doc_ptr_), text_(text), size_(size), stream_key_(key), each_(each) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) {
    Append(stack_.back());
    doc_.root = static_cast<uint32_t>(doc_.nodes.size() - 1);
    stack_.clear();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (++depth_ == kStreamDepth && key_matches_) {
      streaming_ = true;
      MarkElement();
      if (!stream_error_) {
        try {
          each_->begin();
        } catch (...) {
          stream_error_ = std::current_exception();
        }
      }
    }
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    if (depth_-- == kStreamDepth && streaming_) {
      streaming_ = false;
      return Close(reader::kind::array, 0, 0);  // its elements were handed on and dropped
    }
    return Close(reader::kind::array, n, n);
  }
  bool on_object_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    --depth_;
    return Close(reader::kind::object, n, 2 * n);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return Part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return Finish(s); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return Part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    const std::size_t start = in_string_ ? string_start_ : doc_.chars.size();
    Finish(s);
    if (depth_ == 1 && each_ != nullptr) key_matches_ = std::string_view(doc_.chars).substr(start) == stream_key_;
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    // Non-negative integers are unsigned, as the layer has always read them.
    return Push(i < 0 ? reader::kind::sint : reader::kind::uint, static_cast<uint64_t>(i));
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    return Push(reader::kind::uint, u);
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // The parser's own conversion may be one unit in the last place off; the number's text is
    // converted again, correctly rounded.
    std::string_view digits(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      digits = number_;
    }
    double x;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (error == std::errc() && end == digits.data() + digits.size()) d = x;
    number_.clear();
    if (!std::isfinite(d)) {
      // A number too large for a double is not read as infinity: no writer of JSON means that.
      infinity_at_ = s.data() >= text_ && s.data() <= text_ + size_ ? static_cast<std::size_t>(s.data() - text_)
                                                                    : size_;
      ec = json::error::exponent_overflow;
      return false;
    }
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return Push(reader::kind::real, bits);
  }
  bool on_bool(bool b, json::error_code&) { return Push(reader::kind::boolean, b ? 1 : 0); }
  bool on_null(json::error_code&) { return Push(reader::kind::null, 0); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Position of a number that overflowed a double, or npos.
  std::size_t infinity_at() const { return infinity_at_; }
  // The first error of the streamed elements' reader.
  const std::exception_ptr& stream_error() const { return stream_error_; }

 private:
  // A streamed array is a member of the root object: inside both.
  static constexpr std::size_t kStreamDepth = 2;

  bool Push(reader::kind kind, uint64_t payload, uint32_t count = 0) {
    stack_.push_back(document_storage::node{payload, count, kind});
    if (streaming_ && depth_ == kStreamDepth) HandOn();
    return true;
  }
  void MarkElement() {
    mark_nodes_ = doc_.nodes.size();
    mark_chars_ = doc_.chars.size();
  }
  // The finished element on top of the stack goes to the reader, then it and its children leave
  // the document.
  void HandOn() {
    const document_storage::node element = stack_.back();
    stack_.pop_back();
    if (!stream_error_) {
      Append(element);
      try {
        each_->element(document_storage::Value(doc_ptr_, static_cast<uint32_t>(doc_.nodes.size() - 1)));
      } catch (...) {
        stream_error_ = std::current_exception();
      }
    }
    doc_.nodes.resize(mark_nodes_);
    doc_.chars.resize(mark_chars_);
  }
  bool Part(json::string_view s) {
    if (!in_string_) {
      string_start_ = doc_.chars.size();
      in_string_ = true;
    }
    doc_.chars.append(s.data(), s.size());
    return true;
  }
  bool Finish(json::string_view s) {
    Part(s);
    in_string_ = false;
    return Push(reader::kind::string, string_start_, static_cast<uint32_t>(doc_.chars.size() - string_start_));
  }
  void Append(const document_storage::node& n) {
    // The last index must stay below the largest uint32_t, which the nodes' fields can hold.
    if (doc_.nodes.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("JSON text too large");
    doc_.nodes.push_back(n);
  }
  // Moves the container's `entries` finished values from the stack to the store.
  bool Close(reader::kind kind, std::size_t count, std::size_t entries) {
    const uint64_t first = doc_.nodes.size();
    const auto from = stack_.end() - static_cast<std::ptrdiff_t>(entries);
    for (auto it = from; it != stack_.end(); ++it) Append(*it);
    stack_.erase(from, stack_.end());
    return Push(kind, first, static_cast<uint32_t>(count));
  }

  std::shared_ptr<document_storage> doc_ptr_;
  document_storage& doc_;
  const char* text_;
  std::size_t size_;
  std::string_view stream_key_;
  array_reader* each_;
  std::size_t depth_ = 0;       // containers open
  bool key_matches_ = false;    // the root's member being read has the streamed key
  bool streaming_ = false;      // inside a streamed array
  std::size_t mark_nodes_ = 0;  // the document's size before the current streamed element
  std::size_t mark_chars_ = 0;
  std::exception_ptr stream_error_;
  std::vector<document_storage::node> stack_;
  std::string number_;  // a number's text read so far, when it came in parts
  std::size_t string_start_ = 0;
  bool in_string_ = false;
  std::size_t infinity_at_ = std::string_view::npos;
};

[[noreturn]] void ThrowReadError(std::string_view message, const char* text, std::size_t size, std::size_t pos) {
  if (pos > size) throw read_error(fmt::format("Read JSON error: {} at pos {}", message, pos));
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // a character's first byte; continuation bytes add none
      ++column;
    }
  }
  throw read_error(fmt::format("Read JSON error: {} at line {}, row {}, pos {}", message, line, column, pos));
}

const char* KindName(reader::kind k) {
  switch (k) {
    case reader::kind::null: return "null";
    case reader::kind::boolean: return "bool";
    case reader::kind::uint:
    case reader::kind::sint: return "integer";
    case reader::kind::real: return "number";
    case reader::kind::string: return "string";
    case reader::kind::array: return "array";
    case reader::kind::object: return "object";
  }
  return "value";
}

[[noreturn]] void ThrowCast(const char* what) { throw bad_cast(fmt::format("Could not cast to JSON {}", what)); }

}  // namespace

value::value(const char* text, std::size_t size, unsigned flags) {
  if (flags != 0) throw std::invalid_argument(fmt::format("JSON read flags must be 0, not {}", flags));
  if (text == nullptr) {
    if (size != 0) throw std::invalid_argument("JSON text is null");
    text = "";
  }
  parse(text, size, {}, nullptr);
}

value::value(std::string_view text, std::string_view key, array_reader& each) {
  parse(text.data() == nullptr ? "" : text.data(), text.size(), key, &each);
}

void value::parse(const char* text, std::size_t size, std::string_view key, array_reader* each) {
  auto doc = std::make_shared<document_storage>();
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<Builder> parser(options, doc, text, size, key, each);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text, size, ec);
  if (ec) {
    if (ec == json::error::too_deep)
      ThrowReadError(fmt::format("too deep (more than {} nested arrays and objects)", kMaxDepth), text, size, used);
    if (parser.handler().infinity_at() != std::string_view::npos)
      ThrowReadError("number is infinity when parsed as double", text, size, parser.handler().infinity_at());
    ThrowReadError(ec.message(), text, size, used);
  }
  // The parser stops after the first value and its trailing white space.
  if (used != size) ThrowReadError("extra data", text, size, used);
  if (parser.handler().stream_error()) std::rethrow_exception(parser.handler().stream_error());
  doc->nodes.shrink_to_fit();
  node_ = doc->root;
  doc_ = std::move(doc);
}

reader::kind value::kind() const { return doc_->nodes[node_].kind; }

bool value::get_bool() const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::boolean) ThrowCast("bool");
  return n.payload != 0;
}

uint64_t value::get_uint() const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::uint) ThrowCast("unsigned integer");
  return n.payload;
}

int64_t value::get_sint() const {
  const auto& n = doc_->nodes[node_];
  if (n.kind == reader::kind::sint) return static_cast<int64_t>(n.payload);
  if (n.kind == reader::kind::uint && n.payload <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(n.payload);
  ThrowCast("signed integer");
}

double value::get_real() const {
  const auto& n = doc_->nodes[node_];
  switch (n.kind) {
    case reader::kind::real: {
      double x;
      std::memcpy(&x, &n.payload, sizeof(x));
      return x;
    }
    case reader::kind::uint: return static_cast<double>(n.payload);
    case reader::kind::sint: return static_cast<double>(static_cast<int64_t>(n.payload));
    default: ThrowCast("number");
  }
}

std::string_view value::get_string() const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::string) ThrowCast("string");
  return std::string_view(doc_->chars).substr(n.payload, n.count);
}

std::size_t value::size() const {
  const auto& n = doc_->nodes[node_];
  return n.kind == reader::kind::array || n.kind == reader::kind::object ? n.count : 0;
}

value value::element(std::size_t i) const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::array) ThrowCast("array");
  if (i >= n.count) throw std::out_of_range(fmt::format("JSON array index {} out of range (size {})", i, n.count));
  return value(doc_, static_cast<uint32_t>(n.payload + i));
}

std::string_view value::key(std::size_t i) const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::object) ThrowCast("object");
  if (i >= n.count) throw std::out_of_range(fmt::format("JSON member index {} out of range (size {})", i, n.count));
  const auto& k = doc_->nodes[n.payload + 2 * i];
  return std::string_view(doc_->chars).substr(k.payload, k.count);
}

value value::member(std::size_t i) const {
  const auto& n = doc_->nodes[node_];
  if (n.kind != reader::kind::object) ThrowCast("object");
  if (i >= n.count) throw std::out_of_range(fmt::format("JSON member index {} out of range (size {})", i, n.count));
  return value(doc_, static_cast<uint32_t>(n.payload + 2 * i + 1));
}

value value::at(std::string_view key) const {
  const auto& n = doc_->nodes[node_];
  if (n.kind == reader::kind::object) {
    const std::string_view chars(doc_->chars);
    for (uint64_t i = 0; i < n.count; ++i) {
      const auto& k = doc_->nodes[n.payload + 2 * i];
      if (chars.substr(k.payload, k.count) == key) return value(doc_, static_cast<uint32_t>(n.payload + 2 * i + 1));
    }
  }
  throw std::out_of_range(fmt::format("JSON object key not found: {}", key));
}

}  // namespace reader

namespace detail {

void ThrowNotConstructible(std::string_view type_name, reader::kind met) {
  throw bad_cast(fmt::format("{} is not constructible from JSON {}", type_name, reader::KindName(met)));
}

void ThrowOutOfRange(std::string_view type_name, std::string_view value_text) {
  throw bad_cast(fmt::format("{} cannot hold the JSON number {}", type_name, value_text));
}

}  // namespace detail

std::optional<std::string> RepeatedName(const reader::value& v, std::string_view key, std::size_t distinct) {
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = v.size(); i-- > 0;) {
    if (v.key(i) != key) continue;
    const reader::value members = v.member(i);
    if (!members.is_object() || members.size() <= distinct) return std::nullopt;
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!seen.insert(members.key(k)).second) return std::string(members.key(k));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace libzor::yyjson

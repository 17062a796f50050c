// The JSON layer: documents built from small Python descriptions, texts read
// as fixed target types, term lists and matrix rows, and a timing of a long
// term list.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "array/matrix.hpp"
#include "core/poly.hpp"
#include "module/runtime.hpp"
#include "testing_parts.hpp"
#include "transport/json.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

struct InnerRecord {
  long long id = 0;
};

struct TestRecord {
  std::string name = "unset";
  int count = -1;
  std::vector<double> values;
  bool flag = false;
  InnerRecord inner;
};

}  // namespace

namespace libzor::yyjson {
template <>
struct json_record<InnerRecord> {
  static constexpr std::string_view name = "libzor::InnerRecord";
  static constexpr auto fields = std::make_tuple(json_field{"id", &InnerRecord::id});
};
template <>
struct json_record<TestRecord> {
  static constexpr std::string_view name = "libzor::TestRecord";
  static constexpr auto fields =
      std::make_tuple(json_field{"name", &TestRecord::name}, json_field{"count", &TestRecord::count},
                      json_field{"values", &TestRecord::values}, json_field{"flag", &TestRecord::flag},
                      json_field{"inner", &TestRecord::inner});
};
}  // namespace libzor::yyjson

namespace {

using yyjson::mutable_array_base;
using yyjson::mutable_object_base;

// ---------------------------------------------------------------- documents from descriptions

// Bytes of a Python str (UTF-8) or bytes object (as they are).
std::string BytesOf(nb::handle h) {
  if (nb::isinstance<nb::bytes>(h)) {
    nb::bytes b = nb::borrow<nb::bytes>(h);
    return std::string(b.c_str(), b.size());
  }
  return nb::cast<std::string>(h);
}

// Builds a document from a description and keeps the builder at the selected path.
//
// An object is a list of (key, value) pairs, an array a list of values. A value is None, bool,
// int, float, str or bytes, or a tagged tuple: ("uint", n), ("int32", n), ("double", x),
// ("path", s), ("reals", [x]), ("array", [...]), ("nested_array", [...]), ("object", [...]);
// in arrays also ("indices", [ids], [more elements]). The path lists member or element
// positions from the root.
class DescribedDocument {
 public:
  DescribedDocument(nb::handle members, std::vector<std::size_t> select) : select_(std::move(select)) {
    mutable_object_base root = yyjson::mutable_document::new_object();
    Mark(root);
    FillObject(root, members);
  }

  yyjson::json_string Text(unsigned flags) const {
    if (object_) return ToJsonString(*object_, flags);
    if (array_) return ToJsonString(*array_, flags);
    throw std::invalid_argument("nothing selected");
  }

 private:
  static bool IsTag(nb::handle v, const char* tag) {
    return nb::isinstance<nb::tuple>(v) && nb::len(v) >= 2 && nb::isinstance<nb::str>(v[0]) &&
           nb::cast<std::string>(v[0]) == tag;
  }
  static std::string TagOf(nb::handle v) {
    if (!nb::isinstance<nb::tuple>(v) || nb::len(v) < 2) throw std::invalid_argument("cannot describe this value");
    return nb::cast<std::string>(v[0]);
  }

  void Mark(const mutable_object_base& b) {
    if (path_ == select_) object_ = b;
  }
  void Mark(const mutable_array_base& b) {
    if (path_ == select_) array_ = b;
  }

  void FillObject(mutable_object_base object, nb::handle members) {
    std::size_t i = 0;
    for (nb::handle member : members) {
      path_.push_back(i++);
      Insert(object, BytesOf(member[0]), member[1]);
      path_.pop_back();
    }
  }
  void FillArray(mutable_array_base array, nb::handle items, std::size_t first = 0) {
    std::size_t i = first;
    for (nb::handle item : items) {
      path_.push_back(i++);
      Push(array, item);
      path_.pop_back();
    }
  }

  void Insert(mutable_object_base object, const std::string& key, nb::handle v) {
    if (v.is_none()) return object.insert_null(key);
    if (nb::isinstance<nb::bool_>(v)) return object.insert_bool(key, nb::cast<bool>(v));
    if (nb::isinstance<nb::int_>(v)) return object.insert_int64(key, nb::cast<int64_t>(v));
    if (nb::isinstance<nb::float_>(v)) return object.insert_real(key, nb::cast<double>(v));
    if (nb::isinstance<nb::str>(v) || nb::isinstance<nb::bytes>(v)) return object.insert_string(key, BytesOf(v));
    const std::string tag = TagOf(v);
    if (tag == "uint") return object.insert_uint(key, nb::cast<uint64_t>(v[1]));
    if (tag == "int32") return object.insert_int(key, nb::cast<int>(v[1]));
    if (tag == "double") return object.insert_double(key, nb::cast<double>(v[1]));
    if (tag == "path") return object.insert_path(key, std::filesystem::path(BytesOf(v[1])));
    if (tag == "reals") return object.insert_real_array(key, nb::cast<std::vector<double>>(v[1]));
    if (tag == "array" || tag == "nested_array") {
      mutable_array_base array = tag == "array" ? object.insert_array(key) : object.insert_nested_array(key);
      Mark(array);
      return FillArray(array, v[1]);
    }
    if (tag == "object") {
      mutable_object_base inner = object.insert_object(key);
      Mark(inner);
      return FillObject(inner, v[1]);
    }
    throw std::invalid_argument("unknown tag " + tag);
  }

  void Push(mutable_array_base array, nb::handle v) {
    if (nb::isinstance<nb::bool_>(v)) return array.push_back_bool(nb::cast<bool>(v));
    if (nb::isinstance<nb::int_>(v)) return array.push_back_int(nb::cast<int64_t>(v));
    if (nb::isinstance<nb::float_>(v)) return array.push_back_real(nb::cast<double>(v));
    if (nb::isinstance<nb::str>(v) || nb::isinstance<nb::bytes>(v)) return array.push_back_string(BytesOf(v));
    const std::string tag = TagOf(v);
    if (tag == "uint") return array.push_back_uint(nb::cast<uint64_t>(v[1]));
    if (tag == "indices") {
      const auto ids = nb::cast<std::vector<uint32_t>>(v[1]);
      mutable_array_base term = array.push_back_indices(ids.data(), ids.size());
      Mark(term);
      if (nb::len(v) > 2) FillArray(term, v[2], ids.size());
      return;
    }
    if (tag == "array") {
      mutable_array_base inner = array.push_back_array();
      Mark(inner);
      return FillArray(inner, v[1]);
    }
    if (tag == "object") {
      mutable_object_base inner = array.push_back_object();
      Mark(inner);
      return FillObject(inner, v[1]);
    }
    throw std::invalid_argument("unknown tag " + tag);
  }

  std::vector<std::size_t> select_;
  std::vector<std::size_t> path_;
  std::optional<mutable_object_base> object_;
  std::optional<mutable_array_base> array_;
};

// ---------------------------------------------------------------- reading

// A parsed value as Python objects: objects as lists of (key, value) pairs, so that
// repeated keys and member order show.
nb::object ToPython(const yyjson::reader::value& v) {
  using yyjson::reader::kind;
  switch (v.kind()) {
    case kind::null: return nb::none();
    case kind::boolean: return nb::bool_(v.get_bool());
    case kind::uint: return nb::int_(v.get_uint());
    case kind::sint: return nb::int_(v.get_sint());
    case kind::real: return nb::float_(v.get_real());
    case kind::string: return nb::str(v.get_string().data(), v.get_string().size());
    case kind::array: {
      nb::list out;
      for (std::size_t i = 0; i < v.size(); ++i) out.append(ToPython(v.element(i)));
      return out;
    }
    case kind::object: {
      nb::list out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string_view key = v.key(i);
        out.append(nb::make_tuple(nb::str(key.data(), key.size()), ToPython(v.member(i))));
      }
      return out;
    }
  }
  return nb::none();
}

yyjson::reader::value Parse(nb::bytes text) { return yyjson::reader::value(text.c_str(), text.size(), 0); }

nb::object RecordToPython(const TestRecord& r) {
  nb::dict out;
  out["name"] = r.name;
  out["count"] = r.count;
  out["values"] = r.values;
  out["flag"] = r.flag;
  out["inner_id"] = r.inner.id;
  return out;
}

// The value of `text` read as the named target type.
nb::object ReadAs(nb::bytes text, const std::string& target) {
  using yyjson::from_json;
  const yyjson::reader::value v = Parse(text);
  if (target == "double") return nb::float_(from_json<double>(v));
  if (target == "int") return nb::int_(from_json<int>(v));
  if (target == "long long") return nb::int_(from_json<long long>(v));
  if (target == "long") return nb::int_(from_json<long>(v));
  if (target == "unsigned int") return nb::int_(from_json<unsigned>(v));
  if (target == "unsigned long") return nb::int_(from_json<unsigned long>(v));
  if (target == "signed char") return nb::int_(int{from_json<signed char>(v)});
  if (target == "char") return nb::int_(int{from_json<char>(v)});
  if (target == "bool") return nb::bool_(from_json<bool>(v));
  if (target == "std::string") {
    const std::string s = from_json<std::string>(v);
    return nb::bytes(s.data(), s.size());
  }
  if (target == "milliseconds") return nb::float_(from_json<std::chrono::duration<double, std::milli>>(v).count());
  if (target == "std::vector<double>") return nb::cast(from_json<std::vector<double>>(v));
  if (target == "std::vector<std::vector<signed char>>") {
    nb::list out;
    for (const auto& row : from_json<std::vector<std::vector<signed char>>>(v)) {
      nb::list r;
      for (const signed char x : row) r.append(int(x));
      out.append(r);
    }
    return out;
  }
  if (target == "boost::container::vector<bool>") {
    nb::list out;
    for (const bool b : from_json<boost::container::vector<bool>>(v)) out.append(nb::bool_(b));
    return out;
  }
  if (target == "record") return RecordToPython(from_json<TestRecord>(v));
  if (target == "std::vector<record>") {
    nb::list out;
    for (const auto& r : from_json<std::vector<TestRecord>>(v)) out.append(RecordToPython(r));
    return out;
  }
  throw std::invalid_argument("unknown target " + target);
}

// ---------------------------------------------------------------- term lists and matrix rows

using TermSpec = std::pair<std::vector<uint32_t>, double>;

// A polynomial with exactly these terms in this order (ids taken as given), over `kinds`.
std::shared_ptr<Poly> PolyOf(const std::vector<int>& kinds, const std::vector<TermSpec>& terms) {
  auto allocator = std::make_shared<VariableAllocator>();
  for (const int kind : kinds) allocator->AddVariableAutoName(VariableType(kind));
  TermVector stored;
  for (const auto& [ids, c] : terms) stored.emplace_back(Symbols(ids.data(), ids.size()), c);
  return std::make_shared<Poly>(allocator, TermMap::FromDistinct(std::move(stored)));
}

// {"polynomial": terms} with the polynomial owned by the document only.
std::string TermsText(std::shared_ptr<Poly> poly, unsigned flags, bool on_worker) {
  mutable_object_base root = yyjson::mutable_document::new_object();
  root.insert_terms("polynomial", *poly, poly);
  poly.reset();
  if (!on_worker) return ToJsonString(root, flags).str();
  // On a pool worker the list is written inline: the sequential path.
  return GlobalThreadPool.submit_task([&root, flags] { return ToJsonString(root, flags).str(); }).get();
}

// Binary quadratic terms: random pairs of ids below `variables`, random coefficients of varied size.
std::vector<TermSpec> RandomTerms(std::size_t count, uint32_t variables, uint64_t seed, int64_t nan_at) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint32_t> id(0, variables - 1);
  std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-8, 8);
  std::vector<TermSpec> terms;
  terms.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    uint32_t a = id(rng), b = id(rng);
    if (a > b) std::swap(a, b);
    std::vector<uint32_t> ids = a == b ? std::vector<uint32_t>{a} : std::vector<uint32_t>{a, b};
    double c = std::ldexp(coefficient(rng), exponent(rng));
    if (k % 97 == 0) c = std::round(c * 8);  // some integral values
    if (static_cast<int64_t>(k) == nan_at) c = std::numeric_limits<double>::quiet_NaN();
    terms.emplace_back(std::move(ids), c);
  }
  return terms;
}

std::shared_ptr<Matrix> MatrixOf(uint32_t first_id, uint32_t n, const std::vector<double>& q,
                                 const std::vector<double>& p, double c) {
  auto allocator = std::make_shared<VariableAllocator>();
  for (uint32_t k = 0; k < first_id + n; ++k) allocator->AddVariableAutoName(VariableType::Binary);
  auto matrix = std::make_shared<Matrix>(allocator, first_id, Shape{n});
  if (q.size() != std::size_t{n} * n || p.size() != n) throw std::length_error("sizes");
  std::copy(q.begin(), q.end(), matrix->quadratic.data());
  std::copy(p.begin(), p.end(), matrix->linear.data());
  matrix->constant = c;
  return matrix;
}

// A lazily written array of `count` copies of one compact JSON text.
struct RepeatSource : yyjson::array_source {
  RepeatSource(std::size_t count, std::string text) : count(count), text(std::move(text)) {}
  std::size_t size() const override { return count; }
  void write(std::size_t, yyjson::json_output& out) const override { out.raw(text); }
  std::size_t count;
  std::string text;
};

}  // namespace

void BindTestingJson(nb::module_& m) {
  m.def(
      "json_build",
      [](nb::handle members, unsigned flags, std::vector<std::size_t> select) {
        return DescribedDocument(members, std::move(select)).Text(flags).str();
      },
      nb::arg("members"), nb::arg("flags") = 0, nb::arg("select") = std::vector<std::size_t>{});
  // The member "a" written by a source of `count` copies of `element` (compact JSON).
  m.def("json_source", [](std::size_t count, const std::string& element, unsigned flags) {
    mutable_object_base root = yyjson::mutable_document::new_object();
    root.insert_source("a", std::make_shared<RepeatSource>(count, element));
    return ToJsonString(root, flags).str();
  });
  // A document of two long lists between plain members, written to the file straight from its
  // blocks; returns its text from ToJsonString, to compare.
  m.def("json_document_to_file", [](const std::string& path, std::size_t count, unsigned flags) {
    const auto poly = PolyOf({}, RandomTerms(count, 5000, 3, -1));
    mutable_object_base root = yyjson::mutable_document::new_object();
    root.insert_int("head", 1);
    root.insert_terms("terms", *poly, poly);
    root.insert_object("inner").insert_source("a", std::make_shared<RepeatSource>(count, "[1,{\"b\":2.5}]"));
    root.insert_array("tail").push_back_string("x");
    WriteJsonToFile(std::filesystem::path(path), root, flags);
    return ToJsonString(root, flags).str();
  });
  m.def("json_write_file", [](const std::string& path, nb::bytes text, bool as_json) {
    const std::string bytes(text.c_str(), text.size());
    if (as_json) {
      WriteJsonToFile(std::filesystem::path(path), yyjson::json_string(bytes));
    } else {
      WriteStringToFile(std::filesystem::path(path), bytes);
    }
  });

  m.def("json_parse", [](nb::bytes text) { return ToPython(Parse(text)); });
  m.def("json_kinds", [](nb::bytes text) {
    // Kind names of the root and, for a container, of its values.
    static const char* names[] = {"null", "boolean", "uint", "sint", "real", "string", "array", "object"};
    const auto v = Parse(text);
    std::vector<std::string> out{names[int(v.kind())]};
    for (std::size_t i = 0; i < v.size(); ++i)
      out.emplace_back(names[int((v.is_array() ? v.element(i) : v.member(i)).kind())]);
    return out;
  });
  m.def("json_at", [](nb::bytes text, nb::bytes key) {
    return ToPython(Parse(text).at(std::string_view(key.c_str(), key.size())));
  });
  m.def("json_read_flags", [](nb::bytes text, unsigned flags) {
    return ToPython(yyjson::reader::value(text.c_str(), text.size(), flags));
  });
  m.def("json_read_as", &ReadAs);
  // Members and elements stay readable after the root value is gone.
  m.def("json_member_outlives_root", [](nb::bytes text, const std::string& key) {
    std::optional<yyjson::reader::value> member;
    {
      const yyjson::reader::value root = Parse(text);
      member = root.at(key);
    }
    return ToPython(*member);
  });

  m.def(
      "json_terms",
      [](const std::vector<int>& kinds, const std::vector<TermSpec>& terms, unsigned flags, bool on_worker) {
        return TermsText(PolyOf(kinds, terms), flags, on_worker);
      },
      nb::arg("kinds"), nb::arg("terms"), nb::arg("flags") = 0, nb::arg("on_worker") = false);
  m.def("json_poly_terms", [](const Poly& poly, unsigned flags) {
    return TermsText(std::make_shared<Poly>(poly), flags, false);
  });
  m.def(
      "json_random_terms",
      [](std::size_t count, uint32_t variables, uint64_t seed, bool on_worker, unsigned flags, int64_t nan_at) {
        return TermsText(PolyOf({}, RandomTerms(count, variables, seed, nan_at)), flags, on_worker);
      },
      nb::arg("count"), nb::arg("variables"), nb::arg("seed"), nb::arg("on_worker") = false,
      nb::arg("flags") = 0, nb::arg("nan_at") = -1);
  m.def("random_terms", [](std::size_t count, uint32_t variables, uint64_t seed) {
    return RandomTerms(count, variables, seed, -1);
  });
  // Best time in seconds of serialising the random term list, and the text's length.
  m.def("json_time_terms", [](std::size_t count, uint32_t variables, uint64_t seed, int repeats, bool on_worker) {
    const auto poly = PolyOf({}, RandomTerms(count, variables, seed, -1));
    mutable_object_base root = yyjson::mutable_document::new_object();
    root.insert_terms("polynomial", *poly, poly);
    double best = std::numeric_limits<double>::infinity();
    std::size_t length = 0;
    for (int k = 0; k < repeats; ++k) {
      const auto start = std::chrono::steady_clock::now();
      const yyjson::json_string text =
          on_worker ? GlobalThreadPool.submit_task([&root] { return ToJsonString(root, 0); }).get()
                    : ToJsonString(root, 0);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      length = text.size();
    }
    return std::make_pair(best, length);
  });
  m.def(
      "json_matrix_rows",
      [](uint32_t first_id, uint32_t n, const std::vector<double>& q, const std::vector<double>& p, double c,
         bool upper_only, unsigned flags) {
        std::shared_ptr<Matrix> matrix = MatrixOf(first_id, n, q, p, c);
        mutable_object_base root = yyjson::mutable_document::new_object();
        root.insert_matrix_rows("matrix", *matrix, upper_only, matrix);
        root.insert_real("constant", matrix->constant);
        matrix.reset();
        return ToJsonString(root, flags).str();
      });
}

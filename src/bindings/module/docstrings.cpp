/*
 * Produces the signature text and the __doc__ strings of nanobind function objects.
 * InstallDocstringRenderer hooks two callbacks into the binding library: one rewrites signature
 * text for type checkers, the other lays out documentation. The latter gathers a record and a
 * signature line per overload, takes the line apart with a bracket-aware scanner, and lets the Put
 * functions append sections to one output string. A single overload gets flat sections, several
 * get numbered blocks. Records handed to bindings as raw pointers are owned by a registry at the
 * end.
 */
#include "bindings/module/docstrings.hpp"

#include <cctype>
#include <cstring>


namespace nb = nanobind;

namespace libzor {
namespace {

constexpr std::string_view kIndent = "    ";

// The result is a view into the argument, so it is valid only as long as the caller's text. Text
// made of blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size check must come first: the subtraction is unsigned, so with a shorter text it would
  // wrap around and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Works in one pass from left to right and does not look again at what it inserted: "None | None |
// None" with "None | None" replaced by "None" becomes "None | None". The searched text must not be
// empty, since an empty match would never move the position forward.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Tracks brackets and quotes, so that separators inside them are not seen.
class Nesting {
 public:
  /// Feeds one character; true when it stands outside every bracket and quote
  /// (and is not itself an opening or closing one).
  bool Outside(std::string_view text, std::size_t i) {
    char c = text[i];
    // Inside a quote, brackets and separators mean nothing, and only the same quote character
    // without a backslash before it ends it. This state is why a text must be fed from its start,
    // one character after the other.
    if (quote_ != 0) {
      if (c == quote_ && !(i > 0 && text[i - 1] == '\\')) quote_ = 0;
      return false;
    }
    switch (c) {
      case '\'': case '"': case '`':
        quote_ = c;
        return false;
      case '(': case '[': case '{':
        open_.push_back(c);
        return false;
      case ')': case ']': case '}': {
        char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
        // Close the innermost matching bracket (and whatever was left open inside it).
        for (std::size_t k = open_.size(); k-- > 0;) {
          // For "([" followed by ")" the search skips the open "[" and finds "(" at index 0, so
          // both are dropped. A closing bracket with no partner leaves the stack as it was.
          if (open_[k] == opener) {
            open_.resize(k);
            break;
          }
        }
        return false;
      }
      default:
        return open_.empty();
    }
  }

  /// True after the character that closed the last open bracket, outside quotes.
  bool AtTop() const { return open_.empty() && quote_ == 0; }

 private:
  // The brackets still open, innermost last.
  std::string open_;
  char quote_ = 0;
};

// Parts are untrimmed views into the text: "int, dict[str, int]" gives "int" and " dict[str,
// int]". There is always at least one part, so an empty text yields one empty part, which callers
// have to handle.
std::vector<std::string_view> SplitOutside(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  Nesting nesting;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Outside must run for every character because it updates the nesting state. With the two
    // conditions swapped, brackets and quotes would no longer be tracked.
    if (nesting.Outside(text, i) && text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A text that ends in a newline yields a final empty line, which the section writers turn into a
// line of its own.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find('\n', start)) != std::string_view::npos; start = hit + 1)
    lines.push_back(text.substr(start, hit - start));
  lines.push_back(text.substr(start));
  return lines;
}

void Indent(std::string& out, int level) {
  for (int i = 0; i < level; ++i) out.append(kIndent);
}

// The first line after a blank, every further line on its own line one level deeper.
void PutContinued(std::string& out, std::string_view text, int level) {
  // The level is that of the item being continued. At level 1, a text of two lines becomes a blank
  // and the first line, then the second line indented by eight spaces. The closing newline is left
  // to the caller.
  bool first = true;
  for (std::string_view line : Lines(text)) {
    if (!first) {
      out.push_back('\n');
      Indent(out, level + 1);
    } else {
      out.push_back(' ');
    }
    out.append(line);
    first = false;
  }
}

struct Overload {
  DocstringRecord record;
  ParsedSignature signature;
};

void PutArgs(std::string& out, const Overload& o, int level, bool list_form) {
  const auto& params = o.signature.parameters;
  // An untyped self is the bound object and tells the reader nothing, so a method without further
  // parameters gets no Args section at all.
  bool only_untyped_self = params.size() == 1 && params[0].name == "self" && params[0].type.empty();
  if (params.empty() || only_untyped_self) return;
  out.append("\n");
  Indent(out, level);
  out.append("Args:\n");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SignatureParameter& p = params[i];
    // Only the output is skipped. The index still counts self, which keeps the positions in line
    // with the record's descriptions.
    if (i == 0 && p.name == "self" && p.type.empty()) continue;
    Indent(out, level + 1);
    if (list_form) {
      out.append("* ");
      for (char c : p.name) {
        // In the list form the text is reStructuredText, where the star of a name like *args would
        // otherwise start emphasis.
        if (c == '*') out.push_back('\\');
        out.push_back(c);
      }
    } else {
      out.append(p.name);
    }
    if (!p.type.empty()) {
      out.append(" (");
      out.append(NormalizeTypeText(p.type));
      out.append(")");
    }
    // Descriptions are matched by position, with self counting as position 0. A record with fewer
    // entries than parameters simply leaves the rest undescribed.
    std::string_view description = i < o.record.args.size() ? std::string_view(o.record.args[i]) : "";
    // A parameter x of type int, described as "The size." and with default 3, comes out as: x
    // (int): The size. Defaults to ``3``. The colon is left out when neither a description nor a
    // default follows.
    if (!description.empty() || !p.default_text.empty()) out.push_back(':');
    if (!description.empty()) PutContinued(out, description, level + 1);
    if (!p.default_text.empty()) {
      out.append(" Defaults to ``");
      out.append(p.default_text);
      out.append("``.");
    }
    out.push_back('\n');
  }
}

void PutReturns(std::string& out, const Overload& o, int level) {
  const std::string& text = o.signature.returns;
  const DocstringRecord& r = o.record;
  bool has_text = !text.empty();
  // A return type of None alone is not worth a section, but it is shown as soon as the record has
  // something to say about the result.
  if (!(has_text && text != "None") && r.returns.empty() && r.returns_details.empty()) return;
  out.append("\n");
  Indent(out, level);
  out.append("Returns:\n");
  if (has_text) {
    Indent(out, level + 1);
    out.append(NormalizeTypeText(text));
    out.push_back(':');
  }
  if (!r.returns.empty()) {
    if (has_text) {
      PutContinued(out, r.returns, level + 1);
    } else {
      Indent(out, level + 1);
      PutContinued(out, r.returns, level + 1);
    }
    out.push_back('\n');
  } else if (has_text) {
    out.push_back('\n');
  }
  if (!r.returns_details.empty()) {
    // Adds an empty line between the type line and the details. Without a type or short text the
    // details follow the heading directly.
    if (has_text || !r.returns.empty()) out.push_back('\n');
    for (std::string_view line : Lines(r.returns_details)) {
      Indent(out, level + 1);
      out.append(line);
      out.push_back('\n');
    }
  }
}

void PutRaises(std::string& out, const Overload& o, int level) {
  if (o.record.raises.empty()) return;
  out.append("\n");
  Indent(out, level);
  out.append("Raises:\n");
  for (const auto& [name, description] : o.record.raises) {
    if (name.empty()) continue;
    Indent(out, level + 1);
    out.append(name);
    out.push_back(':');
    if (!description.empty()) PutContinued(out, description, level + 1);
    out.push_back('\n');
  }
}

void PutHeaded(std::string& out, std::string_view heading, std::string_view text) {
  if (text.empty()) return;
  out.append("\n");
  out.append(heading);
  out.append(":\n");
  for (std::string_view line : Lines(text)) {
    Indent(out, 1);
    out.append(line);
    out.push_back('\n');
  }
}

// Unlike the headed sections, this text stays at the left margin, so it can bring its own headings
// or directives.
void PutEpilogue(std::string& out, std::string_view text) {
  if (text.empty()) return;
  out.append("\n");
  for (std::string_view line : Lines(text)) {
    out.append(line);
    out.push_back('\n');
  }
}

void PutSummary(std::string& out, std::string_view summary, bool property_mode) {
  if (summary.empty()) return;
  // For a function the signature lines come first and need an empty line after them. A property
  // starts with its summary.
  if (!property_mode) out.push_back('\n');
  for (std::string_view line : Lines(summary)) {
    out.append(line);
    out.push_back('\n');
  }
}

void PutDescription(std::string& out, std::string_view description) {
  if (description.empty()) return;
  out.append("\n");
  out.append(description);
  out.push_back('\n');
}

// Each section begins with its own empty line and writes nothing when it has no content, so
// missing sections leave no gaps. The order of the calls is the order on the page.
void PutSingle(std::string& out, const Overload& o, bool property_mode) {
  PutSummary(out, o.record.summary, property_mode);
  PutDescription(out, o.record.description);
  PutArgs(out, o, 0, false);
  PutReturns(out, o, 0);
  PutRaises(out, o, 0);
  PutHeaded(out, "Note", o.record.note);
  PutHeaded(out, "Example", o.record.example);
  PutEpilogue(out, o.record.epilogue);
}

void PutMerged(std::string& out, const std::vector<Overload>& overloads, bool property_mode) {
  // Reads the first element without a check, so the list must not be empty; RenderDocstring calls
  // this only with a positive count.
  std::string summary = overloads[0].record.summary;
  for (std::size_t i = 1; i < overloads.size(); ++i) {
    const std::string& s = overloads[i].record.summary;
    // Overloads often share one summary, which should appear once: two times "Add." stays "Add.",
    // while "Add." and "Scale." become "Add. Scale."
    if (!s.empty() && s != summary) {
      summary.push_back(' ');
      summary.append(s);
    }
  }
  PutSummary(out, summary, property_mode);
  for (const Overload& o : overloads) PutDescription(out, o.record.description);
  out.push_back('\n');
  for (std::size_t i = 0; i < overloads.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(".. admonition:: Overload ");
    out.append(std::to_string(i + 1));
    out.append(".\n");
    // Level 1 places the sections inside the admonition's body. Notes, examples and epilogues come
    // after all the blocks, outside them.
    PutArgs(out, overloads[i], 1, true);
    PutReturns(out, overloads[i], 1);
    PutRaises(out, overloads[i], 1);
  }
  for (const Overload& o : overloads) PutHeaded(out, "Note", o.record.note);
  for (const Overload& o : overloads) PutHeaded(out, "Example", o.record.example);
  for (const Overload& o : overloads) PutEpilogue(out, o.record.epilogue);
}

// Signature lines come from the binding library as str objects.
bool SignatureLine(PyObject* function, uint32_t index, std::string& line) {
  PyObject* text = nb::detail::nb_func_signature(function, index, false);
  if (text == nullptr) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  // The characters belong to the str object, so they are copied before its reference is released.
  // Afterwards the pointer is only compared with null.
  if (data != nullptr) line.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(text);
  return data != nullptr;
}

// Adapts RenderSignature to the pointer and length that the binding library passes to its filter.
std::string FilterSignature(const char* text, std::size_t size) {
  return RenderSignature(std::string_view(text, size));
}

// "numpy.ndarray[dtype=float64, writable=False]" is no Python expression (keywords in a
// subscript), so help() and stub tools could not read the line. Written as the binding
// library writes its own array types: NDArray of the dtype, other keys in Annotated.
std::string ArrayTypeText(std::string_view keys) {
  // Used when the keys name no dtype. For "dtype=float64, writable=False" the result is
  // typing.Annotated[numpy.typing.NDArray[numpy.float64], dict(writable=False)].
  std::string dtype = "typing.Any";
  std::string extra;
  for (std::string_view item : SplitOutside(keys, ',')) {
    item = Trim(item);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(item.substr(eq + 1));
    if (key == "dtype") {
      // The dtype bool needs its own case because NumPy's scalar type is named numpy.bool_; other
      // names only take the prefix.
      dtype = value == "bool" ? "numpy.bool_" : "numpy." + std::string(value);
      continue;
    }
    std::string shown(value);
    // This has to precede the general star replacement. A shape of (*) must become the one-element
    // tuple (None,), whereas (None) would be plain None. A shape of (*, 3) is left to the next
    // line and gives (None, 3).
    ReplaceAll(shown, "(*)", "(None,)");
    ReplaceAll(shown, "*", "None");
    if (!extra.empty()) extra.append(", ");
    extra.append(key).append("=").append(shown);
  }
  std::string array = "numpy.typing.NDArray[" + dtype + "]";
  if (extra.empty()) return array;
  return "typing.Annotated[" + array + ", dict(" + extra + ")]";
}

void RewriteArrayTypes(std::string& text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find("ndarray[", pos)) != std::string::npos;) {
    // Only the word ndarray, alone or as numpy.ndarray.
    std::size_t start = hit >= 6 && text.compare(hit - 6, 6, "numpy.") == 0 ? hit - 6 : hit;
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    // The word ndarray has seven letters, so this is the index of its opening bracket.
    std::size_t open = hit + 7;
    std::size_t close = text.find(']', open);
    // A longer name such as my_ndarray, or one qualified by another module, is not this type. It
    // is copied through its bracket unchanged, and the search goes on behind it.
    if ((start > 0 && name_char(text[start - 1])) || close == std::string::npos) {
      out.append(text, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(text, pos, start - pos);
    out.append(ArrayTypeText(std::string_view(text).substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string RenderSignature(std::string_view text) {
  std::string out(text);
  // The order lets one step feed the next: "Optional[None] | None" first becomes "Literal[None] |
  // None", which the third replacement reduces to "Literal[None]".
  ReplaceAll(out, "Optional[None]", "Literal[None]");
  ReplaceAll(out, "None | None", "None");
  ReplaceAll(out, "Literal[None] | None", "Literal[None]");
  RewriteArrayTypes(out);
  return out;
}

std::string NormalizeTypeText(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return {};
  // Each part is normalized by recursion before joining, so nested types are handled at any depth:
  // "Union[int, Optional[str]]" ends as "int | str | None".
  auto join_normalized = [](std::string_view inside, std::string_view separator) {
    std::string out;
    bool first = true;
    for (std::string_view part : SplitOutside(inside, ',')) {
      if (!first) out.append(separator);
      out.append(NormalizeTypeText(part));
      first = false;
    }
    return out;
  };
  if (text.size() > 8 && StartsWith(text, "Union[") && EndsWith(text, "]"))
    return join_normalized(text.substr(6, text.size() - 7), " | ");
  if (text.size() >= 12 && StartsWith(text, "Optional[") && EndsWith(text, "]"))
    return NormalizeTypeText(text.substr(9, text.size() - 10)) + " | None";
  std::size_t first_open = text.find('[');
  std::size_t last_close = text.rfind(']');
  if (first_open != std::string_view::npos && last_close != std::string_view::npos && first_open < last_close) {
    std::string_view prefix = text.substr(0, first_open + 1);
    // The parameters of an array type are key=value pairs, not types, so they are dropped together
    // with the brackets.
    if (EndsWith(prefix, "ndarray[")) return std::string(prefix.substr(0, prefix.size() - 1));
    std::string out(prefix);
    // Other generics keep their name and commas while their arguments are normalized: "dict[str,
    // Union[int, float]]" becomes "dict[str, int | float]".
    out.append(join_normalized(text.substr(first_open + 1, last_close - first_open - 1), ", "));
    out.append(text.substr(last_close));
    return out;
  }
  return std::string(text);
}

ParsedSignature ParseSignatureLine(std::string_view line) {
  ParsedSignature parsed;
  std::size_t open = line.find('(');
  // Without a parameter list the whole line is taken as the name, and the parameters and return
  // type stay empty.
  if (open == std::string_view::npos) {
    parsed.name = std::string(Trim(line));
    return parsed;
  }
  parsed.name = std::string(Trim(line.substr(0, open)));
  // The bracket that closes the parameters: a return type may hold brackets of its own
  // (an array's `dict(shape=(None,), ...)`).
  std::size_t close = line.size();
  Nesting nesting;
  for (std::size_t i = open; i < line.size(); ++i) {
    // Called only to update the nesting state; its result is not needed here.
    nesting.Outside(line, i);
    // In "f(x: tuple = (1, 2)) -> int" the first closing bracket leaves the outer one open, so the
    // scan stops at the second. If none qualifies, the parameters run to the end of the line and
    // there is no return type.
    if (line[i] == ')' && nesting.AtTop()) {
      close = i;
      break;
    }
  }
  std::string_view returns = close < line.size() ? Trim(line.substr(close + 1)) : std::string_view();
  if (StartsWith(returns, "->")) returns = Trim(returns.substr(2));
  parsed.returns = std::string(returns);

  std::string_view params = line.substr(open + 1, close - open - 1);
  // Splitting an empty list would give one empty part and thus a parameter without a name.
  if (Trim(params).empty()) return parsed;
  for (std::string_view item : SplitOutside(params, ',')) {
    // name[: type][= default], with ':' and '=' seen only outside brackets and quotes
    std::string_view parts[3];
    // Counts name, type and default as 0, 1 and 2. "x: int = 3" passes through all three, while
    // "x=3" jumps from 0 to 2 and leaves the type empty. Once in the default, further colons and
    // equals signs are part of its text.
    int part = 0;
    std::size_t start = 0;
    Nesting nesting;
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (!nesting.Outside(item, i)) continue;
      if (item[i] == ':' && part == 0) {
        parts[part] = item.substr(start, i - start);
        part = 1;
        start = i + 1;
      } else if (item[i] == '=' && part < 2) {
        parts[part] = item.substr(start, i - start);
        part = 2;
        start = i + 1;
      }
    }
    parts[part] = item.substr(start);
    SignatureParameter p{std::string(Trim(parts[0])), std::string(Trim(parts[1])), std::string(Trim(parts[2]))};
    // The bare markers are syntax, not parameters, and counting them would shift the positions of
    // the record's descriptions. Names such as *args are kept.
    if (p.name == "*" || p.name == "/") continue;
    parsed.parameters.push_back(std::move(p));
  }
  return parsed;
}

PyObject* RenderDocstring(PyObject* function, bool property_mode) {
  try {
    uint32_t count = nb::detail::nb_func_overload_count(function);
    std::vector<Overload> overloads(count);
    std::vector<std::string> lines(count);
    for (uint32_t i = 0; i < count; ++i) {
      nb::detail::overload_doc info = nb::detail::nb_func_overload_doc(function, i);
      Overload& o = overloads[i];
      // A full record takes precedence over a plain doc string, which serves as the summary only.
      // The record is copied, so the fallback below does not alter the registered one.
      if (info.record != nullptr) {
        o.record = *info.record;
      } else if (info.doc != nullptr) {
        o.record.summary = info.doc;
      }
      // Ensures that the text has a summary line where a name is known: the function's name,
      // followed by the word property in property mode.
      if (o.record.summary.empty()) {
        o.record.summary = info.name != nullptr ? info.name : "";
        if (property_mode) o.record.summary.append(" property");
      }
      // The Python error is already set by the call that failed, so null is enough to pass it on.
      if (!SignatureLine(function, i, lines[i])) return nullptr;
      o.signature = ParseSignatureLine(lines[i]);
    }

    std::string out;
    // A property is not called by its users, so the signature of its getter is not shown.
    if (!property_mode) {
      for (const std::string& line : lines) {
        out.append(line);
        out.push_back('\n');
      }
    }
    if (count == 1) {
      PutSingle(out, overloads[0], property_mode);
    } else if (count == 2 && (StartsWith(lines[0], "__init__(self)") || StartsWith(lines[1], "__init__(self)"))) {
      // Of a constructor without arguments and one other overload, only the other gets sections,
      // since the first has nothing to explain. Both signature lines have already been written
      // above.
      PutSingle(out, overloads[StartsWith(lines[0], "__init__(self)") ? 1 : 0], property_mode);
    } else if (count > 0) {
      PutMerged(out, overloads, property_mode);
    }
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  } catch (const std::bad_alloc&) {
    // The caller is a C-style callback site that expects null with an error set, so running out of
    // memory is turned into a MemoryError.
    PyErr_NoMemory();
    return nullptr;
  }
}

void InstallDocstringRenderer() {
  nb::detail::set_signature_filter(&FilterSignature);
  nb::detail::set_doc_renderer(&RenderDocstring);
}

namespace {
// The records bound functions point into, alive until the library is unloaded.
std::vector<std::shared_ptr<const DocstringRecord>> docstring_registry;
}  // namespace

const DocstringRecord* KeepDocstring(DocstringRecord record) {
  // Each record is allocated on its own, so its address stays the same when the registry grows and
  // moves its pointers. Nothing removes entries, which keeps the returned raw pointer valid.
  auto kept = std::make_shared<const DocstringRecord>(std::move(record));
  docstring_registry.push_back(kept);
  return kept.get();
}

const DocstringRecord* Summary(std::string summary) {
  DocstringRecord record;
  record.summary = std::move(summary);
  return KeepDocstring(std::move(record));
}

}  // namespace libzor

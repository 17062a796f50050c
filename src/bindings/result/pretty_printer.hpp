// Calls on IPython's pretty printer for the text forms that nest other objects'
// _repr_pretty_ (the JSON-shaped forms of the clients' records use ReprPretty).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "core/variable_allocator.hpp"

namespace libzor {

/// The interactive shells' pretty-printer protocol for a variable.
void ReprPrettyVariable(nanobind::handle printer, bool cycle, const VariableRecord& record);

/// The printer `p` of a _repr_pretty_ call. A failing call leaves its Python error
/// to propagate; a group it interrupts stays entered, as the printer expects.
class PrettyPrinter {
 public:
  explicit PrettyPrinter(nanobind::handle p) : p_(p) {}

  nanobind::handle handle() const { return p_; }
  void Text(std::string_view text) const { p_.attr("text")(nanobind::str(text.data(), text.size())); }
  /// A breakable that prints as a blank on one line.
  void Break() const { p_.attr("breakable")(); }
  /// A breakable that prints as nothing on one line.
  void BreakEmpty() const { p_.attr("breakable")(""); }
  /// Enters group(indent, open, close) and returns it for Close.
  nanobind::object Open(int indent, std::string_view open, std::string_view close) const {
    nanobind::object group = p_.attr("group")(indent, nanobind::str(open.data(), open.size()),
                                              nanobind::str(close.data(), close.size()));
    group.attr("__enter__")();
    return group;
  }
  static void Close(const nanobind::object& group) {
    group.attr("__exit__")(nanobind::none(), nanobind::none(), nanobind::none());
  }

  /// "name(...)" for a cycle, else a group "open" ... "close" whose items are written by
  /// `item(k)` for k in [0, count), separated by "," and a breakable.
  template <typename Item>
  void List(bool cycle, std::string_view name, std::string_view open, std::string_view close, std::size_t count,
            Item&& item) const {
    if (cycle) {
      Text(std::string(name) + "(...)");
      return;
    }
    nanobind::object group = Open(4, open, close);
    BreakEmpty();
    for (std::size_t k = 0; k < count; ++k) {
      if (k != 0) {
        Text(",");
        Break();
      }
      item(k);
    }
    BreakEmpty();
    Close(group);
  }

 private:
  nanobind::handle p_;
};

}  // namespace libzor

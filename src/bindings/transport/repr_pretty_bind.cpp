#include "bindings/transport/repr_pretty.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace libzor {

void ReprPretty(nb::handle p, bool cycle, std::string_view json_text, int width, std::string_view name) {
  if (cycle) {
    p.attr("text")(fmt::format("{}(...)", name.empty() ? std::string_view("...") : name));
    return;
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= json_text.size();) {
    std::size_t end = json_text.find('\n', start);
    if (end == std::string_view::npos) end = json_text.size();
    const std::string_view line = json_text.substr(start, end - start);
    if (line != "{" && line != "}") lines.push_back(line);
    start = end + 1;
  }
  const std::string open = name.empty() ? std::string("{") : fmt::format("{}({{", name);
  const std::string close = name.empty() ? std::string("}") : std::string("})");
  // An object with no member is the single line "{}": nothing goes inside the group.
  if (lines.size() == 1 && lines[0] == "{}") lines.clear();
  nb::object group = p.attr("group")(width, open, close);
  group.attr("__enter__")();
  p.attr("breakable")("");
  const std::size_t indent = static_cast<std::size_t>(width);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) p.attr("breakable")();
    const std::string_view line = lines[i];
    // Strip the first level of indentation, however short the line.
    const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
    p.attr("text")(std::string(line.substr(std::min(indent, spaces))));
  }
  p.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace libzor

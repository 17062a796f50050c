/*
 * Renders a model as plain text, as a constructor-like representation or as LaTeX, by appending
 * pieces to one buffer that becomes the returned string. The objective goes through either its
 * matrix or its polynomial, the constraints after it. A model without constraints loses that
 * section in the text and LaTeX forms, but keeps it in the representation.
 */
#include "model/model_text.hpp"

#include "constraint/constraint_text.hpp"
#include "core/poly_text.hpp"

namespace libzor {
namespace {

// Every newline gets `width` spaces after it, so continuation lines sit under the first.
std::string Indent(std::string_view text, std::size_t width) {
  // With width 2, "a\nb" becomes "a\n  b"; the first line gets no padding, so the caller must
  // already have placed it.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

std::string ObjectiveText(const Model& model, DisplayMode mode) {
  // The polynomial is dereferenced only when the matrix pointer is null, so a model is expected to
  // hold one of the two.
  if (const Matrix* matrix = model.objective_matrix()) return FormatMatrix(mode, *matrix);
  return mode == DisplayMode::Latex ? fmt::format("{:l}", *model.objective_poly())
                                    : fmt::format("{}", *model.objective_poly());
}

}  // namespace

std::string FormatModel(const Model& model, DisplayMode mode) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  switch (mode) {
    case DisplayMode::Text: {
      fmt::format_to(it, "minimize:\n  {}", Indent(ObjectiveText(model, DisplayMode::Text), 2));
      if (!model.constraints.empty()) {
        fmt::format_to(it, "\nsubject to:\n  ");
        bool first = true;
        for (const auto& constraint : model.constraints) {
          if (!first) fmt::format_to(it, ",\n  ");
          first = false;
          fmt::format_to(it, "{}", *constraint);
        }
      }
      break;
    }
    // The representation embeds the text form of both parts, not their own representation form.
    case DisplayMode::Repr:
      // 13 and 15 are the widths of the labels, so continuation lines align after them.
      fmt::format_to(it, "Model({{\n  objective: {},\n", Indent(ObjectiveText(model, DisplayMode::Text), 13));
      fmt::format_to(it, "  constraints: {}\n}})",
                     Indent(FormatConstraintList(model.constraints, DisplayMode::Text), 15));
      break;
    case DisplayMode::Latex:
      // Doubled braces are fmt escapes for single ones, so only the lone {} takes an argument.
      fmt::format_to(it, "\\begin{{array}}{{l}}\\text{{minimize:}}\\\\\\quad {}\\\\",
                     ObjectiveText(model, DisplayMode::Latex));
      if (!model.constraints.empty()) {
        fmt::format_to(it, "\\text{{subject to:}}\\\\\\quad {}",
                       FormatConstraintList(model.constraints, DisplayMode::Latex));
      }
      fmt::format_to(it, "\\end{{array}}");
      break;
  }
  return fmt::to_string(out);
}

}  // namespace libzor

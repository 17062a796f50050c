// Text, representation and LaTeX forms of a Model.
#pragma once

#include <fmt/format.h>

#include <string>

#include "model/model.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// The form of a model for a display mode.
std::string FormatModel(const Model& model, DisplayMode mode);

/// "{}" the text form, "{:r}" the representation, "{:l}" the LaTeX form.
struct ModelFormatter : DisplayFormatter {
  template <typename Context>
  auto format(const Model& model, Context& ctx) const {
    const std::string text = FormatModel(model, mode);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::Model> : libzor::ModelFormatter {};

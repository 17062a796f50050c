// A Model as LP text.
#pragma once

#include <functional>
#include <ostream>

#include "model/model.hpp"

namespace libzor {

/// Writes the model as LP text (objective to minimise, rows, bounds, types and End) into the
/// stream that `open` gives. A name the text cannot hold fails with std::invalid_argument before
/// `open` is called; lines are flushed as they are completed, so a later failure leaves the lines
/// before it.
void WriteLp(const Model& model, const std::function<std::ostream&()>& open);

}  // namespace libzor

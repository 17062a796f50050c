// A Model as LP text.
#pragma once

#include <ostream>

#include "model/model.hpp"

namespace libzor {

/// Writes the model as LP text: objective to minimise, rows, bounds, types and End.
/// Lines are flushed as they are completed, so a failure leaves the lines before it.
void WriteLp(const Model& model, std::ostream& out);

}  // namespace libzor

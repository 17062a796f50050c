// The variables a model uses, for the file writers.
#pragma once

#include <vector>

#include "core/variable_allocator.hpp"
#include "model/model.hpp"

namespace libzor {

/// Records of the variables in the objective or any constraint's left side, each once,
/// ascending by id. The objective must be a Poly (std::bad_variant_access otherwise).
/// The pointers are valid until the allocator grows.
std::vector<const VariableRecord*> CollectModelVariables(const Model& model);

}  // namespace libzor

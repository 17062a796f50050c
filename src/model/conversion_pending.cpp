// Stands in for the conversion until the unit that defines
// Model::to_intermediate_model is built; that unit deletes this file (a
// second definition stops the link, so the two cannot both be kept).
#include <stdexcept>

#include "model/model.hpp"

namespace libzor {

std::pair<Model, IntermediateMapping> Model::to_intermediate_model(const TypeDegreeLimits&, const TypeDegreeLimits&,
                                                                   const TypeDegreeLimits&, ConstraintPredicate,
                                                                   ConversionOptions) {
  throw std::runtime_error("model conversion is not available");
}

}  // namespace libzor

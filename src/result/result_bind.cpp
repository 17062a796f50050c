#include "model/intermediate_mapping_bind.hpp"
#include "module/registrars.hpp"

namespace libzor {

void BindResultAndSolve(nanobind::module_& m) {
  // Until the result classes exist the mapping class sits at module level, so that
  // Model.to_intermediate_model can return one; it belongs inside ModelConversion.
  IntermediateMappingClasses mapping_classes = DeclareIntermediateMappingClasses(m);
  DefineIntermediateMappingMembers(mapping_classes);
}

}  // namespace libzor

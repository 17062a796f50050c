/*
 * Helpers around a client solve: they log a failed solve under its index, detect a model that
 * leaves nothing to decide, and pack the converted model, its mapping and the value lists into one
 * record.
 */
#include "solve/client_solve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "module/channels.hpp"

namespace libzor {

void LogSolveRuntimeError(uint64_t index, std::string_view what) {
  LoggingOutput::Log(LogLevel::Error, fmt::format("solve {}: RuntimeError: {}", index, what));
}

bool IsTrivialModel(const Model& model) {
  bool no_variables = false;
  if (const Poly* poly = model.objective_poly()) {
    // A constant alone is stored as one term with an empty key, so the polynomial 5 has no
    // variables, just like an empty one.
    no_variables = poly->empty() || (poly->size() == 1 && poly->terms().begin()->first.size() == 0);
  } else if (const Matrix* matrix = model.objective_matrix()) {
    no_variables = matrix->size() == 0;
  }
  return no_variables && std::all_of(model.constraints.begin(), model.constraints.end(),
                                     [](const std::shared_ptr<Constraint>& c) { return c->IsAlwaysSatisfied(); });
}

ModelConversion MakeModelConversion(Model&& model, IntermediateMapping&& mapping,
                                    FlattenableList<Values>::Container&& values) {
  ModelConversion conversion;
  conversion.model = std::make_shared<const Model>(std::move(model));
  conversion.mapping = std::make_shared<const IntermediateMapping>(std::move(mapping));
  conversion.values_list = FlattenableList<Values>(std::move(values));
  // Counted on the stored model, because the argument was moved from above.
  conversion.num_variables = CountModelVariables(*conversion.model);
  return conversion;
}

}  // namespace libzor

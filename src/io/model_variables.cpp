#include "io/model_variables.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>

namespace libzor {
namespace {

void Collect(const Poly& poly, boost::unordered_flat_set<uint32_t>& seen, std::vector<const VariableRecord*>& out) {
  for (const auto& [key, coefficient] : poly.terms()) {
    for (const uint32_t id : key.ids()) {
      if (seen.insert(id).second) out.push_back(&poly.allocator()->variables[id]);
    }
  }
}

}  // namespace

std::vector<const VariableRecord*> CollectModelVariables(const Model& model) {
  const Poly& objective = *std::get<std::shared_ptr<Poly>>(model.objective);
  boost::unordered_flat_set<uint32_t> seen;
  std::vector<const VariableRecord*> records;
  Collect(objective, seen, records);
  for (const auto& constraint : model.constraints) Collect(constraint->conditional().left, seen, records);
  std::sort(records.begin(), records.end(),
            [](const VariableRecord* a, const VariableRecord* b) { return a->id < b->id; });
  return records;
}

}  // namespace libzor

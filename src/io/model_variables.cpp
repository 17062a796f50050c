#include "io/model_variables.hpp"

#include <algorithm>

namespace libzor {
namespace {

// Ids are dense (a variable's id is its index in its allocator), so a table by id keeps the first
// record met for each id and lists them in id order without a hash set or a sort.
void Collect(const Poly& poly, std::vector<const VariableRecord*>& by_id) {
  for (const auto& [key, coefficient] : poly.terms()) {
    for (const uint32_t id : key.ids()) {
      if (id >= by_id.size()) by_id.resize(std::max<std::size_t>(id + 1, poly.allocator()->size()), nullptr);
      if (!by_id[id]) by_id[id] = &poly.allocator()->variables[id];
    }
  }
}

}  // namespace

std::vector<const VariableRecord*> CollectModelVariables(const Model& model) {
  const Poly& objective = *std::get<std::shared_ptr<Poly>>(model.objective);
  std::vector<const VariableRecord*> by_id;
  Collect(objective, by_id);
  for (const auto& constraint : model.constraints) Collect(constraint->conditional().left, by_id);
  std::vector<const VariableRecord*> records;
  for (const VariableRecord* record : by_id) {
    if (record) records.push_back(record);
  }
  return records;
}

}  // namespace libzor

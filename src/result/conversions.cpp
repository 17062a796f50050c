#include "result/conversions.hpp"

#include <stdexcept>

namespace libzor {

uint32_t CountModelVariables(const Model& model) {
  const auto allocator = model.FindAllocator();
  return allocator ? allocator->size() : 0;
}

ModelConversion ModelConversion::At(std::size_t i) const {
  ModelConversion cut;
  cut.values_list = values_list.At(i);
  cut.model = model;
  cut.mapping = mapping;
  cut.num_variables = model ? CountModelVariables(*model) : 0;
  return cut;
}

namespace {

uint64_t TotalChainLength(const GraphConversion::Chains& chains) {
  uint64_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  return total;
}

}  // namespace

GraphConversion::GraphConversion(Edges&& edges, PhysicalGraphView graph, Chains&& chains, Poly&& poly,
                                 FlattenableList<Values>::Container&& values,
                                 FlattenableList<double>::Container&& fractions)
    : src_graph(std::make_shared<const Edges>(std::move(edges))),
      dst_graph(std::move(graph)),
      chains(std::make_shared<const Chains>(std::move(chains))),
      poly(std::make_shared<const Poly>(std::move(poly))),
      values_list(std::move(values)),
      chain_break_fractions(std::move(fractions)),
      num_variables(TotalChainLength(*this->chains)) {}

GraphConversion GraphConversion::At(std::size_t i) const {
  GraphConversion cut;
  cut.values_list = values_list.At(i);
  cut.chain_break_fractions = chain_break_fractions.At(i);
  cut.src_graph = src_graph;
  cut.dst_graph = dst_graph;
  cut.chains = chains;
  cut.poly = poly;
  cut.num_variables = chains ? TotalChainLength(*chains) : 0;
  return cut;
}

}  // namespace libzor

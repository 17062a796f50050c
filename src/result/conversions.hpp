// The records of the model conversion and of the graph embedding behind one solve call.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/values.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"
#include "result/graph_view.hpp"
#include "result/solution.hpp"

namespace libzor {

/// The intermediate model a client was given, the mapping back to the input
/// variables, the intermediate values of every solution and their count.
struct ModelConversion {
  std::shared_ptr<const Model> model;                  ///< null in the placeholder
  std::shared_ptr<const IntermediateMapping> mapping;  ///< null in the placeholder
  FlattenableList<Values> values_list;                 ///< per solve, one Values per solution
  uint64_t num_variables = 0;                          ///< CountModelVariables of model

  /// The record of solve `i` alone (model and mapping shared); std::out_of_range "Index out of range".
  ModelConversion At(std::size_t i) const;
};

/// Number of variables in the variable table shared by the objective and the constraints'
/// left sides; std::invalid_argument when two of them use different tables.
uint32_t CountModelVariables(const Model& model);

/// Logical edges, hardware graph, chains, physical polynomial, physical values,
/// chain-break fractions and total chain length of one embedding.
struct GraphConversion {
  using Edges = std::vector<std::pair<uint32_t, uint32_t>>;
  using Chains = std::vector<std::vector<uint32_t>>;

  GraphConversion() = default;
  /// Edges, chains and polynomial moved into new shared records; lists without custom index.
  GraphConversion(Edges&& edges, PhysicalGraphView graph, Chains&& chains, Poly&& poly,
                  FlattenableList<Values>::Container&& values, FlattenableList<double>::Container&& fractions);

  std::shared_ptr<const Edges> src_graph;          ///< edges of the logical problem
  PhysicalGraphView dst_graph;                     ///< the target hardware graph
  std::shared_ptr<const Chains> chains;            ///< chain i: the qubits of logical variable i
  std::shared_ptr<const Poly> poly;                ///< the physical polynomial
  FlattenableList<Values> values_list;             ///< per solve, physical values per solution
  FlattenableList<double> chain_break_fractions;   ///< per solve, one fraction per solution
  uint64_t num_variables = 0;                      ///< sum of the chain sizes

  /// The record of solve `i` alone (graph data shared); std::out_of_range "Index out of range".
  GraphConversion At(std::size_t i) const;
};

}  // namespace libzor

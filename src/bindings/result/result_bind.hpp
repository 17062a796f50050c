// The Python classes of values and results. The registration creates every class
// object first and adds the members afterwards, in a fixed order, because members
// refer to classes created later in the table.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "bindings/model/intermediate_mapping_bind.hpp"
#include "bindings/result/pretty_printer.hpp"
#include "core/values.hpp"
#include "result/conversions.hpp"
#include "result/solution.hpp"

namespace libzor {

/// A position in a Values' entry list; each kind of view is its own iterator.
enum class ValuesViewKind { Keys, Values, Items };
template <ValuesViewKind Kind>
struct ValuesView {
  std::size_t position = 0;        ///< the entry __next__ yields
  const Values* values = nullptr;  ///< kept alive by the Python owner
};
using ValuesKeysView = ValuesView<ValuesViewKind::Keys>;
using ValuesValuesView = ValuesView<ValuesViewKind::Values>;
using ValuesItemsView = ValuesView<ValuesViewKind::Items>;

/// An iteration over the pair list that was active when it started. It holds
/// positions, not addresses, and checks them against the live list at every step.
struct SolutionListIterator {
  const SolutionListView* list = nullptr;  ///< kept alive by the Python owner
  bool filtered = true;                    ///< which pair list it walks
  std::size_t position = 0;
  std::size_t end = 0;
};
template <typename T>
struct FlattenableListIterator {
  const FlattenableList<T>* list = nullptr;  ///< kept alive by the Python owner
  std::size_t position = 0;
  std::size_t end = 0;
};

/// Python classes of rows 1 to 19 of the results namespace, created without members.
struct ResultClasses {
  nanobind::class_<Values> values;
  nanobind::class_<ValuesKeysView> values_keys;
  nanobind::class_<ValuesValuesView> values_values;
  nanobind::class_<ValuesItemsView> values_items;
  nanobind::object result;  ///< the class `Result` (solve/), scope of the nested classes
  nanobind::class_<Solution> solution;
  nanobind::class_<SolutionListView> solution_list;
  nanobind::class_<SolutionListIterator> solution_list_iterator;
  nanobind::class_<FlattenableList<Values>> values_list;
  nanobind::class_<FlattenableListIterator<Values>> values_list_iterator;
  nanobind::class_<ModelConversion> model_conversion;
  nanobind::class_<GraphConversion> graph_conversion;
  IntermediateMappingClasses mapping;
  nanobind::class_<FlattenableList<double>> fractions;
  nanobind::class_<FlattenableListIterator<double>> fractions_iterator;
};

// Members, one group per class family (values_bind.cpp, solution_bind.cpp, conversions_bind.cpp).
void DefineValuesMembers(ResultClasses& classes);
void DefineSolutionMembers(ResultClasses& classes);
void DefineListMembers(ResultClasses& classes);
void DefineConversionMembers(ResultClasses& classes);

// Text forms that other forms nest.
std::string ValuesRepr(const Values& values);
std::string ValuesStr(const Values& values);
void ValuesPretty(const Values& values, const PrettyPrinter& p, bool cycle);
std::string SolutionRepr(const Solution& solution);
std::string SolutionStr(const Solution& solution);
void SolutionPretty(const Solution& solution, const PrettyPrinter& p, bool cycle);
std::string ValuesListRepr(const FlattenableList<Values>& list);
std::string ValuesListStr(const FlattenableList<Values>& list);
void ValuesListPretty(const FlattenableList<Values>& list, const PrettyPrinter& p, bool cycle);
std::string FractionsRepr(const FlattenableList<double>& list);
std::string FractionsStr(const FlattenableList<double>& list);
void FractionsPretty(const FlattenableList<double>& list, const PrettyPrinter& p, bool cycle);

/// IndexError "list index out of range" unless -n <= key < n; the key made non-negative.
std::size_t NormalizeIndex(int64_t key, std::size_t n);

}  // namespace libzor

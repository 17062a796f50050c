// The Python class IntermediateMapping with its key, value and item views.
// The results registration nests it in ModelConversion: it creates the class
// objects first and registers their members later, in its fixed order.
#pragma once

#include <nanobind/nanobind.h>

#include "model/intermediate_mapping.hpp"

namespace libzor {

/// A position in a mapping; each kind of view is its own iterator.
enum class MappingViewKind { Keys, Values, Items };
template <MappingViewKind Kind>
struct IntermediateMappingView {
  IntermediateMapping::Map::const_iterator position;  ///< the entry __next__ yields
  const IntermediateMapping* mapping;                  ///< kept alive by the Python owner
};
using IntermediateMappingKeysView = IntermediateMappingView<MappingViewKind::Keys>;
using IntermediateMappingValuesView = IntermediateMappingView<MappingViewKind::Values>;
using IntermediateMappingItemsView = IntermediateMappingView<MappingViewKind::Items>;

/// The four class objects, created without members.
struct IntermediateMappingClasses {
  nanobind::class_<IntermediateMapping> mapping;
  nanobind::class_<IntermediateMappingKeysView> keys;
  nanobind::class_<IntermediateMappingValuesView> values;
  nanobind::class_<IntermediateMappingItemsView> items;
};

/// Creates IntermediateMapping in `scope` and its three views inside it.
IntermediateMappingClasses DeclareIntermediateMappingClasses(nanobind::handle scope);
/// Registers the members of the mapping class and of its views.
void DefineIntermediateMappingMembers(IntermediateMappingClasses& classes);

}  // namespace libzor

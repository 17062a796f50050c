// Registration of the enum EmbeddingMethod and the module functions `embed` and `to_edges`.
#pragma once

#include <nanobind/nanobind.h>

namespace libzor {

/// Registers EmbeddingMethod (with its text forms), `embed` and `to_edges`, in this order;
/// run by the graph registration right after the class Graph.
void RegisterEmbedFunctions(nanobind::module_& m);

}  // namespace libzor

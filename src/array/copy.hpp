// Deep copies of polynomial arrays into fresh buffers.
#pragma once

#include "array/poly_array.hpp"

namespace libzor {

/// A deep copy in a fresh row-major buffer, read in the source's own row-major
/// order: the source's shape, or with `flatten` one axis of all its elements
/// (a 0-D source then gives shape (1)).
PolyArray CopyPolyArray(const PolyArray& source, bool flatten);

}  // namespace libzor

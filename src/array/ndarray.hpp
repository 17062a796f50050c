// Typed strided views of numeric buffers (numpy's, read in place), and their
// conversion into arrays of constant polynomials.
#pragma once

#include <xtensor/xadapt.hpp>
#include <xtensor/xbuffer_adaptor.hpp>

#include <cstdint>
#include <variant>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

/// Read-only strided view of a numpy buffer of T; owns nothing, lives within one call.
template <typename T>
using NdarrayView = xt::xarray_adaptor<xt::xbuffer_adaptor<const T*, xt::no_ownership, std::allocator<T>>,
                                       xt::layout_type::dynamic, std::vector<uint64_t>, xt::xtensor_expression_tag>;

/// One view per supported element type; consumers switch on the index, in this fixed order.
using NdarrayVariant =
    std::variant<NdarrayView<int64_t>, NdarrayView<int32_t>, NdarrayView<int16_t>, NdarrayView<int8_t>,
                 NdarrayView<uint64_t>, NdarrayView<uint32_t>, NdarrayView<uint16_t>, NdarrayView<uint8_t>,
                 NdarrayView<bool>, NdarrayView<double>, NdarrayView<float>>;

/// A new array of the view's shape holding the constant polynomial of every value.
PolyArray PolyArrayFromNdarray(const NdarrayVariant& view);

}  // namespace libzor

// Typed strided views of numpy buffers, read in place, and their conversion
// into arrays of constant polynomials.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <xtensor/xadapt.hpp>
#include <xtensor/xbuffer_adaptor.hpp>

#include <cstdint>
#include <variant>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

/// Any numpy array the binding layer imports; read-only ones are accepted too.
using AnyNdarray = nanobind::ndarray<nanobind::ro>;

/// A numpy array whose element type the binding layer fixed to T.
template <typename T>
using TypedNdarray = nanobind::ndarray<nanobind::ro, T>;

/// Read-only strided view of a numpy buffer of T; owns nothing, lives within one call.
template <typename T>
using NdarrayView = xt::xarray_adaptor<xt::xbuffer_adaptor<const T*, xt::no_ownership, std::allocator<T>>,
                                       xt::layout_type::dynamic, std::vector<uint64_t>, xt::xtensor_expression_tag>;

/// One view per supported element type; consumers switch on the index, in this fixed order.
using NdarrayVariant =
    std::variant<NdarrayView<int64_t>, NdarrayView<int32_t>, NdarrayView<int16_t>, NdarrayView<int8_t>,
                 NdarrayView<uint64_t>, NdarrayView<uint32_t>, NdarrayView<uint16_t>, NdarrayView<uint8_t>,
                 NdarrayView<bool>, NdarrayView<double>, NdarrayView<float>>;

/// The view of `array` in the alternative of its element type; unsupported types, lanes or devices throw.
NdarrayVariant AdaptNdarray(const AnyNdarray& array);

/// The view of an array whose element type is already T (checks lanes and device only).
template <typename T>
NdarrayView<T> AdaptTypedNdarray(const TypedNdarray<T>& array);

/// A new array of the view's shape holding the constant polynomial of every value.
PolyArray PolyArrayFromNdarray(const NdarrayVariant& view);

extern template NdarrayView<bool> AdaptTypedNdarray<bool>(const TypedNdarray<bool>&);
extern template NdarrayView<double> AdaptTypedNdarray<double>(const TypedNdarray<double>&);

}  // namespace libzor

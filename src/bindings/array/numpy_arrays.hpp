// numpy arrays as the binding layer imports them, and their views for the
// array layer (array/ndarray.hpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "array/ndarray.hpp"

namespace libzor {

/// Any numpy array the binding layer imports; read-only ones are accepted too.
using AnyNdarray = nanobind::ndarray<nanobind::ro>;

/// A numpy array whose element type the binding layer fixed to T.
template <typename T>
using TypedNdarray = nanobind::ndarray<nanobind::ro, T>;

/// The view of `array` in the alternative of its element type; unsupported types, lanes or devices throw.
NdarrayVariant AdaptNdarray(const AnyNdarray& array);

/// The view of an array whose element type is already T (checks lanes and device only).
template <typename T>
NdarrayView<T> AdaptTypedNdarray(const TypedNdarray<T>& array);

extern template NdarrayView<bool> AdaptTypedNdarray<bool>(const TypedNdarray<bool>&);
extern template NdarrayView<double> AdaptTypedNdarray<double>(const TypedNdarray<double>&);

}  // namespace libzor

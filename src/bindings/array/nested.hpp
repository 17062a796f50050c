// Nested Python lists into n-dimensional arrays, and single Python objects
// into polynomials and numbers.
#pragma once

#include <nanobind/nanobind.h>

#include <xtensor/xadapt.hpp>
#include <xtensor/xbuffer_adaptor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

/// The nested list as an array of T (T = Poly, double or bool), in walk order.
/// Strict (lenient false): an unconvertible element is a TypeError, irregular nesting a ValueError.
template <typename T, typename Source = nanobind::list>
SharedArray<T> nb_range_to_xtarray(const Source& source, bool lenient);

/// A copy of a Poly instance, or (numbers allowed) the constant of a number; None signals the next overload.
std::optional<Poly> CastToPoly(nanobind::handle object, bool allow_numbers);
/// A float, or (convert) what the float protocol gives, or (numbers allowed) an int within 64 bits.
std::optional<double> CastToDouble(nanobind::handle object, bool allow_numbers, bool convert);

/// The retry of CastToPoly's direct steps for objects of a container kind.
std::optional<Poly> CastByKindToPoly(nanobind::handle object, bool allow_numbers);
/// The retry of CastToDouble's direct steps for objects of a container kind.
std::optional<double> CastByKindToDouble(nanobind::handle object, bool allow_numbers, bool convert);
/// True or False themselves are never containers: always empty.
std::optional<bool> CastByKindToBool(nanobind::handle object);

extern template SharedArray<Poly> nb_range_to_xtarray<Poly, nanobind::list>(const nanobind::list&, bool);
extern template SharedArray<double> nb_range_to_xtarray<double, nanobind::list>(const nanobind::list&, bool);
extern template SharedArray<bool> nb_range_to_xtarray<bool, nanobind::list>(const nanobind::list&, bool);

}  // namespace libzor

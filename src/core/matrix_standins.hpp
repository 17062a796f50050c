// TEMPORARY stand-ins for helpers that other branches are building: the
// variable value rules of evaluation, the numpy-like array printer and its
// LaTeX rewriting, and the polynomial text form. Only matrix.cpp includes this
// file; it goes away when those branches are merged.
#pragma once

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "array/poly_array.hpp"
#include "core/matrix.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor::standin {

inline bool IsValidVariableValue(const VariableRecord& record, double x) {
  switch (record.type) {
    case VariableType::Binary: return IsClose(x, 0.0) || IsClose(x, 1.0);
    case VariableType::Ising: return IsClose(x, -1.0) || IsClose(x, 1.0);
    case VariableType::Integer: {
      const double f = std::floor(x);
      if (!(f + kTolerance >= x || x + kTolerance >= f + 1)) return false;
      if (record.lower_bound && !(x >= *record.lower_bound)) return false;
      if (record.upper_bound && !(x <= *record.upper_bound)) return false;
      return true;
    }
    case VariableType::Real: {
      if (record.lower_bound && !(x > *record.lower_bound + kTolerance || IsClose(x, *record.lower_bound))) return false;
      if (record.upper_bound && !(*record.upper_bound > x + kTolerance || IsClose(x, *record.upper_bound))) return false;
      return true;
    }
  }
  return false;
}

inline double DefaultVariableValue(const VariableRecord& record) {
  switch (record.type) {
    case VariableType::Binary: return 0.0;
    case VariableType::Ising: return -1.0;
    case VariableType::Integer:
      if (record.lower_bound && *record.lower_bound > 0) return record.upper_bound ? *record.upper_bound : *record.lower_bound;
      if (record.upper_bound && *record.upper_bound < 0) return *record.upper_bound;
      return 0.0;
    case VariableType::Real:
      if (record.lower_bound && *record.lower_bound > kTolerance)
        return record.upper_bound ? *record.upper_bound : *record.lower_bound;
      if (record.upper_bound && *record.upper_bound + kTolerance < 0) return *record.upper_bound;
      return 0.0;
  }
  throw std::invalid_argument("invalid argument");
}

// Rough polynomial text: enough to read test output, not the real form.
inline std::string PolyText(const Poly& poly) {
  if (poly.empty()) return "0";
  std::string out;
  for (const auto& [key, c] : poly.terms()) {
    if (!out.empty()) out += " + ";
    if (key.empty() || c != 1.0) out += fmt::format("{}", c);
    for (uint32_t id : key.ids()) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += poly.allocator()->variables[id].name;
    }
  }
  return out;
}

// Layout of the bracketed printer over element texts already padded.
inline void PrintTexts(const std::vector<uint64_t>& shape, const std::vector<std::string>& texts, std::ostream& out) {
  if (shape.empty()) {
    out << texts.at(0);
    return;
  }
  std::size_t next = 0;
  auto level = [&](auto&& self, std::size_t axis) -> void {
    if (axis == shape.size()) {
      out << texts.at(next++);
      return;
    }
    out << '[';
    for (uint64_t i = 0; i < shape[axis]; ++i) {
      self(self, axis + 1);
      if (i + 1 < shape[axis]) {
        out << ',';
        if (axis + 1 == shape.size()) out << ' ';
        else out << '\n' << std::string(axis + 1, ' ');
      }
    }
    out << ']';
  };
  level(level, 0);
}

inline void PrintArrayText(const PolyArray& array, std::ostream& out) {
  if (array.size() == 0) {
    out << "[]";
    return;
  }
  std::vector<std::string> texts;
  ForEachRowMajor(array, [&](const Poly& p) { texts.push_back(PolyText(p)); });
  PrintTexts(std::vector<uint64_t>(array.shape().begin(), array.shape().end()), texts, out);
}

inline void PrintArrayText(const MatrixArray& array, std::ostream& out) {
  if (array.size() == 0) {
    out << "[]";
    return;
  }
  std::vector<std::string> texts;
  for (double v : array) texts.push_back(fmt::format("{}", v));
  PrintTexts(std::vector<uint64_t>(array.shape().begin(), array.shape().end()), texts, out);
}

inline std::string ArrayTextToLatex(const std::string& text) { return text; }

}  // namespace libzor::standin

#include <nanobind/ndarray.h>
#include <xtensor/xadapt.hpp>

namespace libzor::standin {

template <typename T>
using TypedNdarray = nanobind::ndarray<nanobind::ro, T>;

template <typename T>
using NdarrayView = xt::xarray_adaptor<xt::xbuffer_adaptor<const T*, xt::no_ownership, std::allocator<T>>, xt::layout_type::dynamic,
                                       std::vector<uint64_t>, xt::xtensor_expression_tag>;

template <typename T>
NdarrayView<T> AdaptTypedNdarray(const TypedNdarray<T>& array) {
  if (array.dtype().lanes != 1 || array.device_type() != 1) {
    throw std::invalid_argument("incompatible with tensor of vectorized types or not cpu types");
  }
  const std::size_t dims = array.ndim();
  std::vector<uint64_t> shape(dims);
  typename NdarrayView<T>::strides_type strides(dims);
  uint64_t size = 1;
  for (std::size_t k = 0; k < dims; ++k) {
    shape[k] = static_cast<uint64_t>(array.shape(k));
    strides[k] = shape[k] == 1 ? 0 : array.stride(k);
    size *= shape[k];
  }
  using Buffer = xt::xbuffer_adaptor<const T*, xt::no_ownership, std::allocator<T>>;
  return NdarrayView<T>(Buffer(static_cast<const T*>(array.data()), size), std::move(shape), std::move(strides));
}

}  // namespace libzor::standin

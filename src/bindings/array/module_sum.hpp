// The bodies of the module function sum beyond the array sums: sums of the
// elements of a list or an iterator, of a callable's polynomials over a range
// or a sequence, and the hand-over to Python's built-in sum.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "constraint/constraint_list.hpp"
#include "core/poly.hpp"

namespace libzor {

/// Running sum of arbitrary elements: polynomials natively, everything else by Python's addition.
class ObjectSum {
 public:
  /// Adds one element by the first rule that matches it.
  void Add(nanobind::handle element);
  /// The Python result: the Python sum alone, or the Poly with that sum added as a constant (when it is a number).
  nanobind::object Finish();

 private:
  Poly poly_;
  bool poly_seen_ = false;
  nanobind::object python_ = nanobind::int_(0);
  bool python_seen_ = false;
  ConstraintList constraints_;  // shared with the elements they came from, in element order
  bool constraints_seen_ = false;
  bool is_list_ = false;  // the elements come from a list: reserve for them at the first constraint
  std::size_t expected_ = 0;

 public:
  /// A sum over `count` list elements (reserves the constraint list once one arrives).
  explicit ObjectSum(std::size_t count = 0) : is_list_(count > 0), expected_(count) {}
};

/// The elements of a list, in index order.
nanobind::object SumObjects(const nanobind::list& elements);
/// The elements an iterator yields until it is exhausted.
nanobind::object SumObjects(const nanobind::iterator& elements);

/// The deprecation message of the range form with the given parameter list ("start, func", ...).
std::string SumRangeDeprecationMessage(const char* parameters);
/// func(start + k * step) for k = 0 .. count-1, summed; no terms for a count of 0 or less.
Poly SumRange(int64_t start, int64_t step, int64_t count, const nanobind::callable& func);
/// The term count of Python's range(start, stop, step); ValueError "'step' must not be zero".
int64_t RangeCount(int64_t start, int64_t stop, int64_t step);

/// func(element) summed over list(sequence); ValueError "failed to convert to list" when that fails.
Poly SumMappedSequence(const nanobind::sequence& sequence, const nanobind::callable& func);
/// func(element) summed while the iterator yields, one element at a time.
Poly SumMapped(const nanobind::iterator& elements, const nanobind::callable& func);

/// builtins.sum(iterable, start=start).
nanobind::object SumFallback(nanobind::handle iterable, nanobind::handle start);

}  // namespace libzor

/*
 * Makes the terms of one linear form from a shared matrix of numbers, with Map wrapping the form
 * as a term map.
 */
#include "array/column_forms.hpp"

#include "core/poly.hpp"

namespace libzor {

TermMap ColumnForm::Map(std::shared_ptr<const LinearColumns> columns, std::size_t column, std::size_t size) {
  return TermMap::Over(std::make_shared<ColumnForm>(std::move(columns), column, size));
}

TermVector ColumnForm::Build() const {
  const TermVector& from = columns_->terms;
  // With 3 terms, form 2 starts at numbers[6].
  const double* numbers = columns_->numbers.get() + column_ * from.size();
  TermVector terms;
  terms.reserve(size());
  for (std::size_t k = 0; k < from.size(); ++k) {
    if (!IsWithinTolerance(numbers[k])) terms.emplace_back(from[k].first, numbers[k] * from[k].second);
  }
  return terms;
}

}  // namespace libzor

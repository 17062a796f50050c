// The terms of single-term polynomials times a matrix, held as the matrix until they are read.
#pragma once

#include <cstddef>
#include <memory>

#include "core/shared_terms.hpp"
#include "core/term_map.hpp"

namespace libzor {

/// Linear forms over one list of terms: form l is term k scaled by numbers[l * terms.size() + k], in order
/// of k, where that number lies beyond the tolerance (a term with a number within it is left out). The
/// terms of an array of single-term polynomials times a matrix, held as the matrix: a quarter of the
/// memory of the forms' own terms, and a consumer that reads the matrix never makes them.
struct LinearColumns {
  TermVector terms;
  std::shared_ptr<const double[]> numbers;
};

/// One form of LinearColumns as a polynomial's terms, made on their first read.
class ColumnForm final : public SharedTerms {
 public:
  /// Form `column` of `columns`, which has `size` terms; no product of it falls within the tolerance.
  ColumnForm(std::shared_ptr<const LinearColumns> columns, std::size_t column, std::size_t size) noexcept
      : SharedTerms(size), columns_(std::move(columns)), column_(column) {}

  /// A term map over form `column` of `columns`, of `size` terms (more than TermMap::kScan).
  static TermMap Map(std::shared_ptr<const LinearColumns> columns, std::size_t column, std::size_t size);
  /// The form whose terms `terms` reads, or null.
  static const ColumnForm* Of(const TermMap& terms) { return dynamic_cast<const ColumnForm*>(terms.shared()); }

  /// The forms this one is one of; column() says which.
  const LinearColumns* columns() const { return columns_.get(); }
  std::size_t column() const { return column_; }

 private:
  TermVector Build() const override;

  std::shared_ptr<const LinearColumns> columns_;
  std::size_t column_;
};

}  // namespace libzor

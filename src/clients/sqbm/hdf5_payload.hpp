// The HDF5 payloads of the SQBM+ client: the QUBO matrix in CSR form (from a
// Poly) or dense form (from a Matrix), and the constrained form of the qplib
// solver (objective, zero linear part, native linear constraints). Each file
// is written through the HDF5 C API into a temporary file of our own (created
// exclusively, mode 0600), read back as the body and removed, also when
// building fails. The values of contiguous datasets are not written to the file:
// their space is allocated there and they are placed straight into the body read
// back (the CSR entries of a polynomial built in place). All use of the HDF5
// library is serialised by one lock.
#pragma once

#include <cstdint>
#include <vector>

#include "array/matrix.hpp"
#include "clients/sqbm/sqbm_payload.hpp"

namespace libzor {

/// A sparse matrix by rows; rows sorted by column.
struct CsrMatrix {
  std::vector<float> data;
  std::vector<uint32_t> indices;       ///< column of each entry
  std::vector<uint32_t> indptr{0};     ///< entry r+1: number of entries in rows 0..r
  std::size_t rows() const { return indptr.size() - 1; }
  /// Grows to `rows` rows (new rows empty); never shrinks.
  void Resize(std::size_t rows);
};

/// The lower triangle of a polynomial of degree 2 at most: term (i, j) with i <= j at row j,
/// column i; linear terms on the diagonal; constants added to `offset`. Values doubled when
/// `doubling`. A term of three or more ids throws std::invalid_argument
/// "Input polynomial must be quadratic".
CsrMatrix ToCsrMatrix(const Poly& poly, bool doubling, double& offset);

/// "/qubo" in CSR form.
SqbmPayload BuildQuboHdf5Payload(const Poly& poly, bool validated, bool compression);
/// "/qubo" in dense form, n = first id + size.
SqbmPayload BuildDenseQuboHdf5Payload(const Matrix& matrix, bool validated, bool compression);
/// "/qubo" in dense form of a converted (upper triangular) matrix plus a polynomial of degree
/// 2 at most whose ids may lie outside the matrix: the matrix grows to reach every id. A term
/// of three or more ids throws "the degree of the penalty polynomial is too high to solve".
SqbmPayload BuildDenseQuboHdf5Payload(const Matrix& matrix, const Poly& penalty, bool compression);
/// "/qubo" (CSR from a Poly, dense from a Matrix), "/linear" and the constraint groups
/// "/constraints/coeff", "/constraints/lower", "/constraints/upper".
SqbmPayload BuildConstrainedHdf5Payload(const Poly& objective, const SqbmConstraints& constraints, bool validated,
                                        bool compression);
SqbmPayload BuildConstrainedHdf5Payload(const Matrix& objective, const SqbmConstraints& constraints, bool validated,
                                        bool compression);

}  // namespace libzor

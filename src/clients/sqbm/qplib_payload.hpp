// The text payload of the SQBM+ pubo solver, and of the qplib solver for models
// with Real variables: a QPLIB dialect of the server's own. The objective (with
// the penalties of the constraints that are not sent natively) is written as
// quadratic, higher-order and linear terms with the factors 2, 6 and 24 of
// their degree, followed by the native linear constraints (qplib solver only),
// variable bounds and variable types. The objective's constant is returned as
// the offset, not written. Numbers are written as the QPLIB files of src/io are.
#pragma once

#include "array/matrix.hpp"
#include "clients/sqbm/sqbm_payload.hpp"

namespace libzor {

/// `pubo` true for the pubo solver (terms up to degree 4, no native constraints), false for
/// the qplib solver (quadratic, native linear constraints). Every check runs here.
SqbmPayload BuildQplibPayload(const Poly& objective, const SqbmConstraints& constraints, bool pubo);
SqbmPayload BuildQplibPayload(const Matrix& objective, const SqbmConstraints& constraints, bool pubo);

}  // namespace libzor

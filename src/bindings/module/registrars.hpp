// Class and function registrations, one per subsystem, run by module start-up
// in a fixed order because later registrations refer to classes registered
// earlier.
#pragma once

#include <nanobind/nanobind.h>

namespace libzor {

void BindVariable(nanobind::module_& m);            ///< VariableType, Variable
void BindPoly(nanobind::module_& m);                ///< Poly
void BindPolyArray(nanobind::module_& m);           ///< Dim, Dim0..Dim4, PolyArray
void BindMatrix(nanobind::module_& m);              ///< Matrix
void BindVariableGenerator(nanobind::module_& m);   ///< VariableGenerator
void BindConstraint(nanobind::module_& m);          ///< PenaltyFormulation, Constraint, ConstraintList, factories
void BindPolyArrayFunctions(nanobind::module_& m);  ///< sum, einsum, matmul, dot
void BindModel(nanobind::module_& m);               ///< conversion enums, Degree, AcceptableDegrees, Model
void BindGraph(nanobind::module_& m);               ///< Graph, EmbeddingMethod, embed, to_edges
void BindClientBase(nanobind::module_& m);          ///< KestrumClient
void BindTarnwellClient(nanobind::module_& m);      ///< TarnwellClient
void BindFujitsuDA4Client(nanobind::module_& m);    ///< Digital Annealer clients
void BindDWaveClients(nanobind::module_& m);        ///< D-Wave clients, DWaveClientParameters
void BindGurobiClient(nanobind::module_& m);        ///< GurobiClient
void BindToshibaSQBM2Client(nanobind::module_& m);  ///< ToshibaSQBM2Client
void BindNECVA2Client(nanobind::module_& m);        ///< NECVA2Client
void BindHitachiClient(nanobind::module_& m);       ///< HitachiClient
void BindDASClient(nanobind::module_& m);           ///< DASClient
void BindResultAndSolve(nanobind::module_& m);      ///< values, solutions, results, solve, parallel_solve
void BindFileFormats(nanobind::module_& m);         ///< load_lp, save_lp, load_qplib, save_qplib

}  // namespace libzor

// Registrations of the test-only module, one per area, each in its own file.
#pragma once

#include <nanobind/nanobind.h>

void BindTestingJson(nanobind::module_& m);       ///< the JSON layer
void BindTestingTransport(nanobind::module_& m);  ///< HttpClient, retries, the interruptible runner
void BindTestingClients(nanobind::module_& m);    ///< client internals (request documents, value lists)
void BindTestingDigitalAnnealer(nanobind::module_& m);  ///< Digital Annealer internals
void BindTestingGurobi(nanobind::module_& m);     ///< Gurobi decoding and solution times
void BindTestingSqbm(nanobind::module_& m);       ///< SQBM+ client internals (requests, versions)
void BindTestingResults(nanobind::module_& m);    ///< results built without a solver
void BindTestingSolve(nanobind::module_& m);      ///< solve driver (decoding, pool hand-over)
void BindTestingIo(nanobind::module_& m);         ///< QPLIB reader and writer
void BindTestingDocstrings(nanobind::module_& m);  ///< signature and docstring rendering
void BindTestingMinorEmbedding(nanobind::module_& m);  ///< the minor-embedding heuristic (submodule minor)
void BindTestingEmbeddingGraph(nanobind::module_& m);  ///< hardware graphs and clique embeddings
void BindTestingEmbedding(nanobind::module_& m);  ///< coupler map, physical polynomial, unembedding, dispatch
void BindTestingDWave(nanobind::module_& m);      ///< the QPU solve with fixed chains (submodule dwave)
void BindTestingConversion(nanobind::module_& m);  ///< a converted model's penalties by both paths
void BindTestingFork(nanobind::module_& m);       ///< the parts that fork hands over, kept busy
void BindTestingSums(nanobind::module_& m);       ///< every term-sum backend beside the one-by-one oracle
void BindTestingTerms(nanobind::module_& m);      ///< a term map's script of additions and sharing; room built in place

// The rewriting of a logical quadratic polynomial into the physical polynomial a
// hardware graph samples: terms spread over chains and couplers, chain couplings added.
#pragma once

#include <cstdint>
#include <vector>

#include "core/poly.hpp"
#include "embedding/clique.hpp"
#include "result/graph_view.hpp"

namespace libzor {

/// std::invalid_argument "chain_strength must be a finite number" for NaN or an infinity, which
/// would make chain couplings NaN or infinite. Callers check before any embedding is searched.
void CheckChainStrength(double chain_strength);

/// The physical polynomial of `poly` (quadratic, only Binary or only Ising variables) over
/// a fresh variable table whose id k is node k (one variable per id up to the largest chain
/// node; nothing else it builds is sized by the ids), with chain couplings of strength
/// max(min_chain_strength, chain_strength * sqrt(sum of squared quadratic coefficients /
/// number of chains)); std::invalid_argument for another polynomial, chains that do not fit
/// the graph or the polynomial, or a chain strength that CheckChainStrength refuses. With
/// `qubits`, the distinct nodes of the chains go there, ascending.
Poly EmbedPolynomial(const Poly& poly, PhysicalGraphView graph, const Chains& chains, double chain_strength,
                     double min_chain_strength, std::vector<uint32_t>* qubits = nullptr);

}  // namespace libzor

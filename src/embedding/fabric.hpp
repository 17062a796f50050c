// The qubits and couplers a topology's shape spans, judged from the coordinates of the ids.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "result/physical_graph.hpp"

namespace libzor {

/// The full form of a short shape, as dwave_networkx reads one: Chimera [m] is [m, m, 4] and
/// [m, n] is [m, n, 4], Zephyr [m] is [m, 4]; any other shape unchanged.
std::vector<uint32_t> FullShape(GraphType type, std::vector<uint32_t> shape);

/// The fabric a topology's shape describes, judged qubit by qubit and coupler by coupler
/// from the coordinates of the ids, as dwave_networkx numbers them; never built, so its
/// cost follows what is checked rather than the shape.
class Fabric {
 public:
  /// Unknown and Complete name no fabric, nor does a shape too short for its topology (the
  /// clique step refuses that shape); a short shape is read as its full form (FullShape).
  static std::optional<Fabric> Of(GraphType type, const std::vector<uint32_t>& s);

  /// The ids 0 .. size - 1 hold the fabric's qubits (Pegasus leaves a few of them out);
  /// saturated.
  uint64_t size() const { return size_; }

  bool HasQubit(uint32_t q) const;
  bool HasCoupler(uint32_t a, uint32_t b) const;

 private:
  Fabric(GraphType type, const std::vector<uint32_t>& s, uint64_t size)
      : type_(type), size_(size), m_(s[0]), n_(s.size() > 1 ? s[1] : 0), t_(s.size() > 2 ? s[2] : 0) {}

  // Chimera [m, n, t]: id = ((i * n + j) * 2 + u) * t + k for cell (i, j), side u, index k.
  struct Chimera {
    uint64_t i, j, u, k;
  };
  // Pegasus [m]: id = ((u * m + w) * 12 + k) * (m - 1) + z.
  struct Pegasus {
    uint64_t u, w, k, z;
  };
  // Zephyr [m, t]: id = (((u * (2m + 1) + w) * t + k) * 2 + j) * m + z.
  struct Zephyr {
    uint64_t u, w, k, j, z;
  };

  Chimera ChimeraAt(uint64_t q) const;
  bool ChimeraCoupler(uint32_t a, uint32_t b) const;
  Pegasus PegasusAt(uint64_t q) const;
  bool PegasusCoupler(uint32_t a, uint32_t b) const;
  Zephyr ZephyrAt(uint64_t q) const;
  bool ZephyrCoupler(uint32_t a, uint32_t b) const;
  bool KingsCoupler(uint32_t a, uint32_t b) const;

  GraphType type_;
  uint64_t size_;
  uint64_t m_, n_, t_;
};

}  // namespace libzor

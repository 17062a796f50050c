// The process-wide PCG32 generator.
#pragma once

#include <cstdint>

#include <pcg_random.hpp>

namespace libzor {

/// PCG32 (64-bit state, XSH-RR output) with the standard stream.
class RandomGenerator {
 public:
  /// Seeds from the system random source.
  RandomGenerator();
  /// Reseeds; equal seeds give equal sequences.
  void Seed(uint32_t seed);
  /// The next 32-bit output.
  uint32_t Next();
  /// A uniform integer in [low, high] by multiply-and-reject (no modulo bias).
  uint32_t UniformInt(uint32_t low, uint32_t high);

 private:
  pcg32 engine_;
};

}  // namespace libzor

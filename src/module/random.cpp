#include "module/random.hpp"

#include <random>

namespace libzor {

RandomGenerator::RandomGenerator() { Seed(std::random_device{}()); }

void RandomGenerator::Seed(uint32_t seed) { engine_.seed(static_cast<uint64_t>(seed)); }

uint32_t RandomGenerator::Next() { return engine_(); }

uint32_t RandomGenerator::UniformInt(uint32_t low, uint32_t high) {
  const uint64_t range = static_cast<uint64_t>(high) - low + 1;
  if (range > UINT32_MAX) return Next();  // the whole 32-bit range
  // 2^32 mod range: products whose low word falls below it would favour some values.
  const uint32_t threshold = static_cast<uint32_t>((uint64_t{1} << 32) % range);
  for (;;) {
    const uint64_t product = static_cast<uint64_t>(Next()) * range;
    if (static_cast<uint32_t>(product) >= threshold) return low + static_cast<uint32_t>(product >> 32);
  }
}

}  // namespace libzor

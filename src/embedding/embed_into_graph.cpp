#include "embedding/embed_into_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "embedding/embed_polynomial.hpp"

namespace libzor {

GraphEmbedding EmbedIntoGraph(const Poly& poly, uint32_t num_variables, const PhysicalGraphView& graph,
                              const GraphEmbeddingParameters& parameters) {
  CheckChainStrength(parameters.chain_strength);
  GraphEmbedding embedding;
  embedding.edges = to_edges(poly);
  if (num_variables > 0) {
    embedding.chains = detail::EmbedGraph<Chains>(embedding.edges, num_variables, graph, parameters.method,
                                                  parameters.timeout, parameters.minor_seed);
  }
  embedding.poly = EmbedPolynomial(poly, graph, embedding.chains, parameters.chain_strength, 1.0, &embedding.qubits);
  return embedding;
}

Chains CompactChains(const Chains& chains, const std::vector<uint32_t>& qubits) {
  Chains compact(chains.size());
  for (std::size_t i = 0; i < chains.size(); ++i) {
    compact[i].reserve(chains[i].size());
    for (const uint32_t q : chains[i])
      compact[i].push_back(static_cast<uint32_t>(std::lower_bound(qubits.begin(), qubits.end(), q) - qubits.begin()));
  }
  return compact;
}

namespace {

/// The vote of one chain: votes for 1 (ones) against votes for the chain's other value
/// (others), which is the 0 or -1 its nodes actually carried, kept as read.
struct Ballot {
  std::size_t ones = 0;
  std::size_t others = 0;
  double other = 1.0;

  // Every test is evaluated and combined without branches: sample values are random
  // enough that branching on them mispredicts about every chain.
  void Add(double v) {
    const bool one = (v <= 1.0000000001) & (v + 1e-10 >= 1.0);
    const bool same = !one & (v <= other + 1e-10) & (v + 1e-10 >= other);
    const bool fresh = !one & !same &
                       (((v <= 1e-10) & (v + 1e-10 >= 0.0)) | ((v <= -0.9999999999) & (v + 1e-10 >= -1.0)));
    ones += one;
    others += same | fresh;
    other = fresh ? v : other;
  }
  double Value() const { return ones < others ? other : 1.0; }
  bool Broken() const { return ones > 0 && others > 0; }
};

double Fraction(std::size_t broken, std::size_t chains) {
  return chains == 0 ? 0.0 : static_cast<double>(broken) / static_cast<double>(chains);
}

}  // namespace

std::pair<std::vector<double>, double> Unembed(const std::vector<double>& values, const Chains& chains) {
  std::vector<double> result(chains.size(), std::numeric_limits<double>::quiet_NaN());
  std::size_t broken = 0;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (chains[i].empty()) continue;
    Ballot ballot;
    for (const uint32_t q : chains[i]) {
      if (q >= values.size()) throw std::invalid_argument("invalid embedding map");
      ballot.Add(values[q]);
    }
    result[i] = ballot.Value();
    if (ballot.Broken()) ++broken;
  }
  return {std::move(result), Fraction(broken, chains.size())};
}

ChainVotes::ChainVotes(const Chains& chains, const std::vector<uint64_t>& labels, std::size_t physical_count)
    : width_(labels.size()) {
  constexpr uint32_t kNoColumn = std::numeric_limits<uint32_t>::max();
  // Node -> its column; nodes without one hold NaN, which does not vote, and are left out.
  std::vector<uint32_t> column_of(physical_count, kNoColumn);
  for (std::size_t c = 0; c < labels.size(); ++c) {
    if (labels[c] < physical_count) column_of[labels[c]] = static_cast<uint32_t>(c);
  }
  offsets_.reserve(chains.size() + 1);
  empty_.reserve(chains.size());
  for (const auto& chain : chains) {
    for (const uint32_t q : chain) {
      if (q >= physical_count) {
        invalid_ = true;
      } else if (column_of[q] != kNoColumn) {
        columns_.push_back(column_of[q]);
      }
    }
    longest_ = std::max<std::size_t>(longest_, columns_.size() - offsets_.back());
    offsets_.push_back(static_cast<uint32_t>(columns_.size()));
    empty_.push_back(chain.empty() ? 1 : 0);
  }
}

std::size_t ChainVotes::FirstChainWithoutColumns() const {
  const std::size_t count = num_chains();
  if (invalid_) return count;  // the votes refuse the map itself
  for (std::size_t i = 0; i < count; ++i) {
    if (!empty_[i] && offsets_[i] == offsets_[i + 1]) return i;
  }
  return count;
}

void ChainVotes::VoteRow(const double* row, double* out, double& fraction) const {
  const std::size_t count = num_chains();
  std::size_t broken = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (empty_[i]) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    Ballot ballot;
    for (uint32_t k = offsets_[i]; k < offsets_[i + 1]; ++k) ballot.Add(row[columns_[k]]);
    out[i] = ballot.Value();
    if (ballot.Broken()) ++broken;
  }
  fraction = Fraction(broken, count);
}

template <typename Count>
void ChainVotes::VoteBlock(const int8_t* codes, std::size_t first, std::size_t count, double* const* outs,
                           double* fractions) const {
  // The Ballot of a whole number, kBlock rows at a time: every vote is for 1 or for a fresh
  // other value, so the other value is the last 0 or -1 read. A chain's value is kept as
  // an index into kValue until the rows are written.
  static constexpr double kValue[4] = {-1.0, 0.0, 1.0, std::numeric_limits<double>::quiet_NaN()};
  const std::size_t chains = num_chains();
  std::vector<uint8_t> results(chains * kBlock);  // chain i's value of row b at i * kBlock + b
  uint32_t broken[kBlock] = {};
  Count ones[kBlock];
  Count others[kBlock];
  int8_t other[kBlock];
  for (std::size_t i = 0; i < chains; ++i) {
    uint8_t* result = results.data() + i * kBlock;
    if (empty_[i]) {
      std::fill(result, result + kBlock, uint8_t{3});
      continue;
    }
    std::fill(ones, ones + kBlock, Count{0});
    std::fill(others, others + kBlock, Count{0});
    std::fill(other, other + kBlock, int8_t{1});
    for (uint32_t k = offsets_[i]; k < offsets_[i + 1]; ++k) {
      const int8_t* column = codes + std::size_t{columns_[k]} * kBlock;
      for (std::size_t b = 0; b < kBlock; ++b) {
        const int8_t v = column[b];
        const bool fresh = (v == 0) | (v == -1);
        ones[b] = static_cast<Count>(ones[b] + (v == 1));
        others[b] = static_cast<Count>(others[b] + fresh);
        other[b] = fresh ? v : other[b];
      }
    }
    for (std::size_t b = 0; b < kBlock; ++b) {
      broken[b] += (ones[b] > 0) & (others[b] > 0);
      result[b] = static_cast<uint8_t>(ones[b] < others[b] ? other[b] + 1 : 2);
    }
  }
  // Row by row, so that each row's values are written in order.
  for (std::size_t b = 0; b < count; ++b) {
    double* out = outs[first + b];
    for (std::size_t i = 0; i < chains; ++i) out[i] = kValue[results[i * kBlock + b]];
    fractions[first + b] = Fraction(broken[b], chains);
  }
}

namespace {

#if defined(__SSE2__)
/// The 16 x 16 bytes at `source` (rows `stride` apart) into `target` transposed (rows
/// `target_stride` apart), by four rounds of interleaving.
void Transpose16(const int8_t* source, std::size_t stride, int8_t* target, std::size_t target_stride) {
  __m128i pairs_low[8];
  __m128i pairs_high[8];
  for (int p = 0; p < 8; ++p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (2 * p) * stride));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (2 * p + 1) * stride));
    pairs_low[p] = _mm_unpacklo_epi8(a, b);   // columns 0-7 of rows 2p, 2p+1
    pairs_high[p] = _mm_unpackhi_epi8(a, b);  // columns 8-15
  }
  __m128i quads[4][4];  // [rows 4j..4j+3][columns 4g..4g+3]
  for (int j = 0; j < 4; ++j) {
    quads[j][0] = _mm_unpacklo_epi16(pairs_low[2 * j], pairs_low[2 * j + 1]);
    quads[j][1] = _mm_unpackhi_epi16(pairs_low[2 * j], pairs_low[2 * j + 1]);
    quads[j][2] = _mm_unpacklo_epi16(pairs_high[2 * j], pairs_high[2 * j + 1]);
    quads[j][3] = _mm_unpackhi_epi16(pairs_high[2 * j], pairs_high[2 * j + 1]);
  }
  __m128i octets[2][8];  // [rows 8k..8k+7][columns 2h, 2h+1]
  for (int k = 0; k < 2; ++k) {
    for (int g = 0; g < 4; ++g) {
      octets[k][2 * g] = _mm_unpacklo_epi32(quads[2 * k][g], quads[2 * k + 1][g]);
      octets[k][2 * g + 1] = _mm_unpackhi_epi32(quads[2 * k][g], quads[2 * k + 1][g]);
    }
  }
  for (int h = 0; h < 8; ++h) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + (2 * h) * target_stride),
                     _mm_unpacklo_epi64(octets[0][h], octets[1][h]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + (2 * h + 1) * target_stride),
                     _mm_unpackhi_epi64(octets[0][h], octets[1][h]));
  }
}
#endif

}  // namespace

void ChainVotes::Transpose(const int8_t* rows, std::size_t count, int8_t* codes) const {
  std::size_t done = 0;  // columns transposed for every row
#if defined(__SSE2__)
  if (count == kBlock) {
    done = width_ - width_ % 16;
    for (std::size_t b = 0; b < kBlock; b += 16) {
      for (std::size_t c = 0; c < done; c += 16) Transpose16(rows + b * width_ + c, width_, codes + c * kBlock + b, kBlock);
    }
  }
#endif
  // Rows past the count are zeros, votes nobody reads.
  for (std::size_t b = 0; b < kBlock; ++b) {
    const int8_t* row = rows + b * width_;
    for (std::size_t c = done; c < width_; ++c) codes[c * kBlock + b] = b < count ? row[c] : 0;
  }
}

void ChainVotes::VoteRows(const int8_t* data, std::size_t begin, std::size_t end, double* const* outs,
                          double* fractions) const {
  if (begin >= end) return;
  if (invalid_) throw std::invalid_argument("invalid embedding map");
  std::vector<int8_t> codes(width_ * kBlock);
  for (std::size_t first = begin; first < end; first += kBlock) {
    // Whole numbers other than 1, 0 and -1 do not vote, in the block as in a Ballot.
    const std::size_t count = std::min(kBlock, end - first);
    Transpose(data + first * width_, count, codes.data());
    if (longest_ <= std::numeric_limits<uint8_t>::max()) {
      VoteBlock<uint8_t>(codes.data(), first, count, outs, fractions);
    } else {
      VoteBlock<uint32_t>(codes.data(), first, count, outs, fractions);
    }
  }
}

void ChainVotes::VoteRows(const double* data, std::size_t begin, std::size_t end, double* const* outs,
                          double* fractions) const {
  if (begin >= end) return;
  if (invalid_) throw std::invalid_argument("invalid embedding map");
  std::vector<int8_t> codes(width_ * kBlock);
  std::vector<int8_t> rows(width_ * kBlock);
  for (std::size_t first = begin; first < end; first += kBlock) {
    const std::size_t count = std::min(kBlock, end - first);
    // Exactly 1, 0 or -1 (not -0.0, which a vote keeps as read) is a code; a block with any
    // other value takes the rows' own votes.
    const double* block = data + first * width_;
    bool whole = true;
    for (std::size_t k = 0; k < count * width_; ++k) {
      const double v = block[k];
      const bool one = v == 1.0;
      const bool minus_one = v == -1.0;
      whole &= one | minus_one | ((v == 0.0) & !std::signbit(v));
      rows[k] = static_cast<int8_t>(static_cast<int8_t>(one) - static_cast<int8_t>(minus_one));
    }
    if (!whole) {
      for (std::size_t r = first; r < first + count; ++r) VoteRow(data + r * width_, outs[r], fractions[r]);
      continue;
    }
    Transpose(rows.data(), count, codes.data());
    if (longest_ <= std::numeric_limits<uint8_t>::max()) {
      VoteBlock<uint8_t>(codes.data(), first, count, outs, fractions);
    } else {
      VoteBlock<uint32_t>(codes.data(), first, count, outs, fractions);
    }
  }
}

}  // namespace libzor

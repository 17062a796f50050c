#include "core/linear_product.hpp"

namespace libzor {
namespace {

constexpr PackedPairKeys kKeys = PackedPairKeys::Wide();
// Tables larger than this go back after a sum; smaller ones stay with the thread, so that the many small
// products of a model's penalties allocate nothing but their terms.
constexpr std::size_t kKept = std::size_t{1} << 12;

boost::unordered_flat_map<uint64_t, uint32_t>& ThreadPlaces() {
  thread_local boost::unordered_flat_map<uint64_t, uint32_t> places;
  return places;
}

struct Factors {
  std::vector<uint32_t> ida, idb;
  std::vector<double> ca, cb;
};

// Variable id per term (kNoId for the constant term) and coefficients, or false for a key of two ids or more.
bool Load(const Poly::TermMap& terms, std::vector<uint32_t>& ids, std::vector<double>& coefficients) {
  ids.clear();
  coefficients.clear();
  for (const auto& [key, c] : terms) {
    if (key.size() > 1) return false;
    ids.push_back(key.empty() ? kNoId : key.ids()[0]);
    coefficients.push_back(c);
  }
  return true;
}

}  // namespace

TermAppender::TermAppender(TermVector&& room) : terms_(std::move(room)), places_(ThreadPlaces()) {
  terms_.clear();
  places_.clear();
}

TermAppender::TermAppender(TermVector&& onto, Onto)
    : terms_(std::move(onto)), start_(terms_.size()), places_(ThreadPlaces()) {
  places_.clear();
}

TermAppender::~TermAppender() {
  if (places_.size() > kKept) places_ = {};
}

void TermAppender::Emit(uint32_t a, uint32_t b, double c) {
  const uint64_t key = a == kNoId ? PackedPairKeys::kConstant : b == kNoId ? kKeys.Pack(a) : kKeys.Pack(a, b);
  const auto [at, added] = places_.try_emplace(key, static_cast<uint32_t>(terms_.size()));
  if (added) return EmitNew(a, b, c);
  const uint32_t place = at->second;
  double& sum = terms_[place].second;
  sum = sum + c;
  if (!IsWithinTolerance(sum)) return;
  places_.erase(at);
  if (place + 1 != terms_.size()) {
    terms_[place] = std::move(terms_.back());
    const auto moved = places_.find(kKeys.Pack(terms_[place].first));
    if (moved != places_.end()) moved->second = place;
  }
  terms_.pop_back();
}

bool TermAppender::Emit(const Symbols& key, double c) {
  const auto& ids = key.ids();
  if (ids.size() > 2) return declined_ = true, false;
  Emit(ids.size() > 0 ? ids[0] : kNoId, ids.size() > 1 ? ids[1] : kNoId, c);
  return true;
}

std::optional<TermVector> TermAppender::Finish() {
  if (declined_) return std::nullopt;
  return std::move(terms_);
}

bool LinearProductTerms(const Poly::TermMap& a, const Poly::TermMap& b, const VariableAllocator& allocator,
                        Poly::TermMap& product) {
  thread_local Factors f;
  if (!Load(a, f.ida, f.ca) || !Load(b, f.idb, f.cb)) return false;
  // Term places are 32-bit, as in the term map.
  if (uint64_t{a.size()} * b.size() >= kNoId) return false;
  const LinearProduct walk(f.ida, f.ca, f.idb, f.cb, [&](std::size_t i) { return SquareOf(f.ida[i], allocator); });
  std::optional<TermVector> terms =
      SumNamed(std::min<std::size_t>(walk.Bound(), std::size_t{1} << 24), TermVector(), [&](auto& out) {
        out.Group(0);
        walk.Rows(0, walk.rows(), out);
        return true;
      });
  if (f.ida.capacity() > kKept) f = Factors();
  // Keys that merged leave the reservation too large; a penalty is kept for long.
  if (4 * terms->size() < 3 * terms->capacity()) terms->shrink_to_fit();
  product = Poly::TermMap::FromDistinct(std::move(*terms));
  return true;
}

}  // namespace libzor

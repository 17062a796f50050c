/*
 * Packs a list of per-id doubles into a compact store and reads it back by id, in bulk or by
 * polynomial key. The constructors choose a layout, either a contiguous span from first_ or an
 * ascending id list in ids_ beside the entries, and Store then chooses bytes or doubles. Readers
 * recover both choices from whether ids_ is null and whether narrow_ is empty, so narrow_ and
 * wide_ must not both hold entries. Lookups by key go through Find to Get, while text goes through
 * the list LookupIndex builds once and keeps in entries_.
 */
#include "core/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/poly_text.hpp"

namespace libzor {

namespace {

// Spread ids are kept beside their values past this many gaps per value.
constexpr std::size_t kMaxGapsPerValue = 2;
// Slack added to the gap allowance, so that short spans stay dense: two values may span 2 * 2 + 64
// = 68 ids before their ids are kept.
constexpr std::size_t kMinSpreadSpan = 64;

// The byte of a value one byte holds exactly (NaN: no value; an integer of [-127, 127], not -0.0),
// and whether it is one; without branches, so that a run of values is checked at full speed.
inline bool ToNarrow(double v, int8_t& out) {
  const bool none = v != v;
  const bool within = v >= -127.0 && v <= 127.0;
  // The cast runs only in range, since converting NaN or a too large double to int is undefined.
  const int i = within ? static_cast<int>(v) : 0;
  // 0.5 truncates to 0 and fails the round trip; -0.0 passes it, as it equals 0, so its sign is
  // tested apart.
  const bool exact = within & (static_cast<double>(i) == v) & !((i == 0) & std::signbit(v));
  out = none ? INT8_MIN : static_cast<int8_t>(i);
  return none | exact;
}

// ToNarrow of values[0, count) into out; whether every one was held exactly.
bool ToNarrowAll(const double* values, std::size_t count, int8_t* out) {
  std::size_t k = 0;
  bool exact = true;
#if defined(__SSE2__)
  // Eight at a time: a value is exact when converting it to an integer and back gives the same
  // bits (which rules out -0.0); NaN converts from -128 (INT8_MIN, no value).
  const __m128d low = _mm_set1_pd(-127.0), high = _mm_set1_pd(127.0), none = _mm_set1_pd(-128.0);
  __m128i all = _mm_set1_epi32(-1);
  for (; k + 8 <= count; k += 8) {
    __m128i ints[4];
    for (int h = 0; h < 4; ++h) {
      const __m128d v = _mm_loadu_pd(values + k + 2 * h);
      const __m128d nan = _mm_cmpunord_pd(v, v);
      const __m128d within = _mm_and_pd(_mm_cmpge_pd(v, low), _mm_cmple_pd(v, high));
      // Out-of-range values become 0 and NaN becomes -128, so the conversion below sees only
      // numbers that fit a byte.
      const __m128d c = _mm_or_pd(_mm_and_pd(within, v), _mm_and_pd(nan, none));
      ints[h] = _mm_cvttpd_epi32(c);
      // SSE2 has no 64-bit integer compare, so the halves of each double are compared apart and,
      // after a swap, both must match. 2.5 truncates to 2, whose bits as a double differ.
      const __m128i same = _mm_cmpeq_epi32(_mm_castpd_si128(_mm_cvtepi32_pd(ints[h])), _mm_castpd_si128(v));
      const __m128i both = _mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)));
      all = _mm_and_si128(all, _mm_or_si128(both, _mm_castpd_si128(nan)));
    }
    // The two integers of each conversion lie in the low half, so the halves are joined before
    // packing; saturation changes nothing, as the integers lie in [-128, 127].
    const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(ints[0], ints[1]), _mm_unpacklo_epi64(ints[2], ints[3]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi16(words, words));
  }
  // One mask bit per byte of `all`; with fewer than eight values it is still all ones, and the
  // loop below decides alone.
  exact = _mm_movemask_epi8(all) == 0xFFFF;
#endif
  for (; k < count; ++k) exact &= ToNarrow(values[k], out[k]);
  return exact;
}

// out[k] = the value of byte k (NaN for none), looked up: no branch and no conversion.
void WidenAll(const int8_t* bytes, std::size_t count, double* out) {
  static const auto table = [] {
    std::array<double, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const auto v = static_cast<int8_t>(b);
      t[b] = v == INT8_MIN ? std::numeric_limits<double>::quiet_NaN() : v;
    }
    return t;
  }();
  for (std::size_t k = 0; k < count; ++k) out[k] = table[static_cast<uint8_t>(bytes[k])];
}

bool AnyNaN(const double* values, std::size_t count) {
  std::size_t k = 0;
  bool any = false;
#if defined(__SSE2__)
  __m128d nan = _mm_setzero_pd();
  for (; k + 4 <= count; k += 4) {
    const __m128d a = _mm_loadu_pd(values + k), b = _mm_loadu_pd(values + k + 2);
    nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
  }
  any = _mm_movemask_pd(nan) != 0;
#endif
  for (; k < count; ++k) any |= values[k] != values[k];
  return any;
}

}  // namespace

Values::Values() = default;

// Expects narrow_ and wide_ empty, as in a constructor. Bytes are tried first, and a single value
// that does not fit sends the whole list to doubles.
void Values::Store(std::size_t count, const double* values, const uint32_t* ids) {
  static_assert(kNoValue == INT8_MIN);
  if (ids != nullptr) ids_ = std::make_shared<const std::vector<uint32_t>>(ids, ids + count);
  narrow_.resize(count);
  if (ToNarrowAll(values, count, narrow_.data())) return;
  // An empty narrow_ is what makes count() and StoredValue read wide_; the swap also gives its
  // storage back.
  std::vector<int8_t>().swap(narrow_);
  wide_.assign(values, values + count);
}

Values::Values(std::shared_ptr<VariableAllocator> allocator, const std::vector<double>& values)
    : allocator_(std::move(allocator)), length_(values.size()) {
  if (!values.empty() && !AnyNaN(values.data(), values.size())) {
    // A full answer, the common case: the whole list is the span.
    Store(values.size(), values.data(), nullptr);
    return;
  }
  std::size_t first = SIZE_MAX, last = 0, present = 0;
  for (std::size_t id = 0; id < values.size(); ++id) {
    if (values[id] != values[id]) continue;
    first = std::min(first, id);
    last = id;
    ++present;
  }
  // With no value at all nothing is stored: count() is 0 and Get answers NaN, while length_ still
  // tells the list's size.
  if (present == 0) return;
  const std::size_t span = last - first + 1;
  // Values at ids 10 and 100 alone span 91, above 2 * 2 + 64 = 68, so their ids are kept. Ids are
  // stored in 32 bits, hence the limit on `last`.
  if (span > kMaxGapsPerValue * present + kMinSpreadSpan && last <= UINT32_MAX) {
    std::vector<uint32_t> ids;
    std::vector<double> kept;
    ids.reserve(present);
    kept.reserve(present);
    for (std::size_t id = first; id <= last; ++id) {
      if (std::isnan(values[id])) continue;
      ids.push_back(static_cast<uint32_t>(id));
      kept.push_back(values[id]);
    }
    Store(ids.size(), kept.data(), ids.data());
    return;
  }
  first_ = first;
  Store(span, values.data() + first, nullptr);
}

Values::Values(std::shared_ptr<VariableAllocator> allocator, uint64_t length, const std::vector<uint32_t>& ids,
               const double* values)
    : allocator_(std::move(allocator)), length_(length) {
  std::size_t begin = 0, end = ids.size();
  while (begin < end && std::isnan(values[begin])) ++begin;
  while (end > begin && std::isnan(values[end - 1])) --end;
  if (begin == end) return;
  // Widened before the subtraction, as ids 0 to UINT32_MAX would make the + 1 wrap to 0 in 32
  // bits.
  const std::size_t span = std::size_t{ids[end - 1]} - ids[begin] + 1;
  first_ = ids[begin];
  if (span == end - begin) {
    // Consecutive ids: the values are the span as they are.
    Store(span, values + begin, nullptr);
    return;
  }
  std::size_t present = 0;
  for (std::size_t k = begin; k < end; ++k) present += !std::isnan(values[k]);
  if (span > kMaxGapsPerValue * present + kMinSpreadSpan) {
    first_ = 0;
    std::vector<uint32_t> kept;
    std::vector<double> kept_values;
    kept.reserve(present);
    kept_values.reserve(present);
    for (std::size_t k = begin; k < end; ++k) {
      if (std::isnan(values[k])) continue;
      kept.push_back(ids[k]);
      kept_values.push_back(values[k]);
    }
    Store(kept.size(), kept_values.data(), kept.data());
    return;
  }
  std::vector<double> dense(span, kNaN);
  for (std::size_t k = begin; k < end; ++k) dense[ids[k] - first_] = values[k];
  Store(span, dense.data(), nullptr);
}

// Keeps the id list even when the ids are consecutive, so that it can be shared. `ids` must not be
// null, and `values` must hold as many entries.
Values::Values(std::shared_ptr<VariableAllocator> allocator, uint64_t length,
               std::shared_ptr<const std::vector<uint32_t>> ids, const double* values)
    : allocator_(std::move(allocator)), length_(length) {
  Store(ids->size(), values, nullptr);
  ids_ = std::move(ids);
}

Values::Values(const Values& other)
    : allocator_(other.allocator_),
      length_(other.length_),
      first_(other.first_),
      ids_(other.ids_),
      narrow_(other.narrow_),
      wide_(other.wide_) {}

Values::Values(Values&& other) noexcept
    : allocator_(std::move(other.allocator_)),
      length_(std::exchange(other.length_, 0)),
      first_(std::exchange(other.first_, 0)),
      ids_(std::move(other.ids_)),
      narrow_(std::move(other.narrow_)),
      wide_(std::move(other.wide_)) {
  // Leaves the source a valid empty object: length 0 and no entries, so its readers find no value.
  other.ids_.reset();
  other.narrow_.clear();
  other.wide_.clear();
  other.entries_.reset();
}

Values& Values::operator=(const Values& other) {
  // The copy is made before anything here changes, so a failed allocation leaves this object as it
  // was.
  if (this != &other) *this = Values(other);
  return *this;
}

Values& Values::operator=(Values&& other) noexcept {
  if (this != &other) {
    allocator_ = std::move(other.allocator_);
    length_ = std::exchange(other.length_, 0);
    first_ = std::exchange(other.first_, 0);
    ids_ = std::move(other.ids_);
    narrow_ = std::move(other.narrow_);
    wide_ = std::move(other.wide_);
    other.ids_.reset();
    other.narrow_.clear();
    other.wide_.clear();
    other.entries_.reset();
    // The cached list describes the values just replaced.
    entries_.reset();
  }
  return *this;
}

Values::~Values() = default;

double Values::GetSpread(uint64_t id) const {
  const std::vector<uint32_t>& ids = *ids_;
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  return it != ids.end() && *it == id ? StoredValue(static_cast<std::size_t>(it - ids.begin())) : kNaN;
}

void Values::Gather(const uint32_t* ids, std::size_t n, double* out) const {
  if (!ids_) {
    const std::size_t stored = count();
    // Ids 5, 6, 7 give 7 - 5 + 1 = 3 = n, a run without gaps. ids[0] is checked against first_
    // before the subtraction, which would wrap for a smaller id.
    if (n > 0 && ids[n - 1] - ids[0] + 1 == n && ids[0] >= first_ && ids[n - 1] - first_ < stored) {
      // Consecutive ids within the stored span: one run.
      const std::size_t from = ids[0] - first_;
      if (narrow_.empty()) {
        std::copy(wide_.begin() + from, wide_.begin() + from + n, out);
      } else {
        WidenAll(narrow_.data() + from, n, out);
      }
      return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const uint64_t id = ids[k];
      out[k] = id >= first_ && id - first_ < stored ? StoredValue(id - first_) : kNaN;
    }
    return;
  }
  // Both ascending: one walk.
  const std::vector<uint32_t>& stored = *ids_;
  // j never moves back, so the walk costs at most the two lengths added; unsorted `ids` would step
  // past their matches.
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    while (j < stored.size() && stored[j] < ids[k]) ++j;
    out[k] = j < stored.size() && stored[j] == ids[k] ? StoredValue(j) : kNaN;
  }
}

std::vector<double> Values::values() const {
  std::vector<double> dense;
  CopyTo(dense);
  return dense;
}

void Values::CopyTo(std::vector<double>& dense) const {
  dense.assign(length_, kNaN);
  if (!narrow_.empty() && !ids_) {
    WidenAll(narrow_.data(), narrow_.size(), dense.data() + first_);
    return;
  }
  ForEachStored([&dense](uint64_t id, double v) { dense[id] = v; });
}

std::optional<double> Values::Find(const Poly& key) const {
  if (key.size() != 1) return std::nullopt;
  const auto& [symbols, c] = *key.terms().begin();
  // Written as a negated range so that a NaN coefficient is refused too.
  if (symbols.size() != 1 || !(c <= 1.0000000001 && c + kTolerance >= 1)) return std::nullopt;
  if (!allocator_ || allocator_ != key.allocator()) return std::nullopt;
  const uint32_t index = symbols.ids()[0];
  if (index >= allocator_->variables.size()) return std::nullopt;
  const uint64_t id = allocator_->variables[index].id;
  if (id >= length_) return std::nullopt;
  const double v = Get(id);
  // Infinity can be stored and Get returns it, but here it counts as no value.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double Values::At(const Poly& key) const {
  if (const auto value = Find(key)) return *value;
  throw std::invalid_argument(fmt::format("{}", key));
}

const Values::Entries& Values::LookupIndex() const {
  if (!entries_) {
    // Only variables of the table have keys to show: without a table no entry counts,
    // and ids past its end are never listed (their key polynomial would name nothing).
    const std::size_t end = allocator_ ? std::min<std::size_t>(length_, allocator_->size()) : 0;
    Entries entries;
    ForEachStored([&](uint64_t id, double v) {
      if (id < end && std::isfinite(v)) entries.emplace_back(id, v);
    });
    // Moved in only when complete, so an exception while filling leaves the cache unset and the
    // next call builds it again.
    entries_ = std::move(entries);
  }
  return *entries_;
}

Poly Values::KeyPoly(uint64_t id) const {
  return PolyFromMonomial(allocator_, MakeMonomial({static_cast<uint32_t>(id)}));
}

std::string FormatValuesItems(const Values& values, DisplayMode mode) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  bool first = true;
  // An empty list gives an empty string; the separator is written before each item but the first,
  // so none trails.
  for (const auto& [id, value] : values.LookupIndex()) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    if (mode == DisplayMode::Repr) {
      fmt::format_to(it, "{:r}: {}", values.KeyPoly(id), value);
    } else {
      fmt::format_to(it, "{:l}: {}", values.KeyPoly(id), value);
    }
  }
  return fmt::to_string(out);
}

}  // namespace libzor

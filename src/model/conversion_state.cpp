#include "model/conversion_state.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "module/parallel_for.hpp"

namespace libzor {

namespace {

// Terms per piece of the parallel passes over polynomials.
constexpr std::size_t kPieceTerms = std::size_t{1} << 15;

constexpr uint8_t kNotFinite = 1, kNotMarked = 2;

// How far ahead the degree pass asks for terms.
constexpr std::size_t kPrefetchTerms = 64;

// Raises `degrees` to those of the terms; with a scan, also finds bad coefficients and marks the ids
// in its `used`.
uint8_t ScanTerms(const Poly& poly, std::size_t first, std::size_t last, TypeDegrees& degrees, TermScan* scan) {
  const Term* terms = poly.terms().data();
  const std::size_t count = poly.size();
  bool bad = false;
  if (!poly.allocator()) {
    for (std::size_t t = first; t < last; ++t) bad |= !std::isfinite(terms[t].second);
    return bad ? kNotFinite : 0;
  }
  const bool marking = scan && scan->allocator == poly.allocator().get();
  bool unmarked = !marking;
  const VariableTable& records = poly.allocator()->variables;
  uint32_t* used = marking ? scan->used.data() : nullptr;
  const uint8_t* types = marking ? scan->types.data() : nullptr;
  const std::size_t bound = marking ? scan->used.size() : 0;
  // Bit 4 * d + type: a term of degree d (capped at 5) holds a variable of that type. Kept in a
  // register, where a running maximum per type would go through memory for every id.
  uint32_t seen = 0;
  for (std::size_t t = first; t < last; ++t) {
    // A long run of terms is read at the memory's pace only with requests well ahead of use.
    if (t + kPrefetchTerms < count) __builtin_prefetch(terms + t + kPrefetchTerms);
    bad |= !std::isfinite(terms[t].second);
    const Symbols::Ids& ids = terms[t].first.ids();
    const std::size_t size = ids.size();
    const uint32_t* id_data = ids.data();
    uint32_t kinds = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const uint32_t id = id_data[i];
      if (id >= bound) {
        kinds |= 1u << static_cast<uint32_t>(records.type(id));
        unmarked = true;  // no marks, or an id made after they were sized
        continue;
      }
      kinds |= 1u << types[id];
      // Read first: once marked, an entry's line stays shared instead of bouncing between writers.
      std::atomic_ref<uint32_t> mark(used[id]);
      if (mark.load(std::memory_order_relaxed) != 0) mark.store(0, std::memory_order_relaxed);
    }
    seen |= kinds << (4 * std::min<std::size_t>(size, 5));
  }
  for (int8_t d = 1; d <= 5; ++d) {
    for (std::size_t type = 0; type < degrees.size(); ++type) {
      if (seen >> (4 * d + type) & 1) degrees[type] = std::max(degrees[type], d);
    }
  }
  return static_cast<uint8_t>((bad ? kNotFinite : 0) | (unmarked ? kNotMarked : 0));
}

}  // namespace

TypeDegrees ComputeTypeDegrees(const Poly& poly) {
  TypeDegrees degrees{};
  if (poly.size() <= kPieceTerms) {
    ScanTerms(poly, 0, poly.size(), degrees, nullptr);
    return degrees;
  }
  const Poly* one[] = {&poly};
  ComputeTypeDegrees(one, std::span<TypeDegrees>(&degrees, 1));
  return degrees;
}

TermPieces::TermPieces(std::span<const Poly* const> polys) : polys_(polys), sizes_(polys.size()) {
  // The sizes first, on the pool where the polynomials are many: they lie apart, a cache miss each.
  ParallelFor(polys.size(), kRowChunk, ParallelHelpers(polys.size(), kRowOperations),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t p = begin; p < end; ++p) {
                  if (p + kAheadPolys < end && polys[p + kAheadPolys]) PrefetchPoly(polys[p + kAheadPolys]);
                  sizes_[p] = polys[p] ? polys[p]->size() : 0;
                }
              });
  // A run of small polynomials closes once it holds a piece's worth of terms, or of polynomials (each
  // costs a visit even when it has few terms).
  std::size_t run_start = 0, run_terms = 0;
  auto close_run = [&](std::size_t end) {
    if (end > run_start) pieces_.push_back({run_start, end - run_start, 0, 0});
    run_start = end;
    run_terms = 0;
  };
  for (std::size_t p = 0; p < polys.size(); ++p) {
    const std::size_t n = sizes_[p];
    terms_ += n;
    if (n > kPieceTerms) {
      close_run(p);
      for (std::size_t first = 0; first < n; first += kPieceTerms) {
        pieces_.push_back({p, 1, first, std::min(n, first + kPieceTerms)});
      }
      run_start = p + 1;
      continue;
    }
    run_terms += n + 1;
    if (run_terms >= kPieceTerms) close_run(p + 1);
  }
  close_run(polys.size());
  // A run of one polynomial reads all its terms.
  for (Piece& piece : pieces_) {
    if (piece.polys == 1 && piece.last == 0) piece.last = sizes_[piece.poly];
  }
}

void TermPieces::Run(std::size_t start, const std::function<void(const Piece&)>& body) const {
  const std::size_t left = pieces_.size() - std::min(start, pieces_.size());
  const std::size_t helpers = ParallelHelpers(left, terms_ / std::max<std::size_t>(pieces_.size(), 1));
  ParallelFor(left, 1, helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) body(pieces_[start + k]);
  });
}

void ForEachTermPiece(std::span<const Poly* const> polys,
                      const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  const TermPieces pieces(polys);
  pieces.Run(0, [&](const TermPieces::Piece& piece) { pieces.ForEach(piece, body); });
}

namespace {

TermScan::Entry MakeEntry(const Term* data, std::size_t size, uint8_t found) {
  return {data, size, !(found & kNotFinite), !(found & kNotMarked)};
}

TermScan::Entry MakeEntry(const Poly& poly, uint8_t found) { return MakeEntry(poly.terms().data(), poly.size(), found); }

}  // namespace

PieceScan::PieceScan(std::span<const Poly* const> polys, TermScan* scan)
    : polys_(polys), scan_(scan), pieces_(polys), degrees_(polys.size()),
      found_(std::make_unique<std::atomic<uint8_t>[]>(polys.size())),
      data_(scan ? polys.size() : 0, nullptr) {}

void PieceScan::Run(const TermPieces::Piece& piece) {
  pieces_.ForEach(piece, [&](std::size_t p, std::size_t first, std::size_t last) {
    TypeDegrees found{};
    const uint8_t f = ScanTerms(*polys_[p], first, last, found, scan_);
    if (scan_) {
      found_[p].fetch_or(f, std::memory_order_relaxed);
      // Kept while the polynomial is in cache, for its entry: the piece that reads its first term.
      if (first == 0) data_[p] = polys_[p]->terms().data();
    }
    // A polynomial read whole by this piece is this piece's alone.
    std::unique_lock<std::mutex> lock(merge_, std::defer_lock);
    if (first != 0 || last != polys_[p]->size()) lock.lock();
    TypeDegrees& degrees = degrees_[p];
    for (std::size_t k = 0; k < degrees.size(); ++k) degrees[k] = std::max(degrees[k], found[k]);
  });
}

void PieceScan::RunSome(std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = next_.fetch_add(1, std::memory_order_relaxed);
    if (at >= pieces_.size()) return;
    Run(pieces_[at]);
  }
}

void PieceScan::Finish(std::span<TypeDegrees> degrees) {
  pieces_.Run(next_.load(), [&](const TermPieces::Piece& piece) { Run(piece); });
  next_.store(pieces_.size());
  for (std::size_t p = 0; p < polys_.size(); ++p) {
    if (polys_[p]) degrees[p] = degrees_[p];
  }
}

TermScan::Entry PieceScan::EntryOf(std::size_t p) const {
  return MakeEntry(data_[p], pieces_.size_of(p), found_[p].load());
}

void ComputeTypeDegrees(std::span<const Poly* const> polys, std::span<TypeDegrees> degrees, TermScan* scan) {
  // A few terms (a row's left side) are read where the polynomial is met, a chunk of rows at a time on
  // the pool; only the larger polynomials are cut into pieces, which costs a pass over all of them first.
  constexpr std::size_t kFewTerms = 64;
  const std::size_t n = polys.size();
  const std::size_t chunks = (n + kRowChunk - 1) / kRowChunk;
  // Each chunk's entries are written in place, in slots the calling thread sets out in the scan's list (one
  // per polynomial given), and closed up after: lists grown on the pool's threads would leave their memory,
  // once freed, with those threads' allocators, where nothing the conversion makes next could use it.
  std::vector<std::size_t> first_slot(scan ? chunks + 1 : 0, 0);
  std::vector<std::size_t> written(scan ? chunks : 0, 0);
  const std::size_t before = scan ? scan->entries.size() : 0;
  if (scan) {
    std::size_t slots = 0;
    for (std::size_t p = 0; p < n; ++p) {
      if (p % kRowChunk == 0) first_slot[p / kRowChunk] = slots;
      slots += polys[p] != nullptr;
    }
    first_slot[chunks] = slots;
    scan->entries.resize(before + slots);
  }
  // Each chunk's larger polynomials, in order.
  std::vector<std::vector<std::size_t>> large(chunks);
  ParallelFor(n, kRowChunk, ParallelHelpers(n, kRowOperations), [&](std::size_t begin, std::size_t end) {
    const std::size_t chunk = begin / kRowChunk;
    TermScan::Entry* entries = scan ? scan->entries.data() + before + first_slot[chunk] : nullptr;
    for (std::size_t p = begin; p < end; ++p) {
      if (p + kAheadPolys < end && polys[p + kAheadPolys]) PrefetchPoly(polys[p + kAheadPolys]);
      const Poly* poly = polys[p];
      if (!poly) continue;
      const std::size_t size = poly->size();
      if (size > kFewTerms) {
        large[begin / kRowChunk].push_back(p);
        continue;
      }
      TypeDegrees d{};
      const uint8_t f = ScanTerms(*poly, 0, size, d, scan);
      degrees[p] = d;
      if (entries && size != 0) entries[written[chunk]++] = MakeEntry(*poly, f);
    }
  });
  std::vector<std::size_t> at;
  for (const std::vector<std::size_t>& chunk : large) at.insert(at.end(), chunk.begin(), chunk.end());
  std::vector<TermScan::Entry> large_entries;
  if (!at.empty()) {
    std::vector<const Poly*> big;
    for (std::size_t p : at) big.push_back(polys[p]);
    std::vector<TypeDegrees> big_degrees(big.size());
    PieceScan pass(big, scan);
    pass.Finish(big_degrees);
    for (std::size_t i = 0; i < at.size(); ++i) {
      degrees[at[i]] = big_degrees[i];
      if (scan) large_entries.push_back(pass.EntryOf(i));
    }
  }
  if (!scan) return;
  // The entries' order only speeds the sort: the small polynomials' first, then the larger ones'.
  std::vector<TermScan::Entry>& entries = scan->entries;
  std::size_t end = before;
  for (std::size_t c = 0; c < chunks; ++c) {
    // Moved down, never up: a chunk's entries go where the chunks before left room, if any.
    const auto from = entries.begin() + static_cast<std::ptrdiff_t>(before + first_slot[c]);
    const auto to = entries.begin() + static_cast<std::ptrdiff_t>(end);
    if (to != from) std::copy(from, from + static_cast<std::ptrdiff_t>(written[c]), to);
    end += written[c];
  }
  entries.resize(end);
  entries.insert(entries.end(), large_entries.begin(), large_entries.end());
  scan->Settle();
}

TermScan::Entry ScanPoly(const Poly& poly, TypeDegrees& degrees, TermScan& scan) {
  if (poly.size() <= kPieceTerms) {
    degrees = TypeDegrees{};
    return MakeEntry(poly, ScanTerms(poly, 0, poly.size(), degrees, &scan));
  }
  const Poly* one[] = {&poly};
  PieceScan pass(one, &scan);
  pass.Finish(std::span<TypeDegrees>(&degrees, 1));
  return pass.EntryOf(0);
}

void TermScan::Settle() {
  auto less = [](const TermScan::Entry& a, const TermScan::Entry& b) {
    return a.data != b.data ? a.data < b.data : a.size < b.size;
  };
  // The vectors come mostly in the order they were allocated in, and a settled list gains a few entries:
  // a few ordered runs are merged in passes over the list, rather than sorted from the start.
  std::vector<std::size_t> runs{0};
  for (std::size_t k = 1; k < entries.size(); ++k) {
    if (less(entries[k], entries[k - 1])) runs.push_back(k);
  }
  runs.push_back(entries.size());
  if (runs.size() - 1 > 64 && runs.size() - 1 > entries.size() / 64) {
    std::sort(entries.begin(), entries.end(), less);
  } else {
    while (runs.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        if (r + 2 < runs.size()) {
          std::inplace_merge(entries.begin() + runs[r], entries.begin() + runs[r + 1], entries.begin() + runs[r + 2],
                             less);
        }
        merged.push_back(runs[std::min(r + 2, runs.size() - 1)]);
      }
      runs = std::move(merged);
    }
  }
  // One entry per vector (a vector met twice was found the same both times).
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TermScan::Entry& a, const TermScan::Entry& b) {
                              return a.data == b.data && a.size == b.size;
                            }),
                entries.end());
}

const TermScan::Entry* TermScan::Find(const Poly& poly, std::size_t& hint) const {
  // A single term lies inside its map, so its address names the polynomial's place, not its terms:
  // another one-term polynomial moved there later would match. Scanning one term again costs nothing.
  if (poly.size() <= 1) return nullptr;
  const Term* data = poly.terms().data();
  // The first entry at or past `data`: bracketed by steps doubling away from the hint, then searched.
  const std::size_t n = entries.size();
  const auto before = [&](std::size_t i) { return entries[i].data < data; };
  std::size_t lo = 0, hi = n, step = 1;
  hint = std::min(hint, n);
  if (hint < n && before(hint)) {
    lo = hint + 1;  // every entry below lo lies before
    for (;; step *= 2) {
      const std::size_t probe = lo + step - 1;
      if (probe >= n) break;
      if (!before(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = hint;  // the first entry not before lies at or below hi
    for (; hi > 0; step *= 2) {
      const std::size_t probe = hi > step ? hi - step : 0;
      if (before(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  auto it = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(lo),
                             entries.begin() + static_cast<std::ptrdiff_t>(hi), data,
                             [](const Entry& e, const Term* d) { return e.data < d; });
  hint = static_cast<std::size_t>(it - entries.begin());
  for (; it != entries.end() && it->data == data; ++it) {
    if (it->size == poly.size()) return &*it;
  }
  return nullptr;
}

TermVector CopyTerms(const Poly& poly) {
  const TermView source = poly.terms().values_container();
  const std::size_t n = source.size();
  const std::size_t pieces = (n + kPieceTerms - 1) / kPieceTerms;
  const std::size_t helpers = ParallelHelpers(pieces, kPieceTerms);
  if (helpers == 0) return TermVector(source.begin(), source.end());
  TermVector copy;
  // Each piece is constructed in place by the thread that copies it.
  UnbuiltTerms room(copy, n);
  std::atomic<bool> failed{false};
  ParallelFor(pieces, 1, helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      std::size_t t = k * kPieceTerms;
      const std::size_t last = std::min(n, t + kPieceTerms);
      try {
        for (; t < last; ++t) std::construct_at(room.data() + t, source[t]);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      // A copy that failed (a key's ids on the heap) leaves empty terms, so the vector stays whole.
      for (; t < last; ++t) std::construct_at(room.data() + t);
    }
  });
  room.Finish();
  if (failed.load()) throw std::bad_alloc();
  return copy;
}

TypeDegrees ComputeTypeDegrees(const Matrix& matrix) {
  TypeDegrees degrees{};
  const auto& records = matrix.allocator()->variables;
  const uint32_t first = matrix.first_id();
  for (uint64_t k = 0; k < matrix.size(); ++k) {
    degrees[static_cast<std::size_t>(records.type(first + k))] = 2;
  }
  return degrees;
}

void ReleaseIndex(Poly& poly) {
  TermVector terms = poly.mutable_terms().TakeValues();
  if (terms.capacity() > terms.size() + terms.size() / 4) terms.shrink_to_fit();
  poly.mutable_terms() = Poly::TermMap::FromDistinct(std::move(terms));
}

Poly ApplySubstitution(const Poly& poly, const SubstitutionMap& map, const Poly::AllocatorPtr& target) {
  Poly result(target, Poly::TermMap{});
  result.mutable_terms().reserve(poly.size());
  const bool same_allocator = poly.allocator() == target;
  Symbols::Ids kept;
  for (const auto& [key, c] : poly.terms()) {
    Poly t(target, c);
    kept.clear();
    bool vanished = false;
    for (uint32_t id : key.ids()) {
      auto it = map.find(id);
      if (it != map.end()) {
        const Poly& replacement = it->second;
        if (replacement.allocator() && target && replacement.allocator() != target) ThrowDifferentAllocator();
        t *= replacement;
      } else if (same_allocator) {
        kept.push_back(id);
      } else {
        vanished = true;  // no counterpart on another allocator
        break;
      }
    }
    if (vanished) continue;
    if (!kept.empty()) t *= PolyFromMonomial(target, MakeMonomial(kept.data(), kept.size()));
    result += std::move(t);
  }
  return result;
}

ReplacementIndex::ReplacementIndex(const SubstitutionMap& map) {
  if (map.empty()) return;
  uint32_t lowest = UINT32_MAX, highest = 0;
  std::size_t terms = 0;
  for (const auto& [id, replacement] : map) {
    lowest = std::min(lowest, id);
    highest = std::max(highest, id);
    terms += replacement.size();
  }
  // Beyond what the ranges can tell, or over ids spread far wider than the map's entries (a few variables
  // among a large table's, whose every id would take a range), the index stays empty and the map answers.
  const std::size_t span = std::size_t{highest} - lowest + 1;
  if (terms >= kNone || span > 4 * map.size() + 1024) return;
  first_ = lowest;
  ranges_.assign(span, {kNone, 0});
  terms_.reserve(terms);
  for (const auto& [id, replacement] : map) {
    ranges_[id - first_] = {static_cast<uint32_t>(terms_.size()), static_cast<uint32_t>(replacement.size())};
    terms_.insert(terms_.end(), replacement.terms().begin(), replacement.terms().end());
  }
}

SubstitutionMap ComposeSubstitution(const SubstitutionMap& accumulated, SubstitutionMap&& step,
                                    const Poly::AllocatorPtr& target, std::optional<uint32_t> bound) {
  auto below = [&](uint32_t id) { return !bound || id < *bound; };
  SubstitutionMap result;
  if (accumulated.empty()) {
    result.reserve(step.size());
    for (auto& [id, q] : step) {
      if (below(id)) result.emplace(id, std::move(q));
    }
    return result;
  }
  result.reserve(accumulated.size() + step.size());
  for (const auto& [id, p] : accumulated) {
    if (below(id)) result.emplace(id, ApplySubstitution(p, step, target));
  }
  for (auto& [id, q] : step) {
    if (below(id) && !accumulated.count(id)) result.emplace(id, std::move(q));
  }
  return result;
}

void ConversionState::Compose(SubstitutionMap&& step, const Poly::AllocatorPtr& allocator) {
  substitution = ComposeSubstitution(substitution, std::move(step), allocator, std::nullopt);
}

std::size_t ConversionState::WorkingBytes() const {
  return polys.capacity() * sizeof(PolyRef) + poly_degrees.capacity() * sizeof(TypeDegrees) +
         native.capacity() * sizeof(std::optional<bool>) + weights.capacity() * sizeof(double) +
         deferred.capacity() * sizeof(std::unique_ptr<DeferredPenalty>) + scan.used.capacity() * sizeof(uint32_t) +
         built_plans.capacity() * sizeof(PlanSlot) + planned.capacity() + encoded_by.capacity() +
         replay_terms.capacity() * sizeof(uint32_t) + replay_marks.capacity() +
         scan.types.capacity() + scan.entries.capacity() * sizeof(TermScan::Entry) +
         substitution.size() * (sizeof(Poly) + 2 * sizeof(void*));
}

void ConversionState::AppendConstraints(std::vector<Constraint>&& constraints) {
  added_constraints.reserve(added_constraints.size() + constraints.size());
  polys.reserve(polys.size() + 2 * constraints.size());
  poly_degrees.reserve(poly_degrees.size() + 2 * constraints.size());
  for (Constraint& constraint : constraints) {
    const Constraint& stored = added_constraints.emplace_back(std::move(constraint));
    // Both live in blocks the constraint shares, so they stay put when the vector grows.
    const Poly* left = &stored.conditional().left;
    const Poly* penalty = stored.UnweightedPenalty().get();
    polys.emplace_back(left);
    poly_degrees.push_back(ComputeTypeDegrees(*left));
    polys.emplace_back(penalty);
    poly_degrees.push_back(ComputeTypeDegrees(*penalty));
  }
}

}  // namespace libzor

#include "model/intermediate_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "constraint/constraint_blocks.hpp"
#include "constraint/penalty_formulation.hpp"
#include "constraint/range_estimate.hpp"
#include "module/channels.hpp"
#include "model/deferred_penalty.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

std::vector<uint32_t> IdRenumbering::Number() {
  std::vector<uint32_t> kept;
  kept.reserve(sparse_.size());
  for (const auto& [id, number] : sparse_) kept.push_back(id);
  std::sort(kept.begin(), kept.end());
  uint32_t next = 0;
  for (uint32_t id : kept) sparse_[id] = next++;
  for (std::size_t k = 0; k < dense_.size(); ++k) {
    if (dense_[k] == kUnmapped) continue;
    dense_[k] = next++;
    kept.push_back(dense_from_ + static_cast<uint32_t>(k));
  }
  return kept;
}

namespace {

// Rewrites every key, in pieces on the pool when there are many.
void RenumberTerms(TermVector& terms, const IdRenumbering& renumbering) {
  constexpr std::size_t kPiece = std::size_t{1} << 15;
  const std::size_t pieces = (terms.size() + kPiece - 1) / kPiece;
  ParallelFor(pieces, 1, ParallelHelpers(pieces, kPiece), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin * kPiece; t < std::min(terms.size(), end * kPiece); ++t) {
      for (uint32_t& id : terms[t].first.mutable_ids()) {
        const uint32_t new_id = renumbering[id];
        if (new_id == kUnmapped) throw std::out_of_range("variable has no intermediate copy");
        id = new_id;
      }
    }
  });
}

}  // namespace

// The renumbering keeps the order of ids and is one-to-one: keys stay sorted and distinct, so no
// index is built until a look-up needs one.

Poly RenumberPoly(const Poly& poly, const IdRenumbering& renumbering,
                  const std::shared_ptr<VariableAllocator>& allocator) {
  TermVector terms = CopyTerms(poly);
  RenumberTerms(terms, renumbering);
  return Poly(allocator, Poly::TermMap::FromDistinct(std::move(terms)));
}

Poly RenumberPoly(Poly&& poly, const IdRenumbering& renumbering, const std::shared_ptr<VariableAllocator>& allocator) {
  TermVector terms = poly.mutable_terms().TakeValues();
  RenumberTerms(terms, renumbering);
  return Poly(allocator, Poly::TermMap::FromDistinct(std::move(terms)));
}

Matrix EmbedMatrix(const Matrix& source, uint32_t first, uint32_t size, uint32_t offset,
                   std::optional<std::shared_ptr<VariableAllocator>> allocator) {
  std::shared_ptr<VariableAllocator> target = allocator ? std::move(*allocator) : source.allocator();
  const uint64_t n = source.size();
  if (offset < first || uint64_t{first} + size < uint64_t{offset} + n) {
    throw std::invalid_argument("mapped_index is out of range");
  }
  Matrix result(std::move(target), first, Shape{size});
  const uint64_t d = offset - first;
  const double* q = source.quadratic.data();
  const double* p = source.linear.data();
  double* q_new = result.quadratic.data();
  double* p_new = result.linear.data();
  for (uint64_t i = 0; i < n; ++i) {
    std::copy(q + i * n, q + (i + 1) * n, q_new + (d + i) * size + d);
    p_new[d + i] = p[i];
  }
  result.constant = source.constant;
  return result;
}

namespace {

bool Bad(double x) { return !std::isfinite(x); }

bool HasBadEntry(const MatrixArray& array) {
  return std::any_of(array.data(), array.data() + array.size(), Bad);
}

}  // namespace

// Polynomials with fewer terms are looked at again rather than looked up.
constexpr std::size_t kLookUpMinTerms = 16;

namespace {

// A left side of a few terms, just read, is looked at here rather than gathered again for the check.
char KnownLeftFinite(const Poly& left) {
  const bool finite = left.size() < kLookUpMinTerms && std::none_of(left.terms().begin(), left.terms().end(),
                                                                     [](const Term& term) { return Bad(term.second); });
  return finite ? kLeftFinite : 0;
}

}  // namespace

void CheckModelFinite(const Model& model, const TermScan* scan, std::span<const char> known) {
  // One pass over the rows (each a miss) checks their numbers and notes which polynomials are still to
  // look at: most rows' were looked at as they were made. Those are then looked at on the pool, in pieces,
  // and the first bad row is reported, whichever part finds it.
  const std::size_t m = model.constraints.size();
  // Carried rows are read as they are: the input constraint's condition, the row's own weight, no penalty held.
  const PenaltyRows rows = RowsOf(model.constraints);
  constexpr char kLookAtLeft = 1, kLookAtPenalty = 2;
  std::vector<char> look(m, 0);
  std::atomic<std::size_t> first_bad{m};
  auto note_bad = [&first_bad](std::size_t k) {
    std::size_t seen = first_bad.load(std::memory_order_relaxed);
    while (k < seen && !first_bad.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
    }
  };
  ForEachRow(m, [&](std::size_t k) {
    const char mark = k < known.size() ? known[k] : 0;
    const PenaltyRow row = rows(k);
    const Conditional& condition = row.constraint->conditional();
    if (Bad(WeightOf(row)) || Bad(condition.right) || Bad(condition.lower) || (mark & kPenaltyBad)) note_bad(k);
    // A penalty built when asked for is not built to be looked at: its conversion looked at it.
    look[k] = static_cast<char>((mark & kLeftFinite ? 0 : kLookAtLeft) |
                                (!row.plan && !(mark & (kPenaltyFinite | kPenaltyBad)) && row.constraint->HeldPenalty()
                                     ? kLookAtPenalty
                                     : 0));
  });
  // The polynomials to look at, the objective first, and the row of each.
  std::vector<const Poly*> polys{model.objective_poly()};
  std::vector<std::size_t> row_of{m};
  for (std::size_t k = 0; k < m; ++k) {
    if (look[k] == 0) continue;
    const PenaltyRow row = rows(k);
    if (look[k] & kLookAtLeft) polys.push_back(&row.constraint->conditional().left), row_of.push_back(k);
    if (look[k] & kLookAtPenalty) polys.push_back(row.constraint->HeldPenalty()), row_of.push_back(k);
  }
  look = std::vector<char>();
  // Term vectors planning found finite are not looked at again; a few terms cost less to look at
  // than to look up.
  if (scan) {
    std::size_t hint = 0;
    for (const Poly*& poly : polys) {
      if (!poly || poly->size() < kLookUpMinTerms) continue;
      const TermScan::Entry* entry = scan->Find(*poly, hint);
      if (entry && entry->finite) poly = nullptr;
    }
  }
  const auto bad = std::make_unique<std::atomic<bool>[]>(polys.size());
  ForEachTermPiece(polys, [&](std::size_t p, std::size_t first, std::size_t last) {
    const Term* terms = polys[p]->terms().data();
    for (std::size_t t = first; t < last; ++t) {
      if (Bad(terms[t].second)) {
        bad[p].store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  const Matrix* matrix = model.objective_matrix();
  const bool bad_objective = matrix ? HasBadEntry(matrix->quadratic) || HasBadEntry(matrix->linear) || Bad(matrix->constant)
                                    : bad[0].load();
  if (bad_objective) {
    throw std::invalid_argument("The objective function contains NaN or Inf, which Kestrum Model class cannot handle.");
  }
  for (std::size_t p = 1; p < polys.size(); ++p) {
    if (bad[p].load()) note_bad(row_of[p]);
  }
  if (const std::size_t k = first_bad.load(); k < m) {
    throw std::invalid_argument(
        fmt::format("The {}th constraint contains NaN or Inf, which Kestrum Model class cannot handle.", k));
  }
}

// A record's copy or mapping entry counts as this many of the pool's unit operations.
constexpr std::size_t kRecordOperations = 8;

void ConversionState::CompactVariables(const Poly::AllocatorPtr& allocator, uint32_t input_count) {
  if (!allocator) {
    SubstitutionMap composed = ComposeSubstitution(substitution, SubstitutionMap{}, nullptr, input_count);
    std::vector<std::pair<uint32_t, Poly>> entries(std::make_move_iterator(composed.begin()),
                                                   std::make_move_iterator(composed.end()));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    substitution = SubstitutionMap();
    mapping = VariableMap();
    for (auto& [id, value] : entries) mapping.Add(id, std::move(value));
    return;
  }
  const uint32_t n = allocator->size();
  const Matrix* matrix = objective.index() == 1 ? &std::get<1>(objective) : nullptr;
  // The input ids in a vector too when the table is small beside the model; else only the ids this
  // conversion made, so that a large generator costs nothing here.
  // The polynomials whose ids are marked, sized in the same pass (each borrowed one is read once: they
  // lie spread over the input, a cache miss each).
  std::vector<const Poly*> marked;
  marked.reserve(polys.size() + 1);
  std::size_t model_size = matrix ? matrix->size() : 0;
  if (!matrix) marked.push_back(&Deref(std::get<0>(objective)));
  for (const PolyRef& ref : polys) marked.push_back(&Deref(ref));
  const std::size_t first_ref = matrix ? 0 : 1;  // polys[k] is marked[first_ref + k]
  // Each polynomial read once on the pool, for its size and, where every term vector that planning saw
  // may still be here, whether planning saw it: the polynomials of many rows lie apart in memory, a miss each.
  const bool use_scan = scan.allocator == allocator.get();
  // A byte a polynomial for the renumbering below (whether it is too small to share); the sizes summed.
  std::vector<char> small(marked.size());
  std::vector<char> present(use_scan ? scan.entries.size() : 0, 0);
  std::vector<char> unmarked(use_scan ? marked.size() : 0, 1);
  std::atomic<std::size_t> terms{0};
  ParallelFor(marked.size(), kRowChunk, ParallelHelpers(marked.size(), kRowOperations),
              [&](std::size_t begin, std::size_t end) {
                std::size_t hint = 0, own = 0;
                for (std::size_t k = begin; k < end; ++k) {
                  if (k + kAheadPolys < end) PrefetchPoly(marked[k + kAheadPolys]);
                  const Poly& poly = *marked[k];
                  const std::size_t size = poly.size();
                  own += size;
                  small[k] = size < Poly::TermMap::kFewestShared;
                  if (!use_scan) continue;
                  const TermScan::Entry* entry = size == 0 ? nullptr : scan.Find(poly, hint);
                  if (!entry) continue;
                  // Rows that share a polynomial find the same entry: one byte written alike by each.
                  std::atomic_ref<char>(present[static_cast<std::size_t>(entry - scan.entries.data())])
                      .store(1, std::memory_order_relaxed);
                  unmarked[k] = !entry->marked;
                }
                terms.fetch_add(own, std::memory_order_relaxed);
              });
  model_size += terms.load();
  for (uint32_t dropped : replay_terms) model_size += dropped;
  const uint32_t dense_from = input_count <= 4 * model_size + 1024 ? 0 : std::min(input_count, n);
  const auto shared_renumbering = std::make_shared<IdRenumbering>(dense_from, n);
  IdRenumbering& renumbering = *shared_renumbering;
  if (matrix) {
    for (uint64_t k = 0; k < matrix->size(); ++k) renumbering.Mark(matrix->first_id() + static_cast<uint32_t>(k));
  }
  // When every term vector planning saw is still here unchanged, its marks stand for those it marked whole.
  if (dense_from == 0 && use_scan && std::find(present.begin(), present.end(), 0) == present.end()) {
    for (uint32_t id = 0; id < scan.used.size(); ++id) {
      if (scan.used[id] == 0) renumbering.Mark(id);
    }
    std::size_t rest = 0;
    for (std::size_t k = 0; k < marked.size(); ++k) {
      if (unmarked[k]) marked[rest++] = marked[k];
    }
    marked.resize(rest);
  }
  // Gone before the records and the mapping are made, which outlive this call.
  present = std::vector<char>();
  unmarked = std::vector<char>();
  if (dense_from == 0) {
    ForEachTermPiece(marked, [&](std::size_t p, std::size_t first, std::size_t last) {
      const Term* terms = marked[p]->terms().data();
      for (std::size_t t = first; t < last; ++t) {
        for (uint32_t id : terms[t].first.ids()) renumbering.MarkShared(id);
      }
    });
  } else {
    for (const Poly* poly : marked) {
      for (const auto& [key, c] : poly->terms()) {
        for (uint32_t id : key.ids()) renumbering.Mark(id);
      }
    }
  }
  // The deferred penalties' variables, from their encoded squares walked side by side (or, where a walk
  // refuses, their terms made the general way).
  std::vector<std::size_t> deferred_at;
  for (std::size_t k = 0; k < deferred.size(); ++k) {
    if (deferred[k]) deferred_at.push_back(k);
  }
  std::vector<LinearSquare> encoded(deferred_at.size());
  std::vector<std::vector<uint32_t>> deferred_ids(deferred_at.size());
  std::size_t deferred_terms = 0;
  for (std::size_t k : deferred_at) deferred_terms += deferred[k]->square.EstimatedTerms();
  ParallelFor(deferred_at.size(), 1,
              ParallelHelpers(deferred_at.size(), deferred_terms / std::max<std::size_t>(deferred_at.size(), 1)),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                  DeferredPenalty& d = *deferred[deferred_at[i]];
                  LinearSquare& square = encoded[i];
                  square = d.square;
                  if (d.encoding) {
                    square.replaced = std::find(square.ids.begin(), square.ids.end(), d.encoding->variable) -
                                      square.ids.begin();
                    for (const auto& [key, c] : d.encoding->replacement.terms()) {
                      square.replacement_ids.push_back(key.empty() ? LinearSquare::kConstant : key.ids()[0]);
                      square.replacement_coefficients.push_back(c);
                    }
                  }
                  std::vector<uint32_t>& ids = deferred_ids[i];
                  LinearSquare::Scan scan;
                  if (square.Inspect(scan)) {
                    d.finite = scan.finite;
                    for (std::size_t t = 0; t < square.ids.size(); ++t) {
                      if (scan.present[t]) ids.push_back(square.ids[t]);
                    }
                    for (std::size_t q = 0; q < square.replacement_ids.size(); ++q) {
                      if (scan.replacement_present[q]) ids.push_back(square.replacement_ids[q]);
                    }
                    continue;
                  }
                  d.general = true;
                  const Poly penalty = EncodedPenalty(*d.source, d.plan, d.encoding ? &*d.encoding : nullptr);
                  for (const auto& [key, c] : penalty.terms()) {
                    d.finite = d.finite && std::isfinite(c);
                    ids.insert(ids.end(), key.ids().begin(), key.ids().end());
                  }
                }
              });
  for (const std::vector<uint32_t>& ids : deferred_ids) {
    for (uint32_t id : ids) renumbering.Mark(id);
  }
  // The ids of the penalties the encoding dropped, to be made again from their records.
  for (uint32_t id = 0; id < replay_marks.size(); ++id) {
    if (replay_marks[id] != 0) renumbering.Mark(id);
  }
  const std::vector<uint32_t> kept = renumbering.Number();

  auto target = std::make_shared<VariableAllocator>();
  target->array_counts = allocator->array_counts;
  target->prefixes = allocator->prefixes;
  target->counters = allocator->counters;
  // Where every kept id keeps its number, the records are the input table's first ones: shared, not copied.
  const bool ids_stay = kept.empty() || kept.back() == kept.size() - 1;
  auto copy_records = [&] {
    if (ids_stay) {
      target->variables = VariableTable(allocator->variables, kept.size());
      return;
    }
    target->variables.reserve(kept.size());
    for (uint32_t id : kept) {
      VariableRecord& copy = target->variables.emplace_back(allocator->variables[id]);
      copy.id = target->size() - 1;
    }
  };

  // The final mapping: replacements of input variables renumbered (a term holding a variable
  // without a copy drops out), and every used input variable that no step replaced by its copy.
  VariableMap final_map(target);
  auto build_map = [&] {
    // Ascending by id: the replaced variables in order, merged with the carried ones (`kept` increases).
    std::vector<std::pair<uint32_t, const Poly*>> replaced;
    replaced.reserve(substitution.size());
    for (const auto& [id, replacement] : substitution) {
      if (id < input_count) replaced.emplace_back(id, &replacement);
    }
    std::sort(replaced.begin(), replaced.end());
    const auto carried =
        static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), input_count) - kept.begin());
    final_map.reserve(replaced.size() + carried);
    auto add_replaced = [&](uint32_t id, const Poly& replacement) {
      // Distinct keys stay distinct (the renumbering is one-to-one and keeps their order).
      TermVector terms;
      terms.reserve(replacement.size());
      for (const auto& [key, c] : replacement.terms()) {
        Symbols new_key;
        auto& ids = new_key.mutable_ids();
        bool dropped = false;
        for (uint32_t old_id : key.ids()) {
          const uint32_t new_id = renumbering[old_id];
          if (new_id == kUnmapped) {
            dropped = true;
            break;
          }
          ids.push_back(new_id);
        }
        if (dropped || IsWithinTolerance(c)) continue;
        terms.emplace_back(std::move(new_key), c);
      }
      final_map.Add(id, Poly(target, Poly::TermMap::FromDistinct(std::move(terms))));
    };
    // A variable both replaced and kept is mapped to its replacement.
    std::size_t r = 0;
    for (std::size_t k = 0; k < carried; ++k) {
      const uint32_t id = kept[k];
      for (; r < replaced.size() && replaced[r].first <= id; ++r) add_replaced(replaced[r].first, *replaced[r].second);
      if (r > 0 && replaced[r - 1].first == id) continue;
      final_map.AddCarried(id, renumbering[id]);
    }
    for (; r < replaced.size(); ++r) add_replaced(replaced[r].first, *replaced[r].second);
  };

  // The records' copies and the mapping need only the numbers: a pool worker copies the records while
  // this thread builds the mapping (first in line), whose replacements' blocks are then freed from this
  // thread's own heap.
  ParallelFor(2, 1, ParallelHelpers(2, ids_stay ? 0 : kRecordOperations * kept.size()),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) k == 0 ? build_map() : copy_records();
              });

  // Every kept id keeps its number where `kept` increases: keys stay as they are, and a borrowed
  // polynomial too large to copy cheaply is turned here to read its terms from a shared block, so that the
  // model's copy of it (made on the pool) shares them (either side copies them before it changes them);
  // turning it changes the input's storage, so it stays on this thread. Where the ids change, a borrowed
  // polynomial is renumbered as the model takes it. No borrowed polynomial, and no zero one, takes a
  // holder here.
  auto renumber = [&](PolyRef& ref) {
    if (const Poly* borrowed = ref.borrowed()) {
      if (ids_stay) Poly::TermMap::Share(borrowed->terms());
    } else if (Deref(ref).size() == 0) {
      ref.emplace(Poly());
    } else if (ids_stay) {
      ref.held().set_allocator(target);
    } else {
      ref.emplace(RenumberPoly(std::move(ref.held()), renumbering, target));
    }
  };
  if (matrix) {
    // An empty block has no first variable to look up: place it at 0.
    const uint32_t offset = matrix->size() == 0 ? 0 : renumbering[matrix->first_id()];
    Matrix embedded = EmbedMatrix(*matrix, 0, target->size(), offset, target);
    objective.emplace<1>(std::move(embedded));
  } else {
    renumber(std::get<0>(objective));
  }
  // The entries one by one, on the pool when they are many (a large one uses the pool itself).
  // Sharing terms costs nothing and changes the input's storage, so it stays on this thread.
  const std::size_t helpers =
      ids_stay ? 0 : ParallelHelpers(polys.size(), model_size / std::max<std::size_t>(polys.size(), 1));
  // Where the ids stay, a borrowed polynomial too small to share is left unread (its size is known).
  auto unread = [&](std::size_t k) {
    return ids_stay && polys[k].borrowed() && small[first_ref + k];
  };
  ParallelFor(polys.size(), 1, helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Where the ids change, a borrowed polynomial is not read here.
      if (ids_stay && k + kAheadPolys < end && polys[k + kAheadPolys].borrowed() && !unread(k + kAheadPolys)) {
        PrefetchPoly(polys[k + kAheadPolys].borrowed());
      }
      if (!unread(k)) renumber(polys[k]);
    }
  });
  // Each deferred penalty's record, over the new ids (an id no term keeps is never written).
  for (std::size_t i = 0; i < deferred_at.size(); ++i) {
    DeferredPenalty& d = *deferred[deferred_at[i]];
    std::optional<LinearSquare> square;
    if (!d.general) {
      square = encoded[i].Renamed([&](uint32_t id) {
        const uint32_t new_id = renumbering[id];
        return new_id == kUnmapped ? kUnmapped - 1 : new_id;
      });
    }
    const std::size_t estimate = encoded[i].EstimatedTerms();
    d.recipe = std::make_shared<ConvertedPenalty>(*d.source, d.plan, d.encoding,
                                                  ids_stay ? nullptr : shared_renumbering, target, std::move(square),
                                                  estimate);
  }

  substitution = SubstitutionMap();
  mapping = std::move(final_map);
  if (!ids_stay) this->renumbering = shared_renumbering;
  // `kept` increases: the ids before its first gap keep their numbers.
  uint32_t same = 0;
  while (same < kept.size() && kept[same] == same) ++same;
  ids_kept_below = same;
  this->target = std::move(target);
}

namespace {

// Whether `borrowed` is the left side of `input` (null: none) and reads the same variables on the target
// table: its ids keep their numbers.
bool ReadsInputLeft(const ConversionState& state, const Poly& borrowed, const Constraint* input) {
  if (!input || &borrowed != &input->conditional().left) return false;
  if (!state.renumbering) return true;
  for (const Term& term : borrowed.terms()) {
    for (uint32_t id : term.first.ids()) {
      if (id >= state.ids_kept_below) return false;
    }
  }
  return true;
}

// Takes a polynomial held (its holder freed), copies a borrowed one (which stays), onto the target table
// where the conversion made one: a borrowed polynomial left there is renumbered as it is copied, where
// the ids changed. A borrowed left side of `input` (null: none) whose ids keep their numbers is read
// where it lies, the input's conditional held: a row the conversion left as it is costs no copy of its terms.
Poly TakePoly(const ConversionState& state, PolyRef& ref, const Constraint* input = nullptr) {
  // Each hold taken on a table and let go again is a locked write to the one line that the pool's threads,
  // making rows side by side, would take turns at: a polynomial takes its hold on the target once.
  if (const Poly* borrowed = ref.borrowed()) {
    const Poly::AllocatorPtr& table = state.target ? state.target : borrowed->allocator();
    // Shared terms are shared again (Viewing shares them).
    if (ReadsInputLeft(state, *borrowed, input)) {
      return Poly(table, Poly::TermMap::Viewing(borrowed->terms(), input->shared_conditional()));
    }
    if (state.renumbering) return RenumberPoly(*borrowed, *state.renumbering, state.target);
    // Terms turned shared are shared again, without the input's index; any others are copied.
    if (borrowed->terms().shared()) return Poly(state.target, Poly::TermMap::Sharing(borrowed->terms()));
    return Poly(table, borrowed->terms());
  }
  Poly taken = ref.Take();
  if (state.target && taken.allocator() != state.target) taken.set_allocator(state.target);
  return taken;
}

// The record of a penalty the last encoding step dropped (null for any other): it builds the penalty
// again alike, from the input constraint's plan, the steps that rewrote it and the renumbering.
std::shared_ptr<const PenaltySource> ReplayOf(const ConversionState& state, std::size_t k,
                                              const std::shared_ptr<Constraint>* input,
                                              const std::shared_ptr<const std::vector<EncodingStep>>& steps) {
  if (k >= state.replay_terms.size() || state.replay_terms[k] == 0) return nullptr;
  const uint8_t mask = state.encoded_by[2 * k + 1];
  bool whole = input && steps && state.target;
  for (std::size_t s = 0; whole && s < steps->size(); ++s) whole = (mask >> s & 1u) == 0 || (*steps)[s].map;
  // Dropped without all it is made from, the penalty would be lost.
  if (!whole) throw std::logic_error("a penalty the encoding dropped has no record to be made from");
  return std::make_shared<ReplayedPenalty>(*input, *state.built_plans[k], steps, mask, state.renumbering, state.target,
                                           state.replay_terms[k]);
}

// How a row of the intermediate model was made, for the caller's pass in constraint order.
enum RowMark : uint8_t {
  kRefused = 1,     // it would have warned on the pool: made again in order
  kInfeasible = 2,  // its new range shows it cannot hold: warned in order
};

// Makes constraint k of the intermediate model into `out` (left empty where nothing is left to constrain),
// and what it knows of the row's coefficients into `known`; its infeasibility warning is left to the caller.
// A row left as it was (the input's left side, its plan) may be only carried: `out` keeps what it is made from.
void RebuildConstraint(ConversionState& state, const Constraint& source, const std::shared_ptr<Constraint>* input,
                       std::size_t k, ConstraintPredicate predicate,
                       const std::shared_ptr<const std::vector<EncodingStep>>& steps, const RangeDomains& domains,
                       ConstraintBlocks& blocks, CarriedRow& out, char& known, uint8_t& mark) {
  PolyRef& left_ref = state.polys[2 * k];
  if (Deref(left_ref).IsConstant()) return;  // nothing left to constrain
  const bool borrowed = left_ref.borrowed();
  // A row left as it was, planned, is carried where the solver keeps no constraint (then nothing but the
  // sum of the penalties reads the rows; a solver that keeps some is given every row): read where the input
  // holds it, with no polynomial made for it (each hold on the target table, taken and let go, is a locked
  // write to the one line that the pool's threads would take turns at).
  if (predicate == &AcceptNoConstraint && state.IsPlanned(k) && !state.DeferredAt(2 * k + 1) && borrowed &&
      state.target && ReadsInputLeft(state, *left_ref.borrowed(), input ? input->get() : nullptr) &&
      (*input)->HasPenaltyPlan()) {
    const Conditional& condition = (*input)->conditional();
    if (IsRangeInfeasible(condition, EstimatePolyRange(condition.left, domains))) mark |= kInfeasible;
    known = KnownLeftFinite(condition.left) | kPenaltyFinite;
    // The conversion planned it in list order, and its constraint keeps that plan.
    out = CarriedRow{*input, source.weight(), source.label(), true};
    return;
  }
  // The one step that may warn comes before anything held is taken, so that a row refused on the pool is
  // made again whole; a borrowed side is copied first (it stays), so that the range reads the target's ids.
  Poly left = borrowed ? TakePoly(state, left_ref, input ? input->get() : nullptr) : Poly();
  const LhsRange range = EstimatePolyRange(borrowed ? left : Deref(left_ref), domains);
  if (!borrowed) left = TakePoly(state, left_ref);
  const Conditional& source_condition = source.conditional();
  Conditional condition(std::move(left), source_condition.op, {source_condition.lower, source_condition.right});
  if (IsRangeInfeasible(condition, range)) mark |= kInfeasible;
  known = KnownLeftFinite(condition.left);
  // A solver that keeps no constraint asks nothing of it.
  bool kept = false;
  if (predicate != &AcceptNoConstraint) {
    Conditional probe_condition(condition.left, condition.op, {condition.lower, condition.right});
    const Constraint probe(std::move(probe_condition), range, std::make_shared<const Poly>(), source.label());
    kept = predicate(probe);
  }
  const DeferredPenalty* deferred = state.DeferredAt(2 * k + 1);
  if (deferred && !kept) {
    // The penalty is built from its record when asked for.
    out.input = blocks.Make(std::move(condition), nullptr, deferred->recipe, source.label());
    known |= deferred->finite ? kPenaltyFinite : kPenaltyBad;
  } else if (!kept && state.IsPlanned(k)) {
    // Its own plan over the same left side makes the penalty the conversion would have made (finite).
    known |= kPenaltyFinite;
    out.input = blocks.MakePlanned(std::move(condition), *state.built_plans[k], source.label());
  } else if (std::shared_ptr<const PenaltySource> replay = kept ? nullptr : ReplayOf(state, k, input, steps)) {
    out.input = blocks.Make(std::move(condition), nullptr, std::move(replay), source.label());
    known |= kPenaltyFinite;
  } else {
    std::shared_ptr<const Poly> penalty = blocks.Hold(kept ? Poly() : TakePoly(state, state.polys[2 * k + 1]));
    out.input = blocks.Make(std::move(condition), std::move(penalty), nullptr, source.label());
  }
  out.input->set_weight(source.weight());
}

// Operations a rebuilt constraint costs besides its terms, for the pool's share.
constexpr std::size_t kRebuildOperations = 256;

}  // namespace

std::pair<Model, IntermediateMapping::Map> BuildIntermediateModel(ConversionState& state,
                                                                  const ConstraintList& input_constraints,
                                                                  ConstraintPredicate predicate) {
  Objective objective;
  if (state.objective.index() == 1) {
    objective = std::make_shared<Matrix>(std::move(std::get<1>(state.objective)));
  } else {
    objective = std::make_shared<Poly>(TakePoly(state, std::get<0>(state.objective)));
  }
  Model model(std::move(objective));
  // From here only the check at the end reads the scan, and only its entries of polynomials long enough to
  // be looked up: the rest goes before the rows are made.
  std::vector<uint32_t>().swap(state.scan.used);
  std::vector<uint8_t>().swap(state.scan.types);
  std::erase_if(state.scan.entries, [](const TermScan::Entry& entry) { return entry.size < kLookUpMinTerms; });
  state.scan.entries.shrink_to_fit();
  const std::size_t m = input_constraints.size();
  const std::size_t n = m + state.added_constraints.size();
  const auto steps = state.encoding_steps.empty()
                         ? nullptr
                         : std::make_shared<const std::vector<EncodingStep>>(state.encoding_steps);
  // The rows are made side by side with their warnings held back, then warned in order (a row that would
  // warn as it is made is made again there): the warnings, and the first error, come as one by one. Past
  // an error nothing more is made.
  std::vector<CarriedRow> rows(n);
  std::vector<char> known(n, 0);
  std::vector<uint8_t> marks(n, 0);
  std::atomic<std::size_t> first_error{n};
  std::exception_ptr error;
  std::mutex error_mutex;
  // The rows' ranges read their variables' domains from a table made once where the rows are many: the
  // records, large and spread, would miss the cache at every id.
  RangeDomains domains;
  if (state.target && n >= state.target->size() / 4) domains.Update(*state.target);
  auto rebuild = [&](std::size_t k, ConstraintBlocks& blocks) {
    const std::shared_ptr<Constraint>* input = k < m ? &input_constraints[k] : nullptr;
    const Constraint& source = input ? **input : state.added_constraints[k - m];
    RebuildConstraint(state, source, input, k, predicate, steps, domains, blocks, rows[k], known[k], marks[k]);
  };
  auto rebuild_some = [&](ConstraintBlocks& blocks, std::size_t begin, std::size_t end) {
    const DeferredInfeasibilityWarnings held_back;
    for (std::size_t k = begin; k < end && k < first_error.load(std::memory_order_relaxed); ++k) {
      try {
        const SideEffectFreeScope quiet;
        rebuild(k, blocks);
      } catch (const SideEffectRefused&) {
        marks[k] = kRefused;
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (k < first_error.load(std::memory_order_relaxed)) {
          error = std::current_exception();
          first_error.store(k, std::memory_order_relaxed);
        }
      }
    }
  };
  // The rows' terms only decide whether a few rows pay for the pool (many rows do, whatever their size):
  // read where that is open, since each row's read is a miss.
  std::size_t terms = 0;
  if (ParallelHelpers(n, kRebuildOperations) == 0) {
    for (std::size_t k = 0; k < n; ++k) terms += Deref(state.polys[2 * k]).size();
  }
  const std::size_t helpers = ParallelHelpers(n, kRebuildOperations + terms / std::max<std::size_t>(n, 1));
  ConstraintBlocks blocks;
  if (helpers == 0) {
    rebuild_some(blocks, 0, n);
  } else {
    ConstraintBlocks::MakeInPieces(n, helpers, rebuild_some);
  }
  // In order: the warnings, the rows refused on the pool, the first error; then the rows left empty go.
  std::size_t kept_rows = 0;
  bool carried_rows = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == first_error.load(std::memory_order_relaxed)) std::rethrow_exception(error);
    if (marks[k] & kRefused) {
      const DeferredInfeasibilityWarnings held_back;
      marks[k] = 0;
      known[k] = 0;
      rebuild(k, blocks);
    }
    if (!rows[k].input) continue;
    // A carried row's condition is its input's: the same terms over the same ids, op and numbers.
    const Conditional& condition = rows[k].input->conditional();
    if (marks[k] & kInfeasible) WarnOnConstruction(condition, EstimatePolyRange(condition.left, domains));
    carried_rows |= rows[k].carried;
    rows[kept_rows] = std::move(rows[k]);
    known[kept_rows++] = known[k];
  }
  rows.resize(kept_rows);
  known.resize(kept_rows);
  if (carried_rows) {
    model.constraints = ModelConstraints(std::make_shared<const CarriedRows>(std::move(rows), state.target));
  } else {
    ConstraintList list(kept_rows);
    for (std::size_t k = 0; k < kept_rows; ++k) list[k] = std::move(rows[k].input);
    model.constraints = std::move(list);
  }
  CheckModelFinite(model, &state.scan, known);
  return {std::move(model), std::move(state.mapping)};
}

}  // namespace libzor

// The working record of one model conversion and the helpers every
// conversion step shares: borrowed-or-owned polynomials, degrees by variable
// type, monomial normalisation and the composition of substitutions.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_map.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "constraint/linear_square.hpp"
#include "core/poly.hpp"
#include "model/intermediate_mapping.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

/// A polynomial held or borrowed from the input model (never written through), in one word: a
/// conversion keeps two for every row, and most rows borrow both or hold nothing.
class PolyRef {
 public:
  /// Holds the zero polynomial (nothing allocated).
  PolyRef() noexcept = default;
  /// Borrows `poly`.
  PolyRef(const Poly* poly) noexcept : bits_(reinterpret_cast<uintptr_t>(poly)) {}
  /// Holds `poly`.
  explicit PolyRef(Poly&& poly) { emplace(std::move(poly)); }
  PolyRef(PolyRef&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  PolyRef& operator=(PolyRef&& other) noexcept {
    if (this != &other) {
      Release();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  PolyRef(const PolyRef&) = delete;
  PolyRef& operator=(const PolyRef&) = delete;
  ~PolyRef() { Release(); }

  /// The polynomial held or borrowed.
  const Poly& get() const {
    if (bits_ == 0) return Zero();
    return *reinterpret_cast<const Poly*>(bits_ & ~kHeld);
  }
  /// The borrowed polynomial, or null where one is held.
  const Poly* borrowed() const { return bits_ & kHeld ? nullptr : reinterpret_cast<const Poly*>(bits_); }
  /// The held polynomial to change or take; only where none is borrowed.
  Poly& held() {
    if (bits_ == 0) bits_ = reinterpret_cast<uintptr_t>(new Poly()) | kHeld;
    return *reinterpret_cast<Poly*>(bits_ & ~kHeld);
  }
  /// Moves the held polynomial out and frees its holder (the zero polynomial where none is held); only
  /// where none is borrowed.
  Poly Take() {
    Poly taken;
    if (bits_ & kHeld) taken = std::move(*reinterpret_cast<Poly*>(bits_ & ~kHeld));
    Release();
    return taken;
  }
  /// Frees the held polynomial's terms and keeps its holder for the next one; nothing where one is borrowed.
  void Clear() {
    if (bits_ & kHeld) *reinterpret_cast<Poly*>(bits_ & ~kHeld) = Poly();
  }
  /// Holds `poly` from now on; the zero polynomial without an allocator takes no room.
  void emplace(Poly&& poly) {
    if (poly.size() == 0 && !poly.allocator()) {
      Release();
    } else if (bits_ & kHeld) {
      *reinterpret_cast<Poly*>(bits_ & ~kHeld) = std::move(poly);
    } else {
      bits_ = reinterpret_cast<uintptr_t>(new Poly(std::move(poly))) | kHeld;
    }
  }

 private:
  static constexpr uintptr_t kHeld = 1;  // a Poly is aligned, so its address leaves the bit free
  static const Poly& Zero() {
    static const Poly zero;
    return zero;
  }
  void Release() noexcept {
    if (bits_ & kHeld) delete reinterpret_cast<Poly*>(bits_ & ~kHeld);
    bits_ = 0;
  }

  uintptr_t bits_ = 0;  // null: the zero polynomial held; kHeld set: a Poly of its own; else borrowed
};

/// Moves the ids of kind `kind` behind the others (a two-ended partition, order within each
/// side not kept) and returns how many ids of other kinds lead.
template <typename TypeOf>
std::size_t PartitionKindLast(Symbols::Ids& ids, TypeOf type_of, VariableType kind) {
  std::size_t lo = 0, hi = ids.size();
  for (;;) {
    while (lo < hi && type_of(ids[lo]) != kind) ++lo;
    while (lo < hi && type_of(ids[hi - 1]) == kind) --hi;
    if (lo >= hi) return lo;
    std::swap(ids[lo], ids[hi - 1]);
    ++lo;
    --hi;
  }
}

/// The polynomial a PolyRef holds or borrows.
inline const Poly& Deref(const PolyRef& ref) { return ref.get(); }

/// Polynomials a pass over many of them asks for this many places ahead of the one it reads.
inline constexpr std::size_t kAheadPolys = 8;

/// Asks for the polynomial object early, both its ends (it may straddle two cache lines).
inline void PrefetchPoly(const Poly* poly) {
  __builtin_prefetch(poly);
  __builtin_prefetch(reinterpret_cast<const char*>(poly) + sizeof(Poly) - 1);
}

/// Highest total degree (capped at 5) of a term holding each VariableType; 0 when absent.
using TypeDegrees = std::array<int8_t, 4>;

/// Replacement of variables: id -> the polynomial standing for it. Its entries never move (a rewrite
/// holds replacements while it encodes more); Boost's map finds one without the standard's division.
using SubstitutionMap = boost::unordered_map<uint32_t, Poly>;

/// A step map's replacements laid out by id, for rewrites that only read the map: all their terms in one
/// array, so that a look-up reads two arrays a cache holds, where the map's reads a bucket, a node and the
/// replacement's own terms, each a miss on a map of many variables.
class ReplacementIndex {
 public:
  explicit ReplacementIndex(const SubstitutionMap& map);
  /// The terms of `id`'s replacement, or nullopt where the map has none.
  std::optional<std::span<const Term>> Find(uint32_t id) const {
    if (id < first_ || id - first_ >= ranges_.size()) return std::nullopt;
    const auto [at, count] = ranges_[id - first_];
    if (at == kNone) return std::nullopt;
    return std::span<const Term>(terms_.data() + at, count);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t first_ = 0;                                 // the lowest id replaced
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // per id from first_ on: first term, count
  TermVector terms_;
};

/// The objective being converted: a polynomial or a quadratic form.
using ObjectiveRef = std::variant<PolyRef, Matrix>;

/// Index of a VariableType in TypeDegrees.
inline constexpr std::size_t kBinary = 0, kIsing = 1, kInteger = 2, kReal = 3;

/// What the planning pass learned about the input's term vectors besides their degrees, so that
/// later steps skip their own passes over terms that are still the same vector.
struct TermScan {
  struct Entry {
    const Term* data;
    std::size_t size;
    bool finite;  ///< no NaN or infinity among the coefficients
    bool marked;  ///< every id is marked in `used`
  };
  /// Table the marks refer to; null when nothing is marked (its table is large beside the model).
  const VariableAllocator* allocator = nullptr;
  /// Per id of `allocator`: 0 once a marked vector holds it, else 1.
  std::vector<uint32_t> used;
  /// Per id of `allocator`: its type's index in TypeDegrees, a table small enough to stay in cache.
  std::vector<uint8_t> types;
  std::vector<Entry> entries;  ///< by `data` once planning ends

  /// The entry of `poly`'s very term vector, or null (always for a single term, which has no vector of its own).
  /// Searched from `hint` outwards, and the hint left there: polynomials looked up in about the order their
  /// vectors were made cost a step or two each instead of a search of the whole list.
  const Entry* Find(const Poly& poly, std::size_t& hint) const;
  /// Orders `entries` by `data` with one entry per vector, as Find needs.
  void Settle();
};

/// Degrees by type of a polynomial.
TypeDegrees ComputeTypeDegrees(const Poly& poly);
/// Degrees by type of each polynomial (null: left as it is), on the pool when they are large; with
/// `scan`, the same pass records in it whether the coefficients are finite and marks the ids.
void ComputeTypeDegrees(std::span<const Poly* const> polys, std::span<TypeDegrees> degrees, TermScan* scan = nullptr);

/// The terms of some polynomials cut into pieces for the pool: a large polynomial in several pieces,
/// a run of small ones together in one, so that many small polynomials cost no piece each.
class TermPieces {
 public:
  /// Polynomials `poly` .. `poly + polys - 1`; of one alone (polys == 1), only terms `first` .. `last` - 1.
  struct Piece {
    std::size_t poly, polys, first, last;
  };
  /// Null polynomials have no terms; the span must outlive the pieces.
  explicit TermPieces(std::span<const Poly* const> polys);
  std::size_t size() const { return pieces_.size(); }
  const Piece& operator[](std::size_t k) const { return pieces_[k]; }
  /// Terms of polynomial `p` (0 for a null one), as read when the pieces were cut.
  std::size_t size_of(std::size_t p) const { return sizes_[p]; }
  /// body(piece) over the pieces from `start` on, on the pool when they are many.
  void Run(std::size_t start, const std::function<void(const Piece&)>& body) const;
  /// Calls body(poly, first, last) for each polynomial of the piece that has terms in it.
  template <typename Body>
  void ForEach(const Piece& piece, Body&& body) const {
    if (piece.polys == 1) {
      if (piece.last > piece.first) body(piece.poly, piece.first, piece.last);
      return;
    }
    for (std::size_t p = piece.poly; p < piece.poly + piece.polys; ++p) {
      if (sizes_[p] != 0) body(p, std::size_t{0}, sizes_[p]);
    }
  }

 private:
  std::span<const Poly* const> polys_;
  std::vector<std::size_t> sizes_;
  std::vector<Piece> pieces_;
  std::size_t terms_ = 0;
};

/// The pass of ComputeTypeDegrees in pieces that other work may take its share of on the way: pieces
/// left are run by Finish, on the pool.
class PieceScan {
 public:
  PieceScan(std::span<const Poly* const> polys, TermScan* scan);
  /// Claims and runs up to `count` pieces; safe from several threads at once, not during Finish.
  void RunSome(std::size_t count);
  std::size_t pieces() const { return pieces_.size(); }
  /// Runs the pieces left, then gives the degrees (null polynomials: left as they are).
  void Finish(std::span<TypeDegrees> degrees);
  /// After Finish, with a scan: the entry of polynomial `p`, which has terms.
  TermScan::Entry EntryOf(std::size_t p) const;
  /// Terms of polynomial `p` (0 for a null one).
  std::size_t size_of(std::size_t p) const { return pieces_.size_of(p); }

 private:
  void Run(const TermPieces::Piece& piece);

  std::span<const Poly* const> polys_;
  TermScan* scan_;
  TermPieces pieces_;
  std::atomic<std::size_t> next_{0};
  std::mutex merge_;
  std::vector<TypeDegrees> degrees_;
  std::unique_ptr<std::atomic<uint8_t>[]> found_;
  std::vector<const Term*> data_;  // with a scan: each polynomial's terms, kept by the piece that reads its first
};

/// Degrees by type of one polynomial in one pass that also marks its ids in `scan` (safe from several
/// threads at once; on the pool when it is large, inline on a worker); its entry for the caller to add.
TermScan::Entry ScanPoly(const Poly& poly, TypeDegrees& degrees, TermScan& scan);

/// Calls body(poly, first, last) over the terms of every polynomial in pieces, on the pool when
/// they are many; pieces of one polynomial may run at once.
void ForEachTermPiece(std::span<const Poly* const> polys,
                      const std::function<void(std::size_t poly, std::size_t first, std::size_t last)>& body);

/// A copy of the terms, made on the pool when they are many; the copy builds no index.
TermVector CopyTerms(const Poly& poly);
/// Degrees by type of a matrix: 2 for every type present in its block.
TypeDegrees ComputeTypeDegrees(const Matrix& matrix);

/// The largest number of terms one term may expand into by a substitution.
inline constexpr uint64_t kMaxTermExpansion = uint64_t{1} << 20;

/// Drops the term index and spare room of a polynomial a step has finished building: the steps
/// after it only read its terms in order.
void ReleaseIndex(Poly& poly);

/// `poly` with the variables that are keys of `map` replaced, on `target`; ids without an entry are
/// kept when `poly` lives on `target` and make their term vanish otherwise.
Poly ApplySubstitution(const Poly& poly, const SubstitutionMap& map, const Poly::AllocatorPtr& target);

/// The accumulated substitution followed by one step's map, restricted to ids below `bound`.
SubstitutionMap ComposeSubstitution(const SubstitutionMap& accumulated, SubstitutionMap&& step,
                                    const Poly::AllocatorPtr& target, std::optional<uint32_t> bound);

/// A variable an encoding step replaced, and its replacement.
struct VariableEncoding {
  VariableType type;
  uint32_t variable;
  Poly replacement;
};

/// A penalty the conversion makes only to add it to its result: it is not held while the steps run,
/// which learn what they need of it from its square.
struct DeferredPenalty {
  const Constraint* source;  ///< the input constraint (the model keeps it for the call)
  PenaltyPlan plan;          ///< its plan, made in list order
  LinearSquare square;       ///< the penalty as a square, on the input's ids
  std::optional<VariableEncoding> encoding;  ///< the slack's encoding, once the step made it
  bool general = false;      ///< the square's walk refused: the general path makes it
  bool finite = true;        ///< its encoded form has finite coefficients
  std::shared_ptr<const PenaltySource> recipe;  ///< made once the ids are final
};

/// An encoding step's map, kept where a penalty it rewrote is to be built again the same way.
struct EncodingStep {
  VariableType type = VariableType::Binary;
  std::shared_ptr<const SubstitutionMap> map;  ///< null where no such penalty was rewritten
  std::shared_ptr<const ReplacementIndex> index;  ///< the map's, for the rewrites made again
  bool renames_others = false;                 ///< the map also renames variables of other kinds
};

class IdRenumbering;

/// The working record of one conversion, rewritten by every step.
struct ConversionState {
  ObjectiveRef objective;                          ///< the objective being converted
  /// The input model's table (Model::FindAllocator), where planning has found it already.
  std::optional<std::shared_ptr<VariableAllocator>> input_allocator;
  std::vector<PolyRef> polys;                      ///< per constraint: left side (2k), unweighted penalty (2k+1)
  SubstitutionMap substitution;                    ///< input variable -> its replacement so far
  VariableMap mapping;                             ///< the final mapping, once the variables are compact
  std::vector<Constraint> added_constraints;       ///< constraints a step created
  TypeDegrees objective_degrees{};                 ///< degrees of `objective`
  std::vector<TypeDegrees> poly_degrees;           ///< degrees of each entry of `polys`
  std::vector<std::optional<bool>> native;         ///< per input constraint: kept (is-equality) or penalty/dropped
  std::vector<double> weights;                     ///< per input constraint: its weight
  bool encode_integers = false;                    ///< plan: encode Integer variables
  bool encode_reals = false;                       ///< plan: encode Real variables
  bool quadratize = false;                         ///< plan: reduce degrees
  bool binary_to_ising = false;                    ///< plan: Binary -> Ising at the end
  bool ising_to_binary = false;                    ///< plan: Ising -> Binary at the end
  /// Ising variable -> its Binary variable, one for the whole conversion, so a variable
  /// rewritten by an early step and met again by a later one is never split in two.
  boost::unordered_flat_map<uint32_t, uint32_t> ising_renaming;
  /// The input's term vectors as planning found them.
  TermScan scan;
  /// Per input constraint: its penalty when deferred (its entry of `polys` then left empty); a pointer,
  /// so that the many constraints that defer nothing cost a word each.
  std::vector<std::unique_ptr<DeferredPenalty>> deferred;
  /// Per input constraint: the plan of the penalty the conversion built from it, if it built one.
  std::vector<PlanSlot> built_plans;
  /// Per input constraint: 1 where its penalty, a product over a small linear Binary left side whose
  /// degrees the plan tells, is never built here: the intermediate model's constraint makes it from
  /// `built_plans` over its own left side when asked (the entry of `polys` stays empty).
  std::vector<char> planned;
  /// The encoding steps in order, and per entry of `polys` the bit 1 << s of each step s that rewrote it.
  std::vector<EncodingStep> encoding_steps;
  std::vector<uint8_t> encoded_by;
  /// Per input constraint: the terms of its encoded penalty where the last encoding step dropped it, to be
  /// made again from its record (0: held, or none); and per id, whether a penalty so dropped held it.
  std::vector<uint32_t> replay_terms;
  std::vector<uint8_t> replay_marks;
  /// Once the variables are compact: the renumbering into `target` (null where every id stays).
  std::shared_ptr<const IdRenumbering> renumbering;
  /// Ids below it keep their numbers, whatever `renumbering` does to the ones above.
  uint32_t ids_kept_below = 0;
  Poly::AllocatorPtr target;

  /// The deferred penalty at entry `i` of `polys`, or null.
  DeferredPenalty* DeferredAt(std::size_t i) {
    if (i % 2 == 0 || i / 2 >= deferred.size() || !deferred[i / 2]) return nullptr;
    return &*deferred[i / 2];
  }
  const DeferredPenalty* DeferredAt(std::size_t i) const { return const_cast<ConversionState*>(this)->DeferredAt(i); }
  /// Builds every deferred penalty and every one left to its plan into its entry of `polys` (for steps
  /// that need the terms); `constraints` are the input's.
  void MaterializeDeferred(std::span<const std::shared_ptr<Constraint>> constraints);
  bool IsPlanned(std::size_t k) const { return k < planned.size() && planned[k]; }

  /// Composes a step's map into `substitution`.
  void Compose(SubstitutionMap&& step, const Poly::AllocatorPtr& allocator);

  /// Integer variables by Binary ones.
  void EncodeIntegers(const Poly::AllocatorPtr& allocator, IntegerEncodingMethod method);
  /// Real variables by Binary ones.
  void EncodeReals(const Poly::AllocatorPtr& allocator, RealEncodingMethod method);
  /// Whether penalties the conversion built and only its encoding steps rewrite are made again from their
  /// records instead of held: no step after the encodings reads them.
  bool ReplaysEncodedPenalties() const {
    return !built_plans.empty() && !quadratize && !binary_to_ising && !ising_to_binary;
  }
  /// Appends the step to `encoding_steps`, its map kept where a penalty built here was rewritten by it.
  void KeepEncodingStep(VariableType type, const SubstitutionMap& step, const Poly::AllocatorPtr& allocator);
  /// Ising -> Binary in the objective and the entries that mix both kinds.
  void SubstituteIsingInMixed(const Poly::AllocatorPtr& allocator);
  /// Ising -> Binary everywhere.
  void SubstituteIsingToBinary(const Poly::AllocatorPtr& allocator);
  /// Binary -> Ising everywhere.
  void SubstituteBinaryToIsing(const Poly::AllocatorPtr& allocator);
  /// Stores the constraints and appends their left sides and penalties (borrowed) to `polys`.
  void AppendConstraints(std::vector<Constraint>&& constraints);

  /// About how many bytes the record's own containers hold (not the polynomials they borrow or hold).
  std::size_t WorkingBytes() const;

  /// Moves the used variables into a new allocator and makes `substitution` the final mapping.
  void CompactVariables(const Poly::AllocatorPtr& allocator, uint32_t input_count);
};

}  // namespace libzor

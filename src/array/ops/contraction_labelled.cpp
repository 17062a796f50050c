// The labelled sum: a planned product summed over every index tuple of its labels, for any number of
// operands, any labels and any output, float64 numbers and polynomials; and the one evaluator that gives a
// plan to it or to the matrix kernel. A sum to one polynomial is taken in a fixed number of partial sums
// along the longest label, added in order, so that coefficients and term order do not depend on the
// threads; the profile of what is coming picks how each is summed (packed keys, the dense table, a list
// summed by partitions, or term maps).
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "array/ops/contraction_plan.hpp"
#include "core/allocation_error.hpp"
#include "core/dense_accumulator.hpp"
#include "core/monomial.hpp"
#include "core/packed_sum.hpp"
#include "core/term_sink.hpp"
#include "core/term_sum.hpp"
#include "module/parallel_for.hpp"
#include "module/runtime.hpp"

namespace libzor {

namespace {

// At most this many blocks per call, whatever the pool size.
constexpr std::size_t kMaxBlocks = 4;
// Below this many products a call runs its blocks on the calling thread.
constexpr uint64_t kMinPooledTuples = uint64_t{1} << 14;
// Cap of the up-front reservation of a scalar partial sum (most tuples merge into fewer terms).
constexpr uint64_t kMaxReservedTerms = uint64_t{1} << 18;
// Cap of the reservation for one block added straight into the result.
constexpr uint64_t kMaxStreamedReservation = uint64_t{1} << 22;
// Products per listed piece: enough pieces at a few hundred thousand products to keep every thread busy.
constexpr uint64_t kPieceProducts = uint64_t{1} << 12;
// Most terms the product of one index tuple's elements may hold before they are added (2 GiB).
constexpr std::size_t kMaxUnmergedTerms = std::size_t{1} << 26;

// The code of an axis that always reads index 0 (a plan's labels are coded by their index).
constexpr char kUnlabelled = 127;

// One label: its code, its running index during the evaluation and its size.
struct RunningLabel {
  char code;
  uint64_t index;
  uint64_t size;
};

// One operand of one kind after resolution: data, shape, strides and one code per axis.
template <typename E>
struct Input {
  const E* data;
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
  std::vector<char> codes;
};

// An operand whose axes are bound to running indices of one table copy; axes reading index 0 are left out.
template <typename E>
struct BoundInput {
  struct Axis {
    const uint64_t* index;
    std::ptrdiff_t stride;
  };
  const E* data;
  std::vector<Axis> axes;

  const E& Current() const {
    std::ptrdiff_t offset = 0;
    for (const Axis& axis : axes) offset += axis.stride * static_cast<std::ptrdiff_t>(*axis.index);
    return data[offset];
  }
};

template <typename E>
std::vector<BoundInput<E>> BindOperandIndices(const std::vector<Input<E>>& inputs,
                                              const std::vector<RunningLabel>& table) {
  std::vector<BoundInput<E>> bound;
  bound.reserve(inputs.size());
  for (const Input<E>& input : inputs) {
    BoundInput<E> b{input.data, {}};
    for (std::size_t k = 0; k < input.codes.size(); ++k) {
      const char code = input.codes[k];
      if (code == kUnlabelled || input.shape[k] == 1) continue;
      auto it = std::find_if(table.begin(), table.end(), [code](const RunningLabel& l) { return l.code == code; });
      b.axes.push_back({&it->index, input.strides[k]});
    }
    bound.push_back(std::move(b));
  }
  return bound;
}

// Terms of a product in insertion order, a monomial possibly repeated; `source` governs their allocator.
struct TermList {
  TermVector terms;
  const Poly* source = nullptr;
};

bool IsSingleConstant(const Poly& p) { return p.size() == 1 && p.terms().begin()->first.empty(); }

// out = t times element, by the rules of unmerged term lists; `t` may be scaled in place.
void MultiplyTermList(TermList& t, const Poly& element, TermList& out, bool& result_in_t) {
  result_in_t = true;
  if (t.terms.empty()) return;
  if (element.empty()) {
    t.terms.clear();
    return;
  }
  if (t.terms.size() == 1 && t.terms.front().first.empty()) {
    const double a = t.terms.front().second;
    result_in_t = false;
    out.terms.clear();
    out.source = &element;
    if (IsWithinTolerance(a)) return;
    out.terms.reserve(element.size());
    for (const auto& [key, c] : element.terms()) out.terms.emplace_back(key, c * a);
    return;
  }
  if (!IsSingleConstant(element)) {
    if (t.source->allocator() != element.allocator()) ThrowDifferentAllocator();
    const VariableAllocator& allocator = *t.source->allocator();
    result_in_t = false;
    out.terms.clear();
    out.source = t.source;
    const double count = double(t.terms.size()) * double(element.size());
    if (count > double(kMaxUnmergedTerms)) {
      throw AllocationError(fmt::format(
          "einsum: the product of the elements at one index would hold {:.0f} terms before they are added up, "
          "more than {}",
          count, kMaxUnmergedTerms));
    }
    out.terms.reserve(t.terms.size() * element.size());
    for (const auto& [tk, tc] : t.terms) {
      for (const auto& [uk, uc] : element.terms()) out.terms.emplace_back(MultiplySymbols(tk, uk, allocator), tc * uc);
    }
    return;
  }
  // Near-zero products stay until the list is added.
  const double c = element.terms().begin()->second;
  for (Term& term : t.terms) term.second *= c;
}

// Adopts or checks the allocator of the list's source (also for an empty list), then adds the non-zero terms.
void AdoptAllocator(Poly& target, const Poly::AllocatorPtr& allocator) {
  if (!allocator) return;
  if (!target.allocator()) {
    target.set_allocator(allocator);
  } else if (target.allocator() != allocator) {
    ThrowDifferentAllocator();
  }
}

void AdoptAllocator(Poly& target, const Poly& source) { AdoptAllocator(target, source.allocator()); }

// The emitter's calls (core/term_sink.hpp) of a sink that takes whole keys: a key given by its ids is
// made, and groups are the caller's (each sink holds one).
template <typename Derived>
struct KeyEmitter {
  void Group(uint32_t) {}
  void Emit(uint32_t a, uint32_t b, double c) {
    const uint32_t ids[2] = {a, b};
    static_cast<Derived&>(*this).Emit(Symbols(ids, a == kNoId ? 0 : b == kNoId ? 1 : 2), c);
  }
};

// Where the products of one index tuple go: a polynomial, by AddTerm.
struct PolySink : KeyEmitter<PolySink> {
  using KeyEmitter::Emit;
  Poly& target;

  template <typename K>
  void Emit(K&& key, double c) {
    target.AddTerm(std::forward<K>(key), c);
  }
};

// A polynomial that holds earlier blocks' terms before position `first`: AddTerm as long as no key among
// those comes back (the block's own partial sum added to them would then differ); `conflict` tells.
struct StreamSink : KeyEmitter<StreamSink> {
  using KeyEmitter::Emit;
  Poly& target;
  std::size_t first;
  bool conflict = false;

  template <typename K>
  void Emit(K&& key, double c) {
    if (conflict) return;
    Poly::TermMap& terms = target.mutable_terms();
    auto [it, inserted] = terms.try_emplace(std::forward<K>(key), c);
    if (inserted) return;
    if (static_cast<std::size_t>(it - terms.begin()) < first) {
      conflict = true;
      return;
    }
    const double sum = it->second + c;
    if (IsWithinTolerance(sum)) {
      terms.unordered_erase(it);
    } else {
      it.value() = sum;
    }
  }
};

// Where the products go in a dense sum: the thread's adder; `target` only adopts the allocator.
struct DenseSink {
  Poly& target;
  DenseAdder& adder;
  bool single_ids;  // every term of both operands is one variable's

  void Group(uint32_t group) { adder.Group(group); }
  void Emit(uint32_t a, uint32_t b, double c) { adder.Emit(a, b, c); }
  void Emit(const Symbols& key, double c) {
    if (key.size() == 2) {
      adder.Emit(key.ids()[0], key.ids()[1], c);
    } else {
      adder.Emit(key, c);
    }
  }
};

// Collects the terms of a run of tuples and adds them in order, after looking every one of them up
// first: the look-ups do not depend on one another, so their cache misses in a large term map overlap
// instead of stalling each addition in turn. Small maps stay in cache and take the terms directly.
template <typename Sink>
struct BatchedSink : KeyEmitter<BatchedSink<Sink>> {
  using KeyEmitter<BatchedSink<Sink>>::Emit;
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kFromTerms = std::size_t{1} << 14;

  explicit BatchedSink(Sink& sink) : inner(sink), target(sink.target) { batch.reserve(kSize); }

  template <typename K>
  void Emit(K&& key, double c) {
    if (batch.empty() && target.size() < kFromTerms) {
      inner.Emit(std::forward<K>(key), c);
      return;
    }
    batch.emplace_back(std::forward<K>(key), c);
    if (batch.size() == kSize) Flush();
  }

  void Flush() {
    const Poly::TermMap& terms = target.terms();
    std::size_t present = 0;
    for (const Term& term : batch) present += terms.count(term.first);
    __asm__ volatile("" : : "r"(present));  // computed for the cache effect only
    for (Term& term : batch) inner.Emit(std::move(term.first), term.second);
    batch.clear();
  }

  Sink& inner;
  Poly& target;
  TermVector batch;
};

template <TermEmitter Sink>
void AddTermList(Sink& sink, const TermList& t) {
  AdoptAllocator(sink.target, *t.source);
  for (const auto& [key, c] : t.terms) {
    if (!IsWithinTolerance(c)) sink.Emit(key, c);
  }
}

// Calls f on every element in row-major order while it returns true; false when one did not.
template <typename F>
bool ForEachElement(const Input<Poly>& input, F&& f) {
  const std::size_t ndim = input.shape.size();
  if (ShapeSize(input.shape) == 0) return true;
  std::vector<uint64_t> index(ndim, 0);
  std::ptrdiff_t offset = 0;
  while (true) {
    if (!f(input.data[offset])) return false;
    std::size_t k = ndim;
    while (k-- > 0) {
      offset += input.strides[k];
      if (++index[k] < input.shape[k]) break;
      offset -= input.strides[k] * static_cast<std::ptrdiff_t>(index[k]);
      index[k] = 0;
    }
    if (k == static_cast<std::size_t>(-1)) return true;
  }
}

// A product summed over every index tuple of its labels, and the block kernels over it.
class LabelledSum {
 public:
  std::vector<RunningLabel> table;
  std::vector<Input<double>> numbers;
  std::vector<Input<Poly>> polys;
  std::size_t output_count = 0;  // entries 0 .. output_count-1 are the output labels, in output order
  // With two or more polynomial operands whose elements are all single terms over one allocator: those
  // terms, contiguous per operand in row-major order (one read per element instead of a chase through
  // each polynomial's storage).
  std::vector<TermVector> flat_terms;
  std::vector<Input<Term>> flat;
  Poly::AllocatorPtr flat_allocator;
  bool flattened = false;

  // Once, whoever asks first.
  void Flatten() {
    if (flattened || polys.size() < 2) return;
    flattened = true;
    for (const Input<Poly>& input : polys) {
      TermVector terms;
      terms.reserve(static_cast<std::size_t>(ShapeSize(input.shape)));
      const bool single = ForEachElement(input, [&](const Poly& element) {
        if (element.size() != 1 || !element.allocator()) return false;
        if (!flat_allocator) flat_allocator = element.allocator();
        if (element.allocator() != flat_allocator) return false;
        terms.push_back(*element.terms().begin());
        return true;
      });
      if (!single) {
        flat_terms.clear();
        flat.clear();
        flat_allocator.reset();
        return;
      }
      std::vector<std::ptrdiff_t> strides(input.shape.size());
      std::ptrdiff_t stride = 1;
      for (std::size_t k = input.shape.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= static_cast<std::ptrdiff_t>(input.shape[k]);
      }
      flat_terms.push_back(std::move(terms));
      flat.push_back({flat_terms.back().data(), input.shape, std::move(strides), input.codes});
    }
  }

  // Sum over every index tuple whose first entry lies in [start, end).
  Poly PartialSum(uint64_t start, uint64_t end) const {
    Poly result;
    result.mutable_terms().reserve(static_cast<std::size_t>(std::min(BlockTuples(start, end), kMaxReservedTerms)));
    PolySink sink{{}, result};
    BatchedSink<PolySink> batched(sink);
    SumTuples(batched, start, end);
    batched.Flush();
    return result;
  }

  // `result` plus the partial sum of [start, end) where that equals adding the block's products to it one by
  // one, i.e. none of them has a key among the terms already there; false leaves `result` as it was.
  bool StreamBlock(Poly& result, uint64_t start, uint64_t end) const {
    const std::size_t before = result.size();
    StreamSink sink{{}, result, before};
    BatchedSink<StreamSink> batched(sink);
    SumTuples(batched, start, end);
    if (!sink.conflict) batched.Flush();
    if (!sink.conflict) return true;
    // The block's own terms form the tail (erasures inside it stay inside it).
    while (result.size() > before) result.mutable_terms().pop_back();
    return false;
  }

  // Number of index tuples whose first entry lies in [start, end), saturating.
  uint64_t BlockTuples(uint64_t start, uint64_t end) const {
    uint64_t tuples = end - start;
    for (std::size_t k = 1; k < table.size(); ++k) {
      if (table[k].size != 0 && tuples > UINT64_MAX / table[k].size) return UINT64_MAX;
      tuples *= table[k].size;
    }
    return tuples;
  }

  // Adds the products of every index tuple whose first entry lies in [start, end), in odometer order.
  template <TermEmitter Sink>
  void SumTuples(Sink& sink, uint64_t start, uint64_t end) const {
    std::vector<RunningLabel> labels = table;
    Block block(*this, labels);
    if (labels.empty()) {
      block.Step(sink);
      return;
    }
    labels[0].index = start;
    const bool runs = labels.size() > 1 && block.CanRun();
    while (labels[0].index < end) {
      if (runs) {
        // The last label's whole run at once; the odometer then carries.
        block.Run(sink, labels.back().size);
        labels.back().index = labels.back().size - 1;
      } else {
        block.Step(sink);
      }
      if constexpr (std::is_same_v<Sink, BatchedSink<StreamSink>>) {
        if (sink.inner.conflict) return;
      }
      std::size_t k = labels.size() - 1;
      while (++labels[k].index == labels[k].size && k > 0) {
        labels[k].index = 0;
        --k;
      }
    }
  }

  // Adds into every element of `out` whose first output index lies in [start, end).
  void PartialArray(PolyArray& out, uint64_t start, uint64_t end) const {
    std::vector<RunningLabel> labels = table;
    Block block(*this, labels);
    const std::size_t summed_first = output_count;
    const auto& strides = out.strides();
    for (uint64_t row = start; row < end; ++row) {
      labels[0].index = row;
      for (std::size_t k = 1; k < output_count; ++k) labels[k].index = 0;
      bool more = true;
      while (more) {
        std::ptrdiff_t offset = 0;
        for (std::size_t k = 0; k < output_count; ++k) {
          offset += strides[k] * static_cast<std::ptrdiff_t>(labels[k].index);
        }
        Poly& element = out.data()[offset];
        SumInto(element, labels, summed_first, block);
        // Advance the output indices after axis 0, last fastest.
        more = false;
        for (std::size_t k = output_count; k-- > 1;) {
          if (++labels[k].index < labels[k].size) {
            more = true;
            break;
          }
          labels[k].index = 0;
        }
      }
    }
  }

 private:
  // Bindings of both operand kinds to one table copy, with scratch lists for the products.
  struct Block {
    Block(const LabelledSum& c, const std::vector<RunningLabel>& labels)
        : numbers(BindOperandIndices(c.numbers, labels)),
          polys(BindOperandIndices(c.polys, labels)),
          flat(BindOperandIndices(c.flat, labels)),
          flat_allocator(&c.flat_allocator) {
      if (labels.empty()) return;
      // Each operand's step along the last label.
      const uint64_t* last = &labels.back().index;
      const auto step = [last](const auto& input) {
        std::ptrdiff_t s = 0;
        for (const auto& axis : input.axes) s += axis.index == last ? axis.stride : 0;
        return s;
      };
      for (const BoundInput<double>& n : numbers) number_steps.push_back(step(n));
      for (const BoundInput<Term>& f : flat) flat_steps.push_back(step(f));
    }

    // Whether Run may stand for the steps of a run: two flattened operands.
    bool CanRun() const { return flat.size() == 2; }

    // Step over `count` tuples that differ in the last label only, from its index 0: each operand's
    // element moves by its own step.
    template <TermEmitter Sink>
    void Run(Sink& sink, uint64_t count) {
      number_starts.clear();
      for (const BoundInput<double>& n : numbers) number_starts.push_back(&n.Current());
      const Term* head = &flat[0].Current();
      const Term* other = &flat[1].Current();
      elements.assign(1, other);
      const std::size_t inputs = numbers.size();
      const auto number = [&](std::ptrdiff_t at) {
        double x = 1.0;
        for (std::size_t k = 0; k < inputs; ++k) x *= number_starts[k][at * number_steps[k]];
        return x;
      };
      if constexpr (std::is_same_v<Sink, DenseSink>) {
        // One position a tuple: a tuple whose key lies outside the thread's rows is passed over before
        // its product is formed.
        const auto [first_id, end_id] = sink.adder.rows();
        for (uint64_t r = 0; r < count; ++r) {
          const auto at = static_cast<std::ptrdiff_t>(r);
          const Term& a = head[at * flat_steps[0]];
          const Term& b = other[at * flat_steps[1]];
          if (sink.single_ids && a.first.ids()[0] != b.first.ids()[0]) {
            const uint32_t low = std::min(a.first.ids()[0], b.first.ids()[0]);
            if (low < first_id || low >= end_id) {
              sink.adder.Skip(1);
              continue;
            }
          }
          elements[0] = &b;
          const uint32_t before = sink.adder.position();
          AddSingleTermProduct(sink, number(at), *flat_allocator, a);
          if (sink.adder.position() == before) sink.adder.Skip(1);
        }
        return;
      }
      for (uint64_t r = 0; r < count; ++r) {
        const auto at = static_cast<std::ptrdiff_t>(r);
        elements[0] = other + at * flat_steps[1];
        AddSingleTermProduct(sink, number(at), *flat_allocator, head[at * flat_steps[0]]);
      }
    }

    // sink += the product of the current elements.
    template <TermEmitter Sink>
    void Step(Sink& sink) {
      double x = 1.0;
      for (const BoundInput<double>& n : numbers) x *= n.Current();
      if (polys.empty()) {
        if (!IsWithinTolerance(x)) sink.Emit(Symbols(), x);
        return;
      }
      if (!flat.empty()) {
        StepFlat(sink, x);
        return;
      }
      const Poly& first = polys.front().Current();
      if (polys.size() == 1) {
        // The one list would hold the scaled terms of `first`: add them directly.
        AdoptAllocator(sink.target, first);
        if (IsWithinTolerance(x)) return;
        for (const auto& [key, c] : first.terms()) {
          const double v = c * x;
          if (!IsWithinTolerance(v)) sink.Emit(key, v);
        }
        return;
      }
      if (StepSingleTerms(sink, x, first)) return;
      TermList* t = &lists[0];
      TermList* other = &lists[1];
      t->terms.clear();
      t->source = &first;
      if (!IsWithinTolerance(x)) {
        t->terms.reserve(first.size());
        for (const auto& [key, c] : first.terms()) t->terms.emplace_back(key, c * x);
      }
      for (std::size_t k = 1; k < polys.size(); ++k) {
        bool result_in_t = true;
        MultiplyTermList(*t, polys[k].Current(), *other, result_in_t);
        if (!result_in_t) std::swap(t, other);
      }
      AddTermList(sink, *t);
    }

    // The general path's arithmetic for elements of one term each over one allocator, in its order
    // and with its near-zero rules, without its scratch lists; false leaves the case to it.
    template <TermEmitter Sink>
    bool StepSingleTerms(Sink& sink, double x, const Poly& first) {
      if (first.size() != 1) return false;
      elements.clear();
      for (std::size_t k = 1; k < polys.size(); ++k) {
        const Poly& element = polys[k].Current();
        if (element.size() != 1 || element.allocator() != first.allocator()) return false;
        elements.push_back(&*element.terms().begin());
      }
      AddSingleTermProduct(sink, x, first.allocator(), *first.terms().begin());
      return true;
    }

    // The product of one term per operand: `head` and those in `elements`.
    template <TermEmitter Sink>
    void AddSingleTermProduct(Sink& sink, double x, const Poly::AllocatorPtr& allocator, const Term& head) {
      if constexpr (std::is_same_v<Sink, DenseSink>) {
        // Two variables: the arithmetic below without the key, which the table does not need.
        if (elements.size() == 1 && head.first.size() == 1 && elements[0]->first.size() == 1) {
          const uint32_t a = head.first.ids()[0], b = elements[0]->first.ids()[0];
          if (a != b) {
            if (IsWithinTolerance(x)) return;
            double v = head.second * x;
            v *= elements[0]->second;
            if (!IsWithinTolerance(v)) sink.Emit(std::min(a, b), std::max(a, b), v);
            return;
          }
        }
      }
      AdoptAllocator(sink.target, allocator);
      if (IsWithinTolerance(x)) return;
      Symbols key = head.first;
      double v = head.second * x;
      for (const Term* term : elements) {
        if (key.empty()) {
          // A constant list takes the element's term; a near-zero constant empties it.
          if (IsWithinTolerance(v)) return;
          key = term->first;
          v = term->second * v;
        } else if (term->first.empty()) {
          v *= term->second;
        } else {
          key = MultiplySymbols(key, term->first, *allocator);
          v *= term->second;
        }
      }
      if (!IsWithinTolerance(v)) sink.Emit(std::move(key), v);
    }

    // StepSingleTerms over the flattened operands.
    template <TermEmitter Sink>
    void StepFlat(Sink& sink, double x) {
      elements.clear();
      for (std::size_t k = 1; k < flat.size(); ++k) elements.push_back(&flat[k].Current());
      if constexpr (std::is_same_v<Sink, DenseSink>) {
        // One position a tuple, as in Run.
        const uint32_t before = sink.adder.position();
        AddSingleTermProduct(sink, x, *flat_allocator, flat.front().Current());
        if (sink.adder.position() == before) sink.adder.Skip(1);
        return;
      }
      AddSingleTermProduct(sink, x, *flat_allocator, flat.front().Current());
    }

    std::vector<BoundInput<double>> numbers;
    std::vector<BoundInput<Poly>> polys;
    std::vector<BoundInput<Term>> flat;
    const Poly::AllocatorPtr* flat_allocator;
    std::array<TermList, 2> lists;
    std::vector<const Term*> elements;
    std::vector<std::ptrdiff_t> number_steps, flat_steps;
    std::vector<const double*> number_starts;
  };

  // Every tuple of the summed entries (odometer, last fastest) into one element; once without summed entries.
  static void SumInto(Poly& element, std::vector<RunningLabel>& labels, std::size_t first, Block& block) {
    for (std::size_t k = first; k < labels.size(); ++k) labels[k].index = 0;
    PolySink sink{{}, element};
    bool more = true;
    while (more) {
      block.Step(sink);
      more = false;
      for (std::size_t k = labels.size(); k-- > first;) {
        if (++labels[k].index < labels[k].size) {
          more = true;
          break;
        }
        labels[k].index = 0;
      }
    }
  }
};

// Blocks of [0, n) as the pool splits them: the first n mod b blocks one index longer.
std::vector<std::pair<uint64_t, uint64_t>> SplitRange(uint64_t n, std::size_t blocks) {
  const uint64_t b = std::min<uint64_t>(blocks, n);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (b == 0) return ranges;
  const uint64_t q = n / b;
  const uint64_t r = n % b;
  for (uint64_t i = 0; i < b; ++i) ranges.emplace_back(i * q + std::min(i, r), (i + 1) * q + std::min(i + 1, r));
  return ranges;
}

// Waits for every block, then rethrows the failure of the lowest-numbered failing block.
template <typename R>
std::vector<R> CollectBlocks(std::vector<std::future<R>>& futures) {
  for (auto& future : futures) future.wait();
  std::vector<R> results;
  results.reserve(futures.size());
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

// Products in all: the sizes of every label multiplied, saturating (0 when any size is 0).
uint64_t TupleCount(const std::vector<RunningLabel>& table) {
  std::vector<uint64_t> sizes;
  for (const RunningLabel& label : table) sizes.push_back(label.size);
  return libzor::TupleCount(sizes);
}

// Blocks run on the pool unless it has one thread, this thread is one of its workers, or the work
// is too small to pay for waking the pool (the blocks are the same either way).
std::size_t BlockCount(const std::vector<RunningLabel>& table) {
  if (ThreadPool::IsWorkerThread() || TupleCount(table) < kMinPooledTuples) return 1;
  return std::min<std::size_t>(GlobalThreadPool.get_thread_count(), kMaxBlocks);
}

template <typename E>
uint64_t ElementCount(const Input<E>& input) {
  return ShapeSize(input.shape);
}

template <typename E>
bool HasNoElements(const std::vector<Input<E>>& inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [](const Input<E>& i) { return ElementCount(i) == 0; });
}

Poly AllZeroDimensional(const LabelledSum& c) {
  double x = 1.0;
  for (const Input<double>& n : c.numbers) x *= 1.0 * n.data[0];
  Poly p;
  if (c.polys.empty()) {
    p += 1.0;
  } else {
    p = c.polys.front().data[0];
    for (std::size_t k = 1; k < c.polys.size(); ++k) p *= c.polys[k].data[0];
  }
  p *= x;
  return p;
}

// Whether every label of more than one index runs along an axis of a polynomial operand: then products
// of different tuples tend to have different keys, and blocks added straight into the result rarely
// meet a key of an earlier block.
bool EveryLabelIndexesPolys(const LabelledSum& c) {
  return std::all_of(c.table.begin(), c.table.end(), [&c](const RunningLabel& label) {
    return label.size <= 1 || std::any_of(c.polys.begin(), c.polys.end(), [&label](const Input<Poly>& input) {
             return std::find(input.codes.begin(), input.codes.end(), label.code) != input.codes.end();
           });
  });
}

// Where one piece's products go to be summed by partitions: its stretch of a shared buffer, constructed
// in place; `target` only adopts the allocator.
struct StretchSink : KeyEmitter<StretchSink> {
  using KeyEmitter::Emit;
  Poly& target;
  Term* data;
  std::size_t capacity;
  std::size_t count;

  template <typename K>
  void Emit(K&& key, double c) {
    if (count == capacity) throw std::logic_error("einsum: more products than index tuples");
    std::construct_at(data + count, std::forward<K>(key), c);
    ++count;
  }
};

// Where two operands of single-variable terms give every product: when each product's pair of ids is
// known to be its own, the listed products are the sum already. An index tuple's elements (alpha of the
// first operand, beta of the second) tell it apart when every label runs along one of them; their ids
// then tell it apart when each operand holds every id once, except where the key {p, q} also comes
// from the tuple that reads q in the first operand and p in the second. That tuple exists when the
// labels the two operands share read the same in invA(q) and invB(p): `first` and `second` hold those
// readings by id, so each product is checked by two look-ups.
struct DistinctPairs {
  uint32_t lo = 0;
  std::vector<uint32_t> first, second;

  // Whether the key may come from another tuple too (or has other than two ids).
  bool MayRepeat(const Symbols& key) const {
    if (key.size() != 2) return true;
    const uint32_t p = key.ids()[0] - lo, q = key.ids()[1] - lo;
    return first[p] == second[q] && first[q] == second[p];
  }

  // Whether MayRepeat holds for no product, from the operands alone: a tuple reads p first and q second
  // only where first[p] == second[q], so MayRepeat holds for some product only where two ids that both
  // operands hold (p = q included) read (r, s) and (s, r) as (first, second).
  bool NoneMayRepeat() const {
    const auto held = [](uint32_t reading) { return reading < (uint32_t{1} << 31); };
    boost::unordered_flat_set<uint64_t> readings;
    // Neighbouring ids (a row of an operand) mostly read alike: a reading met just before is not looked up.
    uint64_t last = UINT64_MAX;
    for (std::size_t p = 0; p < first.size(); ++p) {
      if (!held(first[p]) || !held(second[p])) continue;
      const uint64_t r = uint64_t{first[p]} << 32 | second[p];
      if (r == last) continue;
      last = r;
      readings.insert(r);
      if (readings.contains(r << 32 | r >> 32)) return false;
    }
    return true;
  }
};

// The labels an operand reads (repeated axes once, with their strides summed), and their sizes.
struct OperandLabels {
  std::vector<char> codes;
  std::vector<std::ptrdiff_t> strides;
  std::vector<uint64_t> sizes;
};

template <typename E>
OperandLabels LabelsOf(const Input<E>& input, const std::vector<RunningLabel>& table) {
  OperandLabels labels;
  for (std::size_t k = 0; k < input.codes.size(); ++k) {
    const char code = input.codes[k];
    if (code == kUnlabelled || input.shape[k] == 1) continue;
    const auto at = std::find(labels.codes.begin(), labels.codes.end(), code);
    if (at != labels.codes.end()) {
      labels.strides[static_cast<std::size_t>(at - labels.codes.begin())] += input.strides[k];
      continue;
    }
    labels.codes.push_back(code);
    labels.strides.push_back(input.strides[k]);
    labels.sizes.push_back(
        std::find_if(table.begin(), table.end(), [code](const RunningLabel& l) { return l.code == code; })->size);
  }
  return labels;
}

std::optional<DistinctPairs> ProveDistinctPairs(const LabelledSum& c, uint64_t tuples) {
  if (c.flat.size() != 2) return std::nullopt;
  const OperandLabels a = LabelsOf(c.flat[0], c.table), b = LabelsOf(c.flat[1], c.table);
  for (const RunningLabel& label : c.table) {
    const auto reads = [&label](const OperandLabels& o) {
      return std::find(o.codes.begin(), o.codes.end(), label.code) != o.codes.end();
    };
    if (label.size > 1 && !reads(a) && !reads(b)) return std::nullopt;
  }
  uint32_t lo = UINT32_MAX, hi = 0;
  for (const TermVector& terms : c.flat_terms) {
    for (const Term& term : terms) {
      if (term.first.size() != 1) return std::nullopt;
      lo = std::min(lo, term.first.ids()[0]);
      hi = std::max(hi, term.first.ids()[0]);
    }
  }
  // The readings take 8 bytes an id: no more than the products' own room.
  const uint64_t span = uint64_t{hi} - lo + 1;
  if (lo > hi || span > tuples) return std::nullopt;
  DistinctPairs proof{lo, std::vector<uint32_t>(span, UINT32_MAX), std::vector<uint32_t>(span, UINT32_MAX - 1)};
  // Every element of one operand by the values of its labels, odometer order; its reading of the shared ones.
  const auto read = [&](const Input<Term>& input, const OperandLabels& own, const OperandLabels& other,
                        std::vector<uint32_t>& readings) {
    const std::size_t count = own.codes.size();
    std::vector<uint64_t> values(count, 0);
    while (true) {
      std::ptrdiff_t offset = 0;
      uint64_t reading = 0;
      for (std::size_t k = 0; k < count; ++k) {
        offset += own.strides[k] * static_cast<std::ptrdiff_t>(values[k]);
        if (std::find(other.codes.begin(), other.codes.end(), own.codes[k]) == other.codes.end()) continue;
        // Shared labels in the first operand's order on both sides: the radix is each one's size.
        reading = reading * own.sizes[k] + values[k];
      }
      uint32_t& slot = readings[input.data[offset].first.ids()[0] - lo];
      if (slot < UINT32_MAX - 1) return false;  // an id held twice
      slot = static_cast<uint32_t>(reading);
      std::size_t k = count;
      while (k-- > 0) {
        if (++values[k] < own.sizes[k]) break;
        values[k] = 0;
      }
      if (k == static_cast<std::size_t>(-1)) return true;
    }
  };
  // The shared labels must be read in one order on both sides, and their readings fit 31 bits.
  std::vector<char> shared_a, shared_b;
  long double room = 1;
  for (std::size_t k = 0; k < a.codes.size(); ++k) {
    if (std::find(b.codes.begin(), b.codes.end(), a.codes[k]) == b.codes.end()) continue;
    shared_a.push_back(a.codes[k]);
    room *= static_cast<long double>(a.sizes[k]);
  }
  for (char code : b.codes) {
    if (std::find(a.codes.begin(), a.codes.end(), code) != a.codes.end()) shared_b.push_back(code);
  }
  if (shared_a != shared_b || room > static_cast<long double>(uint64_t{1} << 31)) return std::nullopt;
  if (!read(c.flat[0], a, b, proof.first) || !read(c.flat[1], b, a, proof.second)) return std::nullopt;
  return proof;
}

// A StretchSink that also checks each product against the proof of distinct keys.
struct CheckedStretchSink : KeyEmitter<CheckedStretchSink> {
  using KeyEmitter::Emit;
  StretchSink inner;
  const DistinctPairs* proof;
  bool may_repeat = false;
  Poly& target = inner.target;

  template <typename K>
  void Emit(K&& key, double c) {
    may_repeat = may_repeat || (proof != nullptr && proof->MayRepeat(key));
    inner.Emit(std::forward<K>(key), c);
  }
};

// The block rule below with the sums kept in a table indexed by the ids of each key, when two operands
// of single-variable (or constant) terms give every product, so that each key has at most two ids, and
// their ids span a range small enough for the table; nullopt where that declines.
std::optional<Poly> SumDense(const LabelledSum& c, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  const uint64_t tuples = TupleCount(c.table);
  if (c.flat.size() != 2 || tuples < kMinPartitionedTerms || tuples >= UINT32_MAX) return std::nullopt;
  uint32_t lo = UINT32_MAX, hi = 0;
  bool single_ids = true;
  for (const TermVector& terms : c.flat_terms) {
    for (const Term& term : terms) {
      if (term.first.size() > 1) return std::nullopt;
      single_ids = single_ids && term.first.size() == 1;
      if (term.first.empty()) continue;
      lo = std::min(lo, term.first.ids()[0]);
      hi = std::max(hi, term.first.ids()[0]);
    }
  }
  const std::optional<DenseKeys> keys = DenseKeys::For(lo, hi, tuples);
  if (!keys) return std::nullopt;
  const std::size_t helpers = ParallelHelpers(GlobalThreadPool.get_thread_count(), static_cast<std::size_t>(tuples));
  // A piece is one index of the first label, of per_index tuples (one addition each).
  const uint64_t per_index = c.BlockTuples(0, 1);
  std::vector<uint64_t> group_starts;
  for (const auto& range : ranges) group_starts.push_back(range.first * per_index);
  std::optional<TermVector> terms = DenseSum::Run(
      *keys, helpers, c.table.front().size, per_index, group_starts, [&](DenseAdder& adder, uint64_t first, uint64_t last) {
        Poly adopter;
        DenseSink sink{adopter, adder, single_ids};
        for (std::size_t b = 0; b < ranges.size() && !adder.failed(); ++b) {
          const uint64_t start = std::max(first, ranges[b].first), end = std::min(last, ranges[b].second);
          if (start >= end) continue;
          adder.SetGroup(static_cast<uint32_t>(b));
          c.SumTuples(sink, start, end);
        }
      });
  if (!terms) return std::nullopt;
  return Poly(c.flat_allocator, Poly::TermMap::FromDistinct(std::move(*terms)));
}

// An element of one term, of at most one variable, as the packed sum reads it.
struct PackedElement {
  double c;
  uint32_t id;  // kConstantId for the constant
};
constexpr uint32_t kConstantId = UINT32_MAX;

// An element read as the packed sum takes it: one term over `allocator` of at most one variable, whose id
// widens [lo, hi]. False for any other element.
bool ReadPackedElement(const Poly& element, const Poly::AllocatorPtr& allocator, PackedElement& out, uint32_t& lo,
                       uint32_t& hi) {
  if (element.size() != 1 || element.allocator() != allocator) return false;
  const Term& term = *element.terms().begin();
  uint32_t id = kConstantId;
  if (term.first.size() == 1) {
    id = term.first.ids()[0];
    // The last id stands for the constant (no allocator comes near it).
    if (id == kConstantId) return false;
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  } else if (term.first.size() > 1) {
    return false;
  }
  out = {term.second, id};
  return true;
}

// Widens the shared range [lo, hi] by a thread's own.
void MergeRange(std::atomic<uint32_t>& lo, std::atomic<uint32_t>& hi, uint32_t own_lo, uint32_t own_hi) {
  uint32_t seen = lo.load(std::memory_order_relaxed);
  while (own_lo < seen && !lo.compare_exchange_weak(seen, own_lo, std::memory_order_relaxed)) {}
  seen = hi.load(std::memory_order_relaxed);
  while (own_hi > seen && !hi.compare_exchange_weak(seen, own_hi, std::memory_order_relaxed)) {}
}

// The block rule below with each product's key packed into one integer and the keys met more than once
// found by partitions of those integers, when two operands of single terms of at most one variable give
// every product (keys of at most two ids) over a range of ids too wide for the dense table; nullopt where
// that declines. The products are laid out by index tuple, so their order and groups are the blocks'.
// The planner decides when it is worth trying.
std::optional<Poly> SumPackedPairs(const LabelledSum& c, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  const uint64_t tuples = TupleCount(c.table);
  if (c.polys.size() != 2 || tuples >= UINT32_MAX - 1) return std::nullopt;
  const Poly& head = *c.polys[0].data;
  if (!head.allocator()) return std::nullopt;
  const Poly::AllocatorPtr& allocator = head.allocator();
  const uint32_t ids = allocator->size();
  if (ids == 0) return std::nullopt;
  std::atomic<bool> unfit{false};
  std::atomic<uint32_t> lo{UINT32_MAX}, hi{0};
  const VariableAllocator& variables = *allocator;
  // Pieces of a few thousand products each, along the first label, within one block each.
  const uint64_t per_index = std::max<uint64_t>(1, c.BlockTuples(0, 1));
  const uint64_t step = std::max<uint64_t>(1, kPieceProducts / per_index);
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  std::vector<std::size_t> group_starts;
  for (const auto& range : ranges) {
    group_starts.push_back(static_cast<std::size_t>(range.first * per_index));
    for (uint64_t s = range.first; s < range.second; s += step) pieces.emplace_back(s, std::min(range.second, s + step));
  }
  const std::size_t n = static_cast<std::size_t>(tuples);
  const std::size_t helpers = ParallelHelpers(pieces.size(), static_cast<std::size_t>(step * per_index));
  std::unique_ptr<uint64_t[]> packed;
  std::unique_ptr<double[]> coefficients;
  // The products of pieces [first, last) of operands of element type E, each element read by `fetch`.
  const auto products = [&]<typename E>(const std::vector<Input<E>>& operands, auto&& fetch, const PackedPairKeys& keys,
                                        std::size_t first, std::size_t last) {
    std::vector<RunningLabel> labels = c.table;
    const std::vector<BoundInput<double>> numbers = BindOperandIndices(c.numbers, labels);
    const std::vector<BoundInput<E>> bound = BindOperandIndices(operands, labels);
    uint32_t own_lo = UINT32_MAX, own_hi = 0;
    bool fits = true;
    // Each operand's step along the last label, over which a run goes at once.
    const uint64_t* last_index = &labels.back().index;
    const auto step_of = [last_index](const auto& b) {
      std::ptrdiff_t s = 0;
      for (const auto& axis : b.axes) s += axis.index == last_index ? axis.stride : 0;
      return s;
    };
    std::vector<std::ptrdiff_t> number_steps;
    for (const BoundInput<double>& b : numbers) number_steps.push_back(step_of(b));
    const std::ptrdiff_t step_a = step_of(bound[0]), step_b = step_of(bound[1]);
    std::vector<const double*> number_starts(numbers.size());
    for (std::size_t i = first; i < last && fits; ++i) {
      const auto [start, end] = pieces[i];
      std::size_t t = static_cast<std::size_t>(start * per_index);
      for (std::size_t k = 1; k < labels.size(); ++k) labels[k].index = 0;
      labels[0].index = start;
      while (labels[0].index < end) {
        const uint64_t count = labels.size() == 1 ? end - start : labels.back().size;
        for (std::size_t k = 0; k < numbers.size(); ++k) number_starts[k] = &numbers[k].Current();
        const E* a_at = &bound[0].Current();
        const E* b_at = &bound[1].Current();
        for (uint64_t r = 0; r < count; ++r, ++t, a_at += step_a, b_at += step_b) {
          PackedElement a_element, b_element;
          if (!fetch(*a_at, a_element, own_lo, own_hi) || !fetch(*b_at, b_element, own_lo, own_hi)) {
            fits = false;
            break;
          }
          const PackedElement* const a = &a_element;
          const PackedElement* const b = &b_element;
          // The arithmetic of a product of single terms, in its order and with its near-zero rules.
          double x = 1.0;
          for (std::size_t k = 0; k < numbers.size(); ++k) x *= number_starts[k][static_cast<std::ptrdiff_t>(r) * number_steps[k]];
          packed[t] = kNoPackedTerm;
          if (IsWithinTolerance(x)) continue;
          double v = a->c * x;
          uint64_t key;
          if (a->id == kConstantId) {
            if (IsWithinTolerance(v)) continue;
            v = b->c * v;
            key = b->id == kConstantId ? 0 : uint64_t{b->id - keys.lo} + 1;
          } else if (b->id == kConstantId) {
            v *= b->c;
            key = uint64_t{a->id - keys.lo} + 1;
          } else if (a->id != b->id) {
            v *= b->c;
            const uint32_t small = std::min(a->id, b->id), large = std::max(a->id, b->id);
            key = ((uint64_t{small - keys.lo} + 1) << keys.bits) | (uint64_t{large - keys.lo} + 1);
          } else {
            v *= b->c;
            key = keys.Pack(SquareKey(a->id, variables));
          }
          if (IsWithinTolerance(v)) continue;
          packed[t] = key;
          coefficients[t] = v;
        }
        if (labels.size() == 1 || !fits) break;
        // The run covered the last label: carry the odometer.
        labels.back().index = labels.back().size - 1;
        std::size_t k = labels.size() - 1;
        while (++labels[k].index == labels[k].size && k > 0) {
          labels[k].index = 0;
          --k;
        }
      }
    }
    if (!fits) unfit.store(true, std::memory_order_relaxed);
    MergeRange(lo, hi, own_lo, own_hi);
  };

  // Keys over every id of the allocator, where they fit a word beside a product's position: the products
  // are then made from the operands where they lie, with no copy of them first. The ids the operands hold
  // decide afterwards, as they do below, whether the sum is taken here; the keys stand for the same terms.
  unsigned position_bits = 1;
  while (position_bits < 32 && (std::size_t{1} << position_bits) < n) ++position_bits;
  const PackedPairKeys wide = PackedPairKeys::For(0, ids - 1);
  PackedPairKeys keys = wide;
  // Ids within a range the dense table takes are summed there.
  const auto Declines = [tuples](uint32_t low, uint32_t high) {
    return DenseKeys::For(low, high, tuples).has_value() || (low <= high && high - low >= (uint32_t{1} << 31));
  };
  if (2 * wide.bits + position_bits <= 64) {
    packed = std::make_unique_for_overwrite<uint64_t[]>(n);
    coefficients = std::make_unique_for_overwrite<double[]>(n);
    const auto fetch = [&allocator](const Poly& element, PackedElement& out, uint32_t& own_lo, uint32_t& own_hi) {
      return ReadPackedElement(element, allocator, out, own_lo, own_hi);
    };
    ParallelFor(pieces.size(), 1, helpers, [&](std::size_t first, std::size_t last) {
      products(c.polys, fetch, wide, first, last);
    });
    if (unfit.load() || Declines(lo.load(), hi.load())) return std::nullopt;
  } else {
    // The operands read once into plain arrays, row-major, in pieces on the pool: the elements are read
    // from memory at its speed, which one thread does not reach.
    std::array<std::unique_ptr<PackedElement[]>, 2> elements;
    std::vector<Input<PackedElement>> inputs;
    for (std::size_t k = 0; k < 2; ++k) {
      const Input<Poly>& input = c.polys[k];
      const std::size_t size = static_cast<std::size_t>(ShapeSize(input.shape));
      elements[k] = std::make_unique_for_overwrite<PackedElement[]>(size);
      PackedElement* const out = elements[k].get();
      constexpr std::size_t kElementsPerPiece = std::size_t{1} << 14;
      const std::size_t count = (size + kElementsPerPiece - 1) / kElementsPerPiece;
      ParallelFor(count, 1, ParallelHelpers(count, kElementsPerPiece * 4), [&](std::size_t first, std::size_t last) {
        const std::size_t ndim = input.shape.size();
        uint32_t own_lo = UINT32_MAX, own_hi = 0;
        bool fits = true;
        for (std::size_t piece = first; piece < last && fits; ++piece) {
          const std::size_t begin = piece * kElementsPerPiece, end = std::min(size, begin + kElementsPerPiece);
          // The piece's first element by its row-major index, then an odometer.
          std::vector<uint64_t> index(ndim, 0);
          std::ptrdiff_t offset = 0;
          std::size_t rest = begin;
          for (std::size_t a = ndim; a-- > 0;) {
            index[a] = rest % input.shape[a];
            rest /= input.shape[a];
            offset += input.strides[a] * static_cast<std::ptrdiff_t>(index[a]);
          }
          for (std::size_t p = begin; p < end; ++p) {
            if (!ReadPackedElement(input.data[offset], allocator, out[p], own_lo, own_hi)) {
              fits = false;
              break;
            }
            for (std::size_t a = ndim; a-- > 0;) {
              offset += input.strides[a];
              if (++index[a] < input.shape[a]) break;
              offset -= input.strides[a] * static_cast<std::ptrdiff_t>(index[a]);
              index[a] = 0;
            }
          }
        }
        if (!fits) unfit.store(true, std::memory_order_relaxed);
        MergeRange(lo, hi, own_lo, own_hi);
      });
      if (unfit.load()) return std::nullopt;
      std::vector<std::ptrdiff_t> strides(input.shape.size());
      std::ptrdiff_t stride = 1;
      for (std::size_t a = input.shape.size(); a-- > 0;) {
        strides[a] = stride;
        stride *= static_cast<std::ptrdiff_t>(input.shape[a]);
      }
      inputs.push_back({out, input.shape, std::move(strides), input.codes});
    }
    const uint32_t low = lo.load(), high = hi.load();
    if (Declines(low, high)) return std::nullopt;
    keys = PackedPairKeys::For(low > high ? 0 : low, low > high ? 0 : high);
    packed = std::make_unique_for_overwrite<uint64_t[]>(n);
    coefficients = std::make_unique_for_overwrite<double[]>(n);
    const auto fetch = [](const PackedElement& element, PackedElement& out, uint32_t&, uint32_t&) {
      out = element;
      return true;
    };
    ParallelFor(pieces.size(), 1, helpers, [&](std::size_t first, std::size_t last) {
      products(inputs, fetch, keys, first, last);
    });
  }
  const uint32_t low = lo.load(), high = hi.load();
  // A sum of products is often followed by its linear part, a term per variable at most: room for that
  // lets the addition append in place instead of moving every term to a larger buffer.
  const std::size_t room = low > high ? 0 : std::min<std::size_t>(std::size_t{high} - low + 1, n / 4);
  std::optional<TermVector> terms = SumPackedTerms(keys, packed.get(), coefficients.get(), n, group_starts, room);
  if (!terms) return std::nullopt;
  return Poly(allocator, Poly::TermMap::FromDistinct(std::move(*terms)));
}

// The block rule below with every product listed and the lists summed by hash partitions, when the
// operands are single terms (a product is one term, so the lists are no longer than the tuples) and
// the tuples are many but not too many to list; nullopt where that declines. `proven` is the proof of
// distinct pairs where the operands were read for it already (nullptr: made here).
std::optional<Poly> SumByPartitions(const LabelledSum& c, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                    const std::optional<DistinctPairs>* proven) {
  const uint64_t tuples = TupleCount(c.table);
  if (c.flat.empty() || tuples < kMinPartitionedTerms) return std::nullopt;
  // Past a few million, only products that tend to be distinct terms are listed: then the list is about
  // the size of the result, not a multiple of it.
  const uint64_t most = EveryLabelIndexesPolys(c) ? MaxListedProducts() : kMaxListedMergingProducts;
  if (tuples > most) return std::nullopt;
  // Pieces of a few thousand products each, along the first label, within one block each.
  const uint64_t per_index = std::max<uint64_t>(1, c.BlockTuples(0, 1));
  const uint64_t step = std::max<uint64_t>(1, kPieceProducts / per_index);
  struct Piece {
    uint64_t start, end;
    uint32_t block;
  };
  std::vector<Piece> pieces;
  for (std::size_t b = 0; b < ranges.size(); ++b) {
    for (uint64_t s = ranges[b].first; s < ranges[b].second; s += step) {
      pieces.push_back({s, std::min(ranges[b].second, s + step), static_cast<uint32_t>(b)});
    }
  }
  const std::size_t helpers = ParallelHelpers(pieces.size(), static_cast<std::size_t>(step * per_index));
  // Every piece lists its products in its own stretch of one buffer (a product is at most one term per
  // tuple), so no piece allocates; the sum is then taken where the products lie.
  std::vector<std::size_t> stretch(pieces.size() + 1, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    stretch[i + 1] = stretch[i] + static_cast<std::size_t>(c.BlockTuples(pieces[i].start, pieces[i].end));
  }
  // No huge pages: where memory is fragmented (a page cache fills it), each one's fault compacts memory,
  // which costs more than faulting the buffer's small pages.
  TermVector terms;
  // Each piece constructs its own stretch.
  UnbuiltTerms room(terms, stretch.back());
  std::vector<Poly> adopters(pieces.size());
  std::vector<std::size_t> filled(pieces.size(), 0);
  std::vector<std::exception_ptr> errors(pieces.size());
  std::optional<DistinctPairs> made;
  if (!proven) made = ProveDistinctPairs(c, tuples);
  const std::optional<DistinctPairs>& proof = proven ? *proven : made;
  std::atomic<bool> may_repeat{!proof};
  ParallelFor(pieces.size(), 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      CheckedStretchSink sink{{}, {{}, adopters[i], room.data() + stretch[i], stretch[i + 1] - stretch[i], 0},
                              proof ? &*proof : nullptr};
      try {
        c.SumTuples(sink, pieces[i].start, pieces[i].end);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      if (sink.may_repeat) may_repeat.store(true, std::memory_order_relaxed);
      filled[i] = sink.inner.count;
      // Room the products left holds empty terms, so that the buffer stays whole.
      for (std::size_t k = stretch[i] + sink.inner.count; k < stretch[i + 1]; ++k) std::construct_at(room.data() + k);
    }
  });
  room.Finish();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  Poly result;
  std::vector<TermRun> runs;
  runs.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    AdoptAllocator(result, adopters[i]);
    runs.push_back({terms.data() + stretch[i], filled[i], pieces[i].block});
  }
  if (!may_repeat.load()) {
    // Every product is a term of its own: the pieces' products, closed up, are the sum.
    std::size_t to = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (to != stretch[i]) std::move(terms.begin() + stretch[i], terms.begin() + stretch[i] + filled[i], terms.begin() + to);
      to += filled[i];
    }
    terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(to), terms.end());
  } else if (!SumTermGroupsInBuffer(terms, runs)) {
    return std::nullopt;
  }
  if (4 * terms.size() < 3 * terms.capacity()) terms.shrink_to_fit();
  result.mutable_terms() = Poly::TermMap::FromDistinct(std::move(terms));
  return result;
}

// The operands are read up front where the products are at least this many times their elements.
constexpr uint64_t kReadOperandsShare = 16;

// What `c`'s scalar sum is about to take in, known before any product is made: enough for the planner.
// The operands are read (flattened) only where their products may be listed as distinct (enough of them,
// and too many for the dense rows over the allocator's ids) and each element takes part in many of them,
// so that reading costs little beside making the products; `proof` is then their proof of distinct pairs.
SumProfile ProfileScalarSum(LabelledSum& c, std::optional<DistinctPairs>& proof, bool& read) {
  const uint64_t products = TupleCount(c.table);
  SumProfile p{.terms = static_cast<std::size_t>(products), .fresh_keys = true, .factors = c.polys.size(),
               .products = static_cast<std::size_t>(products), .spread = EveryLabelIndexesPolys(c)};
  read = false;
  if (p.factors == 0 || HasNoElements(c.polys)) return p;
  if (const Poly::AllocatorPtr& allocator = c.polys[0].data->allocator(); allocator && allocator->size() != 0) {
    p.id_bound = allocator->size();
  }
  uint64_t elements = 0;
  for (const Input<Poly>& input : c.polys) elements += ElementCount(input);
  const bool rows = p.id_bound != UINT64_MAX &&
                    DenseKeys::For(0, static_cast<uint32_t>(p.id_bound - 1), products).has_value();
  if (p.factors != 2 || products < kMinPartitionedTerms || elements > products / kReadOperandsShare || rows) return p;
  c.Flatten();
  read = true;
  if (c.flat.empty()) {
    // Elements of several terms: a product makes as many terms as it likes.
    p.terms = SumProfile::kUnknown;
    return p;
  }
  std::size_t degree = 0;
  for (const TermVector& terms : c.flat_terms) {
    for (const Term& term : terms) degree = std::max(degree, term.first.size());
  }
  p.degree = 2 * degree;
  proof = ProveDistinctPairs(c, products);
  p.proven_distinct = proof && proof->NoneMayRepeat();
  return p;
}

// The blocks summed as the ordered map sums them: leading blocks none of whose products meets a key of an
// earlier block go straight into the result, which is the same sum without the partial maps and their
// merge; the blocks from the first that does are summed apart and added in order.
Poly SumBlocks(const LabelledSum& c, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  const std::size_t threads = BlockCount(c.table);
  Poly result;
  std::size_t streamed = 0;
  // On the pool the blocks run side by side: stream only where that rarely gives way to them.
  if (threads == 1 || EveryLabelIndexesPolys(c)) {
    result.mutable_terms().reserve(static_cast<std::size_t>(std::min(TupleCount(c.table), kMaxStreamedReservation)));
    while (streamed < ranges.size() && c.StreamBlock(result, ranges[streamed].first, ranges[streamed].second)) {
      ++streamed;
    }
  }
  std::vector<Poly> partials;
  if (threads == 1) {
    for (std::size_t i = streamed; i < ranges.size(); ++i) {
      partials.push_back(c.PartialSum(ranges[i].first, ranges[i].second));
    }
  } else if (streamed < ranges.size()) {
    auto futures = GlobalThreadPool.submit_blocks(
        streamed, ranges.size(),
        [&c, &ranges](std::size_t first, std::size_t last) {
          std::vector<Poly> sums;
          for (std::size_t i = first; i < last; ++i) sums.push_back(c.PartialSum(ranges[i].first, ranges[i].second));
          return sums;
        },
        std::min(threads, ranges.size() - streamed));
    for (std::vector<Poly>& sums : CollectBlocks(futures)) {
      for (Poly& sum : sums) partials.push_back(std::move(sum));
    }
  }
  // One reservation for every partial sum, not a regrowth per addition.
  std::size_t total = result.size();
  for (const Poly& partial : partials) total += partial.size();
  if (total > result.terms().values_container().capacity()) result.mutable_terms().reserve(total);
  for (Poly& partial : partials) result += std::move(partial);
  return result;
}

// A scalar output: the sum grouped into `blocks` partial sums, added in block order, so coefficients and
// term order do not depend on how many threads compute them; the planner picks the backend, each way of
// making the products serves its own.
Poly EvaluateScalar(LabelledSum& c, std::size_t blocks) {
  std::stable_sort(c.table.begin(), c.table.end(),
                   [](const RunningLabel& a, const RunningLabel& b) { return a.size > b.size; });
  if (c.table.empty()) return c.PartialSum(0, 1);
  const auto ranges = SplitRange(c.table.front().size, blocks);
  std::optional<DistinctPairs> proof;
  bool read = false;
  const SumProfile profile = ProfileScalarSum(c, proof, read);
  std::optional<Poly> sum;
  ServeSum(PlanSum(profile), [&](SumBackend backend) {
    if (backend != SumBackend::kPackedPartitions) c.Flatten();
    switch (backend) {
      case SumBackend::kPackedPartitions: sum = SumPackedPairs(c, ranges); break;
      case SumBackend::kDenseRows: sum = SumDense(c, ranges); break;
      case SumBackend::kPartitions: sum = SumByPartitions(c, ranges, read ? &proof : nullptr); break;
      case SumBackend::kOrderedMap: sum = SumBlocks(c, ranges); break;
      default: break;
    }
    return sum.has_value();
  });
  return std::move(*sum);
}

PolyArray EvaluateArray(LabelledSum& c, const std::vector<char>& output_codes, const ArrayShape& output_shape,
                        ProductAllocator allocate) {
  PolyArray result = allocate(output_shape);
  if (HasNoElements(c.numbers) || HasNoElements(c.polys)) return result;
  // Output entries first, in output order; the summed ones after them.
  for (std::size_t k = 0; k < output_codes.size(); ++k) {
    auto it = std::find_if(c.table.begin() + k, c.table.end(),
                           [code = output_codes[k]](const RunningLabel& l) { return l.code == code; });
    std::swap(c.table[k], *it);
  }
  c.output_count = output_codes.size();
  const uint64_t n = output_shape[0];
  const std::size_t threads = BlockCount(c.table);
  if (threads == 1) {
    c.PartialArray(result, 0, n);
    return result;
  }
  const LabelledSum& shared = c;
  auto futures = GlobalThreadPool.submit_blocks(
      uint64_t{0}, n,
      [&shared, &result](uint64_t start, uint64_t end) {
        shared.PartialArray(result, start, end);
        return true;
      },
      threads);
  CollectBlocks(futures);
  return result;
}

// Whether every polynomial element is one term over one allocator (read in place, nothing copied).
bool EveryElementOneTerm(const LabelledSum& c) {
  const VariableAllocator* allocator = nullptr;
  return std::all_of(c.polys.begin(), c.polys.end(), [&allocator](const Input<Poly>& input) {
    return ForEachElement(input, [&allocator](const Poly& element) {
      if (element.size() != 1 || !element.allocator()) return false;
      if (allocator == nullptr) allocator = element.allocator().get();
      return element.allocator().get() == allocator;
    });
  });
}

// The label code of a plan's label, and of an axis that reads index 0.
char CodeOf(int label) { return label == kNoLabel ? kUnlabelled : static_cast<char>(label); }

// The labelled sum of a plan over its operands.
LabelledSum LabelledSumOf(const ProductPlan& plan, const std::vector<ProductOperandData>& operands) {
  if (plan.sizes.size() >= static_cast<std::size_t>(kUnlabelled)) throw std::logic_error("more labels than codes");
  LabelledSum c;
  for (std::size_t l = 0; l < plan.sizes.size(); ++l) c.table.push_back({CodeOf(static_cast<int>(l)), 0, plan.sizes[l]});
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const ProductOperand& operand = plan.operands[i];
    std::vector<char> codes;
    for (int label : operand.labels) codes.push_back(CodeOf(label));
    if (const auto* const* view = std::get_if<const NdarrayView<double>*>(&operands[i])) {
      c.numbers.push_back({(*view)->data(), operand.shape, operand.strides, std::move(codes)});
    } else {
      c.polys.push_back({std::get<const PolyArray*>(operands[i])->data(), operand.shape, operand.strides, std::move(codes)});
    }
  }
  return c;
}

}  // namespace

PolyOrPolyArray EvaluateProduct(const ProductPlan& plan, const std::vector<ProductOperandData>& operands,
                                ProductAllocator allocate) {
  const std::optional<MatrixForm> form = MatrixFormOf(plan);
  if (form && form->single && plan.sizes.size() == 1 && plan.sizes[0] != 0 && plan.operands[0].poly &&
      plan.operands[1].poly) {
    // An inner product of two vectors of polynomials. A key of two variables of x @ Q against x comes from two
    // products, which one sum or several partial sums add alike: the square form serves both orders (the
    // kernel tries it first for whole products).
    const PolyArray& a = *std::get<const PolyArray*>(operands[0]);
    const PolyArray& b = *std::get<const PolyArray*>(operands[1]);
    Poly result;
    if (plan.order == SumOrder::kTermByTerm &&
        SumProductsAsSquareForm(a.data(), form->left_step, b.data(), form->right_step, form->depth, plan.order,
                                result)) {
      return result;
    }
    // The product of two terms is the same made whole or term by term, and one partial sum is the sequence:
    // where every element is one term, the labelled sum serves whole products too (packed keys, the dense
    // table, a list of distinct products).
    if (plan.order == SumOrder::kWholeProducts) {
      LabelledSum c = LabelledSumOf(plan, operands);
      if (EveryElementOneTerm(c)) return EvaluateScalar(c, 1);
    }
  }
  if (ChooseProductAlgorithm(plan, form) == ProductAlgorithm::kMatrix) {
    const ProductOperandData& left = operands[form->swapped ? 1 : 0];
    const ProductOperandData& right = operands[form->swapped ? 0 : 1];
    // The kernel takes products with a polynomial operand only (two numeric ones make no matrix plan).
    const auto contract = [&](Poly* out) {
      std::visit(
          [&](const auto* a, const auto* b) {
            constexpr bool numbers_only = !std::is_same_v<std::remove_cvref_t<decltype(*a)>, PolyArray> &&
                                          !std::is_same_v<std::remove_cvref_t<decltype(*b)>, PolyArray>;
            if constexpr (!numbers_only) ContractInto(*form, plan.order, a->data(), b->data(), out);
          },
          left, right);
    };
    if (form->single) {
      Poly result;
      contract(&result);
      return result;
    }
    PolyArray result = allocate(form->result_shape);
    const auto empty = [](const ProductOperandData& operand) {
      return std::visit([](const auto* array) { return ShapeSize(array->shape()) == 0; }, operand);
    };
    if (result.size() == 0 || std::any_of(operands.begin(), operands.end(), empty)) return result;
    contract(result.data());
    return result;
  }
  LabelledSum c = LabelledSumOf(plan, operands);
  if (std::all_of(plan.operands.begin(), plan.operands.end(), [](const ProductOperand& o) { return o.labels.empty(); })) {
    return AllZeroDimensional(c);
  }
  if (plan.single) {
    if (HasNoElements(c.numbers) || HasNoElements(c.polys)) return Poly();
    return EvaluateScalar(c, plan.order == SumOrder::kTermByTerm ? kMaxBlocks : 1);
  }
  std::vector<char> output;
  ArrayShape shape;
  for (int label : plan.output) {
    output.push_back(CodeOf(label));
    shape.push_back(plan.sizes[static_cast<std::size_t>(label)]);
  }
  return EvaluateArray(c, output, shape, allocate);
}


}  // namespace libzor

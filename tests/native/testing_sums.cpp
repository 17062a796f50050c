// Every mechanism that sums terms into a polynomial, driven on its own from term streams, beside the
// one they all promise to equal: the terms added one at a time into a polynomial's term map. Each
// backend is reached through one thin adapter below, so that a change of the mechanisms re-points the
// adapter and keeps the tests. A stream is a key array (one row a term, ids ascending, -1 past the
// last), coefficients, and where a backend reads them, group starts and holes (positions that add
// nothing). A backend's answer is its terms in order, or None where it declines.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "array/ops/contraction_engine.hpp"
#include "constraint/linear_square.hpp"
#include "core/dense_accumulator.hpp"
#include "core/linear_product.hpp"
#include "core/packed_sum.hpp"
#include "core/poly.hpp"
#include "core/term_sink.hpp"
#include "core/term_sum.hpp"
#include "module/runtime.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using KeyArray = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

Symbols KeyAt(const KeyArray& keys, std::size_t t) {
  const std::size_t width = keys.shape(1);
  const int64_t* row = keys.data() + t * width;
  std::vector<uint32_t> ids;
  for (std::size_t k = 0; k < width && row[k] >= 0; ++k) ids.push_back(static_cast<uint32_t>(row[k]));
  return Symbols(ids.data(), ids.size());
}

TermVector TermsOf(const KeyArray& keys, const Doubles& coefficients) {
  if (keys.shape(0) != coefficients.shape(0)) throw std::length_error("keys and coefficients differ in length");
  TermVector terms;
  terms.reserve(keys.shape(0));
  for (std::size_t t = 0; t < keys.shape(0); ++t) terms.emplace_back(KeyAt(keys, t), coefficients(t));
  return terms;
}

template <typename T>
nb::ndarray<nb::numpy, T> Owned(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  auto* held = new std::vector<T>(std::move(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(held->data(), shape, owner);
}

// Terms as (keys, coefficients) arrays, keys padded with -1 to the widest (at least two ids).
nb::tuple Out(const Term* data, std::size_t size) {
  std::size_t width = 2;
  for (std::size_t t = 0; t < size; ++t) width = std::max(width, data[t].first.size());
  std::vector<int64_t> ids(size * width, -1);
  std::vector<double> coefficients(size);
  for (std::size_t t = 0; t < size; ++t) {
    const auto& key = data[t].first.ids();
    for (std::size_t k = 0; k < key.size(); ++k) ids[t * width + k] = key[k];
    coefficients[t] = data[t].second;
  }
  return nb::make_tuple(Owned(std::move(ids), {size, width}), Owned(std::move(coefficients), {size}));
}
nb::tuple Out(const TermVector& terms) { return Out(terms.data(), terms.size()); }
nb::tuple Out(const Poly& poly) { return Out(poly.terms().data(), poly.size()); }

// Group starts made whole: 0 first, non-decreasing, none past the end.
std::vector<std::size_t> Starts(std::vector<std::size_t> starts, std::size_t size) {
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (starts[k] > size || (k > 0 && starts[k] < starts[k - 1])) throw std::invalid_argument("group starts");
  }
  return starts;
}

// The oracle: each group's terms added one at a time into an empty polynomial (AddTerm: a new key
// appended, a sum within the tolerance erased, the last term moved into its gap), and each partial sum
// then added to the total as `+=` adds it (taken as it is into an empty total, otherwise term by term,
// a near-zero term skipped). With `each`, the first group is taken as it is and every later term added
// on its own. Whether the sequence erased a term, and whether a term was near zero, come with it.
struct Sequence {
  Poly total;
  bool erased = false;
  bool near_zero = false;

  void AddTo(Poly& poly, const Symbols& key, double c) {
    const auto at = poly.terms().find(key);
    if (at != poly.terms().end() && IsWithinTolerance(at->second + c)) erased = true;
    poly.AddTerm(key, c);
  }
  void Fold(Poly&& partial) {
    if (total.empty()) {
      total = std::move(partial);
      return;
    }
    for (const auto& [key, c] : partial.terms()) {
      if (!IsWithinTolerance(c)) AddTo(total, key, c);
    }
  }
};

Sequence OneByOne(const TermVector& terms, const std::vector<std::size_t>& starts, bool each) {
  Sequence sequence;
  for (const Term& term : terms) sequence.near_zero = sequence.near_zero || IsWithinTolerance(term.second);
  for (std::size_t g = 0; g < starts.size(); ++g) {
    const std::size_t begin = starts[g], end = g + 1 < starts.size() ? starts[g + 1] : terms.size();
    if (each && g > 0) {
      for (std::size_t t = begin; t < end; ++t) sequence.AddTo(sequence.total, terms[t].first, terms[t].second);
      continue;
    }
    Poly partial;
    for (std::size_t t = begin; t < end; ++t) sequence.AddTo(partial, terms[t].first, terms[t].second);
    sequence.Fold(std::move(partial));
  }
  return sequence;
}

// Runs over `terms`: one a group, split further at `cuts`; a group without terms keeps its number.
std::vector<TermRun> RunsOf(const Term* terms, std::size_t size, const std::vector<std::size_t>& starts,
                            std::vector<std::size_t> cuts) {
  std::vector<TermRun> runs;
  std::sort(cuts.begin(), cuts.end());
  for (std::size_t g = 0; g < starts.size(); ++g) {
    const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : size;
    std::size_t begin = starts[g];
    for (std::size_t cut : cuts) {
      if (cut <= begin || cut >= end) continue;
      runs.push_back({terms + begin, cut - begin, static_cast<uint32_t>(g)});
      begin = cut;
    }
    runs.push_back({terms + begin, end - begin, static_cast<uint32_t>(g)});
  }
  return runs;
}

// A variable table of the given kinds, one a variable.
std::shared_ptr<VariableAllocator> AllocatorOf(const std::vector<uint8_t>& types) {
  auto allocator = std::make_shared<VariableAllocator>();
  for (uint8_t type : types) allocator->AddVariableAutoName(VariableType(type));
  return allocator;
}

// Polynomials of distinct keys (not checked) over `allocator`: polynomial j holds terms [ends[j - 1], ends[j]).
std::vector<Poly> PolysOf(const std::shared_ptr<VariableAllocator>& allocator, const KeyArray& keys,
                          const Doubles& coefficients, const std::vector<std::size_t>& ends) {
  const TermVector terms = TermsOf(keys, coefficients);
  std::vector<Poly> polys;
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    if (end < begin || end > terms.size()) throw std::invalid_argument("polynomial ends");
    polys.emplace_back(allocator, TermMap::FromDistinct(TermVector(terms.begin() + begin, terms.begin() + end)));
    begin = end;
  }
  return polys;
}

// A stream of rows of distinct keys, none within the tolerance, handed to the sink in small batches.
class RowStream final : public TermStream {
 public:
  RowStream(const TermVector& terms, std::vector<std::size_t> starts) : terms_(terms), starts_(std::move(starts)) {
    starts_.push_back(terms.size());
    for (const Term& term : terms) {
      if (term.first.size() > 2) throw std::invalid_argument("a streamed key holds at most two ids");
      for (uint32_t id : term.first.ids()) bound_ = std::max<uint64_t>(bound_, uint64_t{id} + 1);
    }
  }
  std::size_t Rows() const override { return starts_.size() - 1; }
  std::size_t RowTerms(std::size_t row) const override { return starts_[row + 1] - starts_[row]; }
  uint64_t IdBound() const override { return bound_; }
  void Emit(std::size_t begin, std::size_t end, StreamedTermSink& sink) const override {
    constexpr std::size_t kBatch = 37;
    StreamedTerm batch[kBatch];
    std::size_t size = 0;
    for (std::size_t t = starts_[begin]; t < starts_[end]; ++t) {
      const auto& ids = terms_[t].first.ids();
      batch[size++] = StreamedTerm{{ids.size() > 0 ? ids[0] : 0, ids.size() > 1 ? ids[1] : 0},
                                   static_cast<uint32_t>(ids.size()), terms_[t].second};
      if (size == kBatch) {
        sink.Take(batch, size);
        size = 0;
      }
    }
    if (size != 0) sink.Take(batch, size);
  }

 private:
  const TermVector& terms_;
  std::vector<std::size_t> starts_;
  uint64_t bound_ = 0;
};

// A linear polynomial d given term by term, one variable possibly replaced: as LinearSquare holds it.
LinearSquare SquareOf(const std::vector<int64_t>& ids, const std::vector<double>& coefficients,
                      const std::vector<uint8_t>& types, int64_t replaced, const std::vector<int64_t>& replacement_ids,
                      const std::vector<double>& replacement_coefficients) {
  LinearSquare square;
  for (int64_t id : ids) square.ids.push_back(id < 0 ? LinearSquare::kConstant : static_cast<uint32_t>(id));
  square.coefficients = coefficients;
  square.types = types;
  if (replaced >= 0) {
    square.replaced = static_cast<std::size_t>(replaced);
    for (int64_t id : replacement_ids) {
      square.replacement_ids.push_back(id < 0 ? LinearSquare::kConstant : static_cast<uint32_t>(id));
    }
    square.replacement_coefficients = replacement_coefficients;
  }
  return square;
}

// The backends by name, as the tests force them.
SumBackend BackendNamed(const std::string& name) {
  if (name == "map") return SumBackend::kOrderedMap;
  if (name == "partitions") return SumBackend::kPartitions;
  if (name == "packed") return SumBackend::kPacked;
  if (name == "dense") return SumBackend::kDenseTable;
  throw std::invalid_argument(name);
}

std::string NameOf(SumBackend backend) {
  switch (backend) {
    case SumBackend::kOrderedMap: return "map";
    case SumBackend::kPartitions: return "partitions";
    case SumBackend::kPacked: return "packed";
    case SumBackend::kDenseTable: return "dense";
    case SumBackend::kPackedPartitions: return "packed partitions";
    case SumBackend::kDenseRows: return "dense rows";
    case SumBackend::kTriangle: return "triangle";
    default: return "other";
  }
}

// A producer written once over the emitter: the groups in order, a key of at most two ids given by its
// ids, a longer one whole. Each emitter instantiates this loop.
template <TermEmitter E>
void EmitStream(E& out, const TermVector& terms, const std::vector<std::size_t>& starts) {
  for (std::size_t g = 0; g < starts.size(); ++g) {
    out.Group(static_cast<uint32_t>(g));
    const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : terms.size();
    for (std::size_t t = starts[g]; t < end; ++t) {
      const auto& ids = terms[t].first.ids();
      if (ids.size() > 2) {
        out.Emit(terms[t].first, terms[t].second);
      } else {
        out.Emit(ids.size() > 0 ? ids[0] : kNoId, ids.size() > 1 ? ids[1] : kNoId, terms[t].second);
      }
    }
  }
}

std::size_t Helpers(std::size_t wanted) {
  const std::size_t threads = GlobalThreadPool.get_thread_count();
  return std::min(wanted, threads > 0 ? threads - 1 : 0);
}

// Ids given with -1 for the constant.
std::vector<uint32_t> IdsOf(const std::vector<int64_t>& given) {
  std::vector<uint32_t> ids;
  for (int64_t id : given) ids.push_back(id < 0 ? kNoId : static_cast<uint32_t>(id));
  return ids;
}

// What `produce(emitter)` emits into the emitter named (as emitted_product names them): the terms, or None
// where the emitter declines or `produce` gives up.
template <typename Produce>
std::optional<nb::tuple> EmittedInto(const std::string& emitter, uint32_t bound, std::size_t helpers,
                                     Produce&& produce) {
  std::optional<TermVector> sum;
  if (emitter == "map") {
    MapEmitter out;
    if (produce(out)) sum = out.Finish();
  } else if (emitter == "packed") {
    PackedEmitter out(*PackedPairKeys::Below(bound));
    if (produce(out)) sum = out.Finish();
  } else if (emitter == "in order") {
    TermAppender out;
    if (produce(out)) sum = out.Finish();
  } else if (emitter == "dense rows") {
    const std::optional<DenseKeys> table = DenseKeys::For(0, bound - 1, UINT32_MAX);
    if (!table) throw std::invalid_argument("a table too large");
    std::atomic<bool> made{true};
    sum = DenseSum::Run(*table, Helpers(helpers), [&](DenseAdder& adder) {
      if (!produce(adder)) made = false;
    });
    if (!made) sum.reset();
  } else {
    throw std::invalid_argument(emitter);
  }
  if (!sum) return std::nullopt;
  return Out(*sum);
}

}  // namespace

void BindTestingSums(nb::module_& m) {
  // The oracle: (keys, coefficients, erased, near_zero).
  m.def("sum_one_by_one", [](const KeyArray& keys, const Doubles& coefficients, std::vector<std::size_t> groups,
                             bool each) {
    const TermVector terms = TermsOf(keys, coefficients);
    const Sequence sequence = OneByOne(terms, Starts(std::move(groups), terms.size()), each);
    return std::make_tuple(Out(sequence.total), sequence.erased, sequence.near_zero);
  }, nb::arg("keys"), nb::arg("coefficients"), nb::arg("groups"), nb::arg("each") = false);

  // The groups' runs (split further at `cuts`) given to a sink whose plan is the partitions: their answer,
  // None where they decline (and the map served the sum).
  m.def("sum_term_groups", [](const KeyArray& keys, const Doubles& coefficients, std::vector<std::size_t> groups,
                              std::vector<std::size_t> cuts, std::optional<std::size_t> expected) -> std::optional<nb::tuple> {
    TermVector terms = TermsOf(keys, coefficients);
    const auto runs = RunsOf(terms.data(), terms.size(), Starts(std::move(groups), terms.size()), std::move(cuts));
    // `expected`: the terms the sink is told to expect (room it keeps for them), the terms' count by default.
    TermSink sink(SumProfile{.terms = expected.value_or(terms.size())}, SumBackend::kPartitions);
    for (const TermRun& run : runs) sink.Add(TermVector(run.data, run.data + run.size), run.group);
    const Poly sum = sink.Take();
    if (sink.served() != SumBackend::kPartitions) return std::nullopt;
    return Out(sum);
  }, nb::arg("keys"), nb::arg("coefficients"), nb::arg("groups"), nb::arg("cuts"), nb::arg("expected") = nb::none());

  // A sink forced onto `backend` ("map", "partitions", "packed", "dense"; "" lets the planner pick) over
  // ids below `bound`, given the groups in order: the first by Start where `start` (its keys distinct; up to
  // its first cut, the rest as terms), each later one as a polynomial where `polys` (its keys distinct) or
  // else as terms split at `cuts`, a round ended after every `round` groups (0: none). One sink makes
  // `sums` sums in turn, sum s of the groups from group s on. Each sum's terms and the backend that served it.
  m.def("sink_sum", [](const KeyArray& keys, const Doubles& coefficients, std::vector<std::size_t> groups,
                       std::vector<std::size_t> cuts, const std::string& backend, uint64_t bound, bool start,
                       bool polys, std::size_t round, std::size_t sums) {
    const TermVector terms = TermsOf(keys, coefficients);
    const std::vector<std::size_t> starts = Starts(std::move(groups), terms.size());
    // Each group's runs: the first group's by `cuts` too, so that Start takes its first run.
    std::vector<std::vector<TermVector>> runs(starts.size());
    std::vector<Poly> as_polys;
    for (const TermRun& run : RunsOf(terms.data(), terms.size(), starts, cuts)) {
      runs[run.group].emplace_back(run.data, run.data + run.size);
    }
    for (std::size_t g = 0; g < starts.size(); ++g) {
      const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : terms.size();
      as_polys.emplace_back(nullptr, TermMap::FromDistinct(TermVector(terms.begin() + starts[g], terms.begin() + end)));
    }
    const SumProfile profile{.id_bound = bound, .terms = terms.size(), .distinct = polys, .sums = sums};
    std::optional<SumBackend> forced;
    if (!backend.empty()) forced = BackendNamed(backend);
    TermSink sink(profile, forced);
    std::vector<std::pair<nb::tuple, std::string>> answers;
    std::vector<Poly> firsts;  // a first run given by Start, held by the sink until its round ends
    firsts.reserve(sums);
    for (std::size_t s = 0; s < sums; ++s) {
      for (std::size_t g = s; g < starts.size(); ++g) {
        const uint32_t group = static_cast<uint32_t>(g - s);
        if (group > 0 && polys) {
          sink.Add(as_polys[g]);
        } else {
          for (std::size_t r = 0; r < runs[g].size(); ++r) {
            if (group == 0 && r == 0 && start && (s == 0 || polys)) {
              sink.Start(firsts.emplace_back(nullptr, TermMap::FromDistinct(runs[g][0])));
            } else {
              sink.Add(TermVector(runs[g][r]), group);
            }
          }
        }
        if (round != 0 && (group + 1) % round == 0) sink.Flush();
      }
      const Poly sum = sink.Take();
      answers.emplace_back(Out(sum), NameOf(sink.served()));
    }
    return answers;
  }, nb::arg("keys"), nb::arg("coefficients"), nb::arg("groups"), nb::arg("cuts"), nb::arg("backend"),
     nb::arg("bound"), nb::arg("start") = false, nb::arg("polys") = false, nb::arg("round") = 0, nb::arg("sums") = 1);

  m.def("set_pooled_packed_from", [](std::size_t terms) {
    const std::size_t before = PooledPackedSumsFrom();
    SetPooledPackedSumsFrom(terms);
    return before;
  });

  // One producer emitting the stream into `emitter` ("map", "packed" over keys below `bound`, "dense rows"
  // over ids [0, bound) on up to `helpers` helpers): the terms, or None where the emitter declines.
  m.def("emitted_sum", [](const KeyArray& keys, const Doubles& coefficients, std::vector<std::size_t> groups,
                          const std::string& emitter, uint32_t bound, std::size_t helpers) -> std::optional<nb::tuple> {
    const TermVector terms = TermsOf(keys, coefficients);
    const std::vector<std::size_t> starts = Starts(std::move(groups), terms.size());
    if (emitter == "map") {
      MapEmitter out;
      EmitStream(out, terms, starts);
      return Out(out.Finish());
    }
    if (emitter == "packed") {
      PackedEmitter out(*PackedPairKeys::Below(bound));
      EmitStream(out, terms, starts);
      std::optional<TermVector> sum = out.Finish();
      if (!sum) return std::nullopt;
      return Out(*sum);
    }
    if (emitter == "dense rows") {
      const std::optional<DenseKeys> table = DenseKeys::For(0, bound - 1, UINT32_MAX);
      if (!table) throw std::invalid_argument("a table too large");
      std::optional<TermVector> sum =
          DenseSum::Run(*table, Helpers(helpers), [&](DenseAdder& adder) { EmitStream(adder, terms, starts); });
      if (!sum) return std::nullopt;
      return Out(*sum);
    }
    throw std::invalid_argument(emitter);
  });

  // The runs lie in a buffer among terms to discard (one before each position of `discarded`); the
  // answer and whether a declined sum left the buffer as it was.
  m.def("sum_term_groups_in_buffer", [](const KeyArray& keys, const Doubles& coefficients,
                                        std::vector<std::size_t> groups, std::vector<std::size_t> cuts,
                                        std::vector<std::size_t> discarded) {
    const TermVector terms = TermsOf(keys, coefficients);
    const std::vector<std::size_t> starts = Starts(std::move(groups), terms.size());
    std::sort(discarded.begin(), discarded.end());
    TermVector buffer;
    std::vector<std::size_t> place(terms.size() + 1);
    std::size_t next = 0;
    for (std::size_t t = 0; t <= terms.size(); ++t) {
      for (; next < discarded.size() && discarded[next] == t; ++next) {
        const uint32_t junk[3] = {7, 7 + static_cast<uint32_t>(t), UINT32_MAX - 1};
        buffer.emplace_back(Symbols(junk, 3), -1.0);
      }
      place[t] = buffer.size();
      if (t < terms.size()) buffer.push_back(terms[t]);
    }
    // The runs as RunsOf makes them, moved to the terms' places in the buffer: a run whose terms are
    // parted by discarded ones is split there.
    std::vector<TermRun> runs;
    for (const TermRun& run : RunsOf(terms.data(), terms.size(), starts, std::move(cuts))) {
      std::size_t t = static_cast<std::size_t>(run.data - terms.data()), end = t + run.size;
      if (t == end) runs.push_back({buffer.data() + place[t], 0, run.group});
      while (t < end) {
        std::size_t stop = t + 1;
        while (stop < end && place[stop] == place[stop - 1] + 1) ++stop;
        runs.push_back({buffer.data() + place[t], stop - t, run.group});
        t = stop;
      }
    }
    const TermVector before = buffer;
    const bool done = SumTermGroupsInBuffer(buffer, runs);
    std::optional<nb::tuple> answer;
    if (done) answer = Out(buffer);
    return std::make_pair(answer, done || buffer == before);
  });

  // The first group (its keys distinct) as a sum of its own with room for every term, the later groups
  // (split at `cuts`) summed onto it: the answer where it was done there, the outcome ("done", "declined",
  // "unsuited"), and whether the sum was left as it was otherwise.
  m.def("sum_term_groups_onto", [](const KeyArray& keys, const Doubles& coefficients, std::vector<std::size_t> groups,
                                   std::vector<std::size_t> cuts) {
    const TermVector terms = TermsOf(keys, coefficients);
    const std::vector<std::size_t> starts = Starts(std::move(groups), terms.size());
    const std::size_t first = starts.size() > 1 ? starts[1] : terms.size();
    TermVector sum;
    sum.reserve(terms.size());
    sum.insert(sum.end(), terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(first));
    std::vector<TermRun> runs{{sum.data(), sum.size(), 0}};
    std::vector<std::size_t> later(starts.begin() + (starts.size() > 1 ? 1 : starts.size()), starts.end());
    for (std::size_t& start : later) start -= first;
    for (std::size_t& cut : cuts) cut = cut > first ? cut - first : 0;
    for (TermRun run : RunsOf(terms.data() + first, terms.size() - first, later, std::move(cuts))) {
      ++run.group;
      runs.push_back(run);
    }
    const TermVector before = sum;
    const std::optional<bool> done = SumTermGroupsOnto(sum, runs);
    std::optional<nb::tuple> answer;
    if (done && *done) answer = Out(sum);
    const char* outcome = !done ? "unsuited" : *done ? "done" : "declined";
    return std::make_tuple(answer, std::string(outcome), (done && *done) || sum == before);
  });

  // One table over ids below `bound`, driven by a script of steps (op, keys, coefficients, extra):
  // "start" (Start), "add" (Add of the terms), "move" (Add taking the terms), "stream" (Add of the terms
  // as a stream of rows starting at `extra`), "square" (Add of LinearSquareStream over d: one id a row,
  // -1 the constant, `extra` the kinds), "reserve" (Reserve of `extra[0]` terms), "take" (Take) and
  // "release" (Release). Each step answers: a bool, or the terms taken.
  using Step = std::tuple<std::string, KeyArray, Doubles, std::vector<int64_t>>;
  m.def("dense_term_sum", [](uint32_t bound, const std::vector<Step>& script) {
    DenseTermSum sum(bound);
    std::vector<nb::object> answers;
    for (const auto& [op, keys, coefficients, extra] : script) {
      TermVector terms = op == "square" ? TermVector() : TermsOf(keys, coefficients);
      if (op == "start") {
        answers.push_back(nb::cast(sum.Start(terms.data(), terms.size())));
      } else if (op == "add") {
        answers.push_back(nb::cast(sum.Add(terms.data(), terms.size())));
      } else if (op == "move") {
        answers.push_back(nb::cast(sum.Add(std::move(terms))));
      } else if (op == "stream") {
        std::vector<std::size_t> rows(extra.begin(), extra.end());
        answers.push_back(nb::cast(sum.Add(RowStream(terms, Starts(std::move(rows), terms.size())))));
      } else if (op == "square") {
        std::vector<int64_t> ids;
        for (std::size_t t = 0; t < keys.shape(0); ++t) ids.push_back(keys(t, 0));
        const std::vector<double> c(coefficients.data(), coefficients.data() + coefficients.shape(0));
        const LinearSquare square = SquareOf(ids, c, std::vector<uint8_t>(extra.begin(), extra.end()), -1, {}, {});
        const LinearSquareStream stream(square);
        if (!stream.ready()) throw std::invalid_argument("a square the stream does not take");
        answers.push_back(nb::cast(sum.Add(stream)));
      } else if (op == "reserve") {
        sum.Reserve(static_cast<std::size_t>(extra.at(0)));
        answers.push_back(nb::none());
      } else if (op == "take") {
        answers.push_back(Out(sum.Take()));
      } else if (op == "release") {
        answers.push_back(Out(sum.Release()));
      } else {
        throw std::invalid_argument(op);
      }
    }
    return answers;
  });

  // PackedPairKeys over [lo, hi], or below `count`: (lo, bits), None where they do not fit.
  m.def("packed_keys_for", [](uint32_t lo, uint32_t hi) {
    const PackedPairKeys keys = PackedPairKeys::For(lo, hi);
    return std::make_pair(keys.lo, keys.bits);
  });
  m.def("packed_keys_below", [](std::size_t count) -> std::optional<std::pair<uint32_t, unsigned>> {
    const std::optional<PackedPairKeys> keys = PackedPairKeys::Below(count);
    if (!keys) return std::nullopt;
    return std::make_pair(keys->lo, keys->bits);
  });
  // Each key packed (from its Symbols) and unpacked again.
  m.def("packed_round_trip", [](uint32_t lo, unsigned bits, const KeyArray& keys) {
    const PackedPairKeys packing{lo, bits};
    TermVector out;
    for (std::size_t t = 0; t < keys.shape(0); ++t) out.emplace_back(packing.Unpack(packing.Pack(KeyAt(keys, t))), 1.0);
    return Out(out);
  });

  // SumPackedTerms over keys packed by (lo, bits); positions flagged in `holes` hold no term, and group
  // starts count them.
  m.def("sum_packed_terms", [](const KeyArray& keys, const Doubles& coefficients, const Flags& holes,
                               std::vector<std::size_t> groups, uint32_t lo, unsigned bits,
                               std::size_t room) -> std::optional<nb::tuple> {
    const std::size_t n = keys.shape(0);
    if (holes.shape(0) != n || coefficients.shape(0) != n) throw std::length_error("stream lengths");
    const PackedPairKeys packing{lo, bits};
    std::vector<uint64_t> packed(n);
    std::vector<double> c(n);
    for (std::size_t t = 0; t < n; ++t) {
      packed[t] = holes(t) ? kNoPackedTerm : packing.Pack(KeyAt(keys, t));
      c[t] = coefficients(t);
    }
    std::optional<TermVector> sum =
        SumPackedTerms(packing, packed.data(), c.data(), n, Starts(std::move(groups), n), room);
    if (!sum) return std::nullopt;
    if (sum->capacity() < sum->size() + room) throw std::logic_error("the room asked for is missing");
    return Out(*sum);
  });

  // The sums in turn, each emitted as one group into the packed sink (the thread's one table, cleared
  // first and trimmed after), keys packed by (lo, bits).
  using PackedSumCase = std::pair<KeyArray, Doubles>;
  m.def("packed_sum", [](const std::vector<PackedSumCase>& sums, uint32_t lo, unsigned bits) {
    const PackedPairKeys packing{lo, bits};
    std::vector<nb::tuple> answers;
    for (const auto& [keys, coefficients] : sums) {
      PackedEmitter sum(packing);
      for (std::size_t t = 0; t < keys.shape(0); ++t) sum.Emit(KeyAt(keys, t), coefficients(t));
      answers.push_back(Out(*sum.Finish()));
    }
    return answers;
  });

  // DenseSum over ids [lo, hi] on up to `helpers` helpers of this module's pool: whole (per_piece 0) or
  // in pieces of `per_piece` positions (the stream padded with holes to whole pieces). "keys" where the
  // table does not fit, "declined", or the terms.
  m.def("dense_sum", [](const KeyArray& keys, const Doubles& coefficients, const Flags& holes,
                        std::vector<std::size_t> groups, uint32_t lo, uint32_t hi, std::size_t helpers,
                        uint64_t per_piece) -> nb::object {
    const std::size_t n = keys.shape(0);
    if (holes.shape(0) != n || coefficients.shape(0) != n) throw std::length_error("stream lengths");
    const TermVector terms = TermsOf(keys, coefficients);
    const std::vector<std::size_t> starts = Starts(std::move(groups), n);
    const uint64_t pieces = per_piece == 0 ? 0 : (n + per_piece - 1) / per_piece;
    const uint64_t positions = per_piece == 0 ? n : pieces * per_piece;
    const std::optional<DenseKeys> table = DenseKeys::For(lo, hi, positions);
    if (!table) return nb::str("keys");
    // The group of each position, and the additions of positions [first, last) in order.
    const auto group_of = [&](uint64_t t) {
      return static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), t) - starts.begin() - 1);
    };
    const auto enumerate = [&](DenseAdder& adder, uint64_t first, uint64_t last) {
      if (first < last) adder.SetGroup(group_of(first));
      for (uint64_t t = first; t < last && !adder.failed(); ++t) {
        if (t > first && group_of(t) != group_of(t - 1)) adder.SetGroup(group_of(t));
        if (t >= n || holes(t)) {
          adder.Skip(1);
        } else {
          adder.Add(terms[t].first, terms[t].second);
        }
      }
    };
    std::optional<TermVector> sum;
    if (per_piece == 0) {
      sum = DenseSum::Run(*table, Helpers(helpers), [&](DenseAdder& adder) { enumerate(adder, 0, n); });
    } else {
      std::vector<uint64_t> group_starts(starts.begin(), starts.end());
      sum = DenseSum::Run(*table, Helpers(helpers), pieces, per_piece, group_starts,
                          [&](DenseAdder& adder, uint64_t first, uint64_t last) {
                            enumerate(adder, first * per_piece, last * per_piece);
                          });
    }
    if (!sum) return nb::str("declined");
    return Out(*sum);
  });

  // The product of two linear factors given term by term (-1: the constant) over variables of `types`,
  // by the producer summed as the planner picks, or by the term-map form of LinearProductTerms.
  m.def("linear_product", [](const std::vector<uint8_t>& types, const std::vector<int64_t>& ida,
                             const std::vector<double>& ca, const std::vector<int64_t>& idb,
                             const std::vector<double>& cb, bool maps) -> std::optional<nb::tuple> {
    const auto allocator = AllocatorOf(types);
    const std::vector<uint32_t> a = IdsOf(ida), b = IdsOf(idb);
    if (!maps) {
      const LinearProduct walk(a, ca, b, cb, [&](std::size_t i) { return SquareOf(a[i], *allocator); });
      return Out(*SumNamed(walk.Bound(), TermVector(), [&](auto& out) {
        out.Group(0);
        walk.Rows(0, walk.rows(), out);
        return true;
      }));
    }
    const auto map = [](const std::vector<uint32_t>& factor, const std::vector<double>& c) {
      TermVector terms;
      for (std::size_t t = 0; t < factor.size(); ++t) {
        terms.emplace_back(factor[t] == kNoId ? Symbols() : Symbols(&factor[t], 1), c[t]);
      }
      return TermMap::FromDistinct(std::move(terms));
    };
    TermMap product;
    if (!LinearProductTerms(map(a, ca), map(b, cb), *allocator, product)) return std::nullopt;
    return Out(product.data(), product.size());
  });

  // d^2 by LinearSquare::Terms (None where it declines), what Inspect finds (None where it declines:
  // which of d's and of the replacement's terms hold a variable that some term keeps, whether every
  // term is constant), and where no variable is replaced, the square streamed into a DenseTermSum
  // (None where the stream does not take it).
  m.def("linear_square", [](const std::vector<int64_t>& ids, const std::vector<double>& coefficients,
                            const std::vector<uint8_t>& types, int64_t replaced,
                            const std::vector<int64_t>& replacement_ids,
                            const std::vector<double>& replacement_coefficients) {
    const LinearSquare square = SquareOf(ids, coefficients, types, replaced, replacement_ids, replacement_coefficients);
    std::optional<nb::tuple> terms, streamed;
    std::optional<std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, bool>> scanned;
    TermVector out;
    if (square.Terms(out)) terms = Out(out);
    LinearSquare::Scan scan;
    if (square.Inspect(scan)) scanned = std::make_tuple(scan.present, scan.replacement_present, scan.constant);
    const LinearSquareStream stream(square);
    if (stream.ready()) {
      DenseTermSum sum(static_cast<uint32_t>(std::max<uint64_t>(stream.IdBound(), 1)));
      sum.Start(nullptr, 0);
      if (sum.Add(stream)) streamed = Out(sum.Take());
    }
    return std::make_tuple(terms, scanned, streamed);
  });

  // Products of linear factors emitted into `emitter` ("map", "packed" over keys below `bound`, "dense
  // rows" over ids [0, bound) on up to `helpers` helpers, "in order"): the terms, or None where the
  // emitter or the producer declines. A product of two factors over variables of `types`, or the square of
  // d as linear_square takes it.
  m.def("emitted_product", [](const std::vector<uint8_t>& types, const std::vector<int64_t>& ida,
                              const std::vector<double>& ca, const std::vector<int64_t>& idb,
                              const std::vector<double>& cb, const std::string& emitter, uint32_t bound,
                              std::size_t helpers) {
    const auto allocator = AllocatorOf(types);
    const std::vector<uint32_t> a = IdsOf(ida), b = IdsOf(idb);
    const LinearProduct walk(a, ca, b, cb, [&](std::size_t i) { return SquareOf(a[i], *allocator); });
    return EmittedInto(emitter, bound, helpers, [&](auto& out) {
      out.Group(0);
      walk.Rows(0, walk.rows(), out);
      return true;
    });
  });
  m.def("emitted_square", [](const std::vector<int64_t>& ids, const std::vector<double>& coefficients,
                             const std::vector<uint8_t>& types, int64_t replaced,
                             const std::vector<int64_t>& replacement_ids,
                             const std::vector<double>& replacement_coefficients, const std::string& emitter,
                             uint32_t bound, std::size_t helpers) {
    const LinearSquare square = SquareOf(ids, coefficients, types, replaced, replacement_ids, replacement_coefficients);
    return EmittedInto(emitter, bound, helpers, [&](auto& out) { return square.Emit(out); });
  });

  // SumScaledDense (None where it declines) or SumScaled, of polynomials over Binary variables
  // (polynomial j holds terms [ends[j - 1], ends[j])) times numbers, planned for `uses` sums.
  m.def("sum_scaled", [](std::size_t variables, const KeyArray& keys, const Doubles& coefficients,
                         const std::vector<std::size_t>& ends, const Doubles& numbers, std::size_t uses,
                         bool dense_only) -> std::optional<nb::tuple> {
    const auto allocator = AllocatorOf(std::vector<uint8_t>(variables, 0));
    const std::vector<Poly> polys = PolysOf(allocator, keys, coefficients, ends);
    if (numbers.shape(0) != polys.size()) throw std::length_error("one number a polynomial");
    const ScaledPolys plan = PlanScaledPolys(polys.data(), 1, polys.size(), uses);
    Poly target;
    std::vector<uint32_t> places;
    if (dense_only) {
      if (!SumScaledDense(plan, polys.data(), 1, numbers.data(), 1, polys.size(), target, places)) return std::nullopt;
    } else {
      SumScaled(plan, polys.data(), 1, numbers.data(), 1, polys.size(), target, places);
    }
    return Out(target);
  });

  // SumProducts of left[j] · right[j] over j, the polynomials over variables of `types`: the terms and the
  // backend that served.
  m.def("sum_products", [](const std::vector<uint8_t>& types, const KeyArray& left_keys,
                           const Doubles& left_coefficients, const std::vector<std::size_t>& left_ends,
                           const KeyArray& right_keys, const Doubles& right_coefficients,
                           const std::vector<std::size_t>& right_ends) {
    const auto allocator = AllocatorOf(types);
    const std::vector<Poly> left = PolysOf(allocator, left_keys, left_coefficients, left_ends);
    const std::vector<Poly> right = PolysOf(allocator, right_keys, right_coefficients, right_ends);
    if (left.size() != right.size()) throw std::length_error("one right polynomial a left one");
    Poly target;
    const SumBackend served = SumProducts(left.data(), 1, right.data(), 1, left.size(), target);
    return std::make_pair(Out(target), NameOf(served));
  });

  // A polynomial whose term map has no index yet (as a large sum leaves it) plus others, by `how`:
  // "+=", "-=", "+", "-" (one other) or "add_all" (AddAll of every other). Polynomial j of the others
  // holds terms [ends[j - 1], ends[j]).
  m.def("poly_add", [](const KeyArray& keys, const Doubles& coefficients, const KeyArray& other_keys,
                       const Doubles& other_coefficients, const std::vector<std::size_t>& ends,
                       const std::string& how) {
    Poly target(nullptr, TermMap::FromDistinct(TermsOf(keys, coefficients)));
    const std::vector<Poly> others = PolysOf(nullptr, other_keys, other_coefficients, ends);
    if (how == "add_all") {
      std::vector<const Poly*> pointers;
      for (const Poly& other : others) pointers.push_back(&other);
      target.AddAll(pointers);
      return Out(target);
    }
    if (others.size() != 1) throw std::invalid_argument("one other polynomial");
    if (how == "+=") return Out(target += others[0]);
    if (how == "-=") return Out(target -= others[0]);
    if (how == "+") return Out(std::move(target) + others[0]);
    if (how == "-") return Out(std::move(target) - others[0]);
    throw std::invalid_argument(how);
  });

  // The packed backend in both its modes and the dense table filled both ways, over ids below `ids`, each
  // summing the streams in turn as one group apiece, so that the thread's packed index and one dense table
  // are reused: per sum and mode ("packed one thread", "packed pool", "dense in place", "dense rows") the
  // terms, None where the mode declines.
  m.def("merged_backends", [](const std::vector<std::pair<KeyArray, Doubles>>& sums, uint32_t ids, std::size_t helpers) {
    const PackedPairKeys packing = *PackedPairKeys::Below(ids);
    const DenseKeys table = *DenseKeys::For(0, ids - 1, UINT32_MAX);
    DenseTermSum in_place(ids);
    std::vector<std::pair<std::string, std::optional<nb::tuple>>> answers;
    const auto answer = [&](const char* mode, std::optional<TermVector> sum) {
      answers.emplace_back(mode, sum ? std::optional<nb::tuple>(Out(*sum)) : std::nullopt);
    };
    for (const auto& [keys, coefficients] : sums) {
      const TermVector terms = TermsOf(keys, coefficients);
      const std::vector<std::size_t> starts{0};
      PackedEmitter one_thread(packing);
      EmitStream(one_thread, terms, starts);
      answer("packed one thread", one_thread.Finish());
      std::vector<uint64_t> packed;
      std::vector<double> c;
      for (const Term& term : terms) packed.push_back(packing.Pack(term.first)), c.push_back(term.second);
      answer("packed pool", SumPackedTerms(packing, packed.data(), c.data(), terms.size(), starts));
      in_place.Start(nullptr, 0);
      answer("dense in place", in_place.Add(terms.data(), terms.size()) ? std::optional(in_place.Take()) : std::nullopt);
      answer("dense rows", DenseSum::Run(table, Helpers(helpers), [&](DenseAdder& adder) { EmitStream(adder, terms, starts); }));
    }
    return answers;
  });
}

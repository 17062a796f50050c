#include "constraint/constraint_blocks.hpp"

#include <atomic>
#include <memory>
#include <new>

#include "module/memory_release.hpp"

namespace libzor {
namespace {

// What an allocation of `bytes` takes from the allocator, its own record of it included.
constexpr std::size_t AllocatedBytes(std::size_t bytes) { return (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15}; }

// The terms a polynomial holds on the heap.
std::size_t HeapBytes(const Poly& poly) {
  return poly.size() > 1 ? AllocatedBytes(poly.terms().values_container().capacity() * sizeof(Term)) : 0;
}

}  // namespace

// A penalty in a block is counted by its own block.
std::size_t ConstraintBlocks::HeldBytes(const Constraint::Core& core) { return HeapBytes(core.conditional.left); }
std::size_t ConstraintBlocks::HeldBytes(const Poly& poly) { return HeapBytes(poly); }
std::size_t ConstraintBlocks::HeldBytes(const Constraint&) { return 0; }

// What the blocks of one bulk freed; the last to go hands memory back where the bulk was large.
struct ConstraintBlocks::Batch {
  ~Batch() {
    if (freed.load(std::memory_order_relaxed) >= kReleaseBytes) ReleaseFreeMemory();
  }
  std::atomic<std::size_t> freed{0};
};

ConstraintBlocks::Group::Group() : batch_(std::make_shared<Batch>()) {}

// Room for kSize objects, constructed one after another; destroys those it holds.
template <typename T>
struct ConstraintBlocks::Block {
  static constexpr std::size_t kSize = 64;

  explicit Block(std::shared_ptr<Batch> batch) : batch(std::move(batch)) {}
  ~Block() {
    std::size_t bytes = AllocatedBytes(sizeof(Block));
    for (std::size_t i = used; i > 0; --i) {
      bytes += HeldBytes(items[i - 1]);
      std::destroy_at(&items[i - 1]);
    }
    NoteBulkFree(bytes);
    batch->freed.fetch_add(bytes, std::memory_order_relaxed);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool full() const { return used == kSize; }
  T* next() { return &items[used]; }

  const std::shared_ptr<Batch> batch;
  std::size_t used = 0;
  union {
    T items[kSize];
  };
};

template <typename T>
std::shared_ptr<ConstraintBlocks::Block<T>> ConstraintBlocks::NewBlock() {
  if (!batch_) batch_ = std::make_shared<Batch>();
  return std::make_shared<Block<T>>(batch_);
}

std::shared_ptr<Constraint> ConstraintBlocks::MakeOver(Conditional&& conditional, std::shared_ptr<const Poly> penalty,
                                                       std::shared_ptr<const PenaltySource> source, LhsRange range,
                                                       ShortText label, PenaltyFormulation formulation) {
  if (!cores_ || cores_->full()) cores_ = NewBlock<Constraint::Core>();
  // Made in its place: a core moved in would move its left side once more.
  auto* made_core = new (cores_->next())
      Constraint::Core(std::move(conditional), std::move(penalty), std::move(source));
  ++cores_->used;
  if (!constraints_ || constraints_->full()) constraints_ = NewBlock<Constraint>();
  // A constraint whose warning throws is not counted, and its core stays unused in its block.
  auto* made = new (constraints_->next()) Constraint(std::shared_ptr<Constraint::Core>(cores_, made_core), range,
                                                     std::move(label), formulation);
  ++constraints_->used;
  return std::shared_ptr<Constraint>(constraints_, made);
}

std::shared_ptr<Constraint> ConstraintBlocks::Make(Conditional&& conditional, LhsRange range, ShortText label,
                                                   PenaltyFormulation formulation) {
  return MakeOver(std::move(conditional), nullptr, nullptr, range, std::move(label), formulation);
}

std::shared_ptr<Constraint> ConstraintBlocks::Make(Conditional&& conditional, std::shared_ptr<const Poly> penalty,
                                                   std::shared_ptr<const PenaltySource> source, ShortText label) {
  return MakeOver(std::move(conditional), std::move(penalty), std::move(source), std::nullopt, std::move(label),
                  PenaltyFormulation::Default);
}

std::shared_ptr<Constraint> ConstraintBlocks::MakePlanned(Conditional&& conditional, const PenaltyPlan& plan,
                                                          ShortText label) {
  std::shared_ptr<Constraint> made = MakeOver(std::move(conditional), nullptr, nullptr, std::nullopt, std::move(label),
                                              PenaltyFormulation::Default);
  made->core_->plan = plan;
  return made;
}

std::shared_ptr<const Poly> ConstraintBlocks::Hold(Poly&& poly) {
  if (!polys_ || polys_->full()) polys_ = NewBlock<Poly>();
  Poly* held = std::construct_at(polys_->next(), std::move(poly));
  ++polys_->used;
  return std::shared_ptr<const Poly>(polys_, held);
}

}  // namespace libzor

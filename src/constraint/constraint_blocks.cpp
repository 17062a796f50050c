#include "constraint/constraint_blocks.hpp"

#include <memory>
#include <new>

#include "module/memory_release.hpp"

namespace libzor {
namespace {

// The terms a polynomial holds on the heap.
std::size_t HeapBytes(const Poly& poly) {
  return poly.size() > 1 ? poly.terms().values_container().capacity() * sizeof(Term) : 0;
}

}  // namespace

// A penalty in a block is counted by its own block.
std::size_t ConstraintBlocks::HeldBytes(const Constraint::Core& core) { return HeapBytes(core.conditional.left); }
std::size_t ConstraintBlocks::HeldBytes(const Poly& poly) { return HeapBytes(poly); }
std::size_t ConstraintBlocks::HeldBytes(const Constraint&) { return 0; }

// Room for kSize objects, constructed one after another; destroys those it holds.
template <typename T>
struct ConstraintBlocks::Block {
  static constexpr std::size_t kSize = 64;

  Block() {}
  ~Block() {
    std::size_t bytes = sizeof(Block);
    for (std::size_t i = used; i > 0; --i) {
      bytes += HeldBytes(items[i - 1]);
      std::destroy_at(&items[i - 1]);
    }
    NoteBulkFree(bytes);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool full() const { return used == kSize; }
  T* next() { return &items[used]; }

  std::size_t used = 0;
  union {
    T items[kSize];
  };
};

std::shared_ptr<Constraint> ConstraintBlocks::MakeOver(Constraint::Core&& core, LhsRange range, std::string label,
                                                       PenaltyFormulation formulation) {
  if (!cores_ || cores_->full()) cores_ = std::make_shared<Block<Constraint::Core>>();
  Constraint::Core* made_core = std::construct_at(cores_->next(), std::move(core));
  ++cores_->used;
  if (!constraints_ || constraints_->full()) constraints_ = std::make_shared<Block<Constraint>>();
  // A constraint whose warning throws is not counted, and its core stays unused in its block.
  auto* made = new (constraints_->next()) Constraint(std::shared_ptr<Constraint::Core>(cores_, made_core), range,
                                                     std::move(label), formulation);
  ++constraints_->used;
  return std::shared_ptr<Constraint>(constraints_, made);
}

std::shared_ptr<Constraint> ConstraintBlocks::Make(Conditional&& conditional, LhsRange range, std::string label,
                                                   PenaltyFormulation formulation) {
  return MakeOver(Constraint::Core{std::move(conditional), nullptr, nullptr, std::nullopt, nullptr}, range,
                  std::move(label), formulation);
}

std::shared_ptr<Constraint> ConstraintBlocks::Make(Conditional&& conditional, std::shared_ptr<const Poly> penalty,
                                                   std::shared_ptr<const PenaltySource> source, std::string label) {
  return MakeOver(Constraint::Core{std::move(conditional), std::move(penalty), nullptr, std::nullopt, std::move(source)},
                  std::nullopt, std::move(label), PenaltyFormulation::Default);
}

std::shared_ptr<const Poly> ConstraintBlocks::Hold(Poly&& poly) {
  if (!polys_ || polys_->full()) polys_ = std::make_shared<Block<Poly>>();
  Poly* held = std::construct_at(polys_->next(), std::move(poly));
  ++polys_->used;
  return std::shared_ptr<const Poly>(polys_, held);
}

}  // namespace libzor

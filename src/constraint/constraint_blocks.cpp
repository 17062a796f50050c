#include "constraint/constraint_blocks.hpp"

#include <memory>
#include <new>

namespace libzor {

// Room for kSize objects, constructed one after another; destroys those it holds.
template <typename T>
struct ConstraintBlocks::Block {
  static constexpr std::size_t kSize = 64;

  Block() {}
  ~Block() {
    for (std::size_t i = used; i > 0; --i) std::destroy_at(&items[i - 1]);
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

std::shared_ptr<Constraint> ConstraintBlocks::Make(Conditional&& conditional, LhsRange range, std::string label,
                                                   PenaltyFormulation formulation) {
  if (!cores_ || cores_->full()) cores_ = std::make_shared<Block<Constraint::Core>>();
  Constraint::Core* core =
      std::construct_at(cores_->next(), Constraint::Core{std::move(conditional), nullptr, nullptr, std::nullopt, nullptr});
  ++cores_->used;
  if (!constraints_ || constraints_->full()) constraints_ = std::make_shared<Block<Constraint>>();
  // A constraint whose warning throws is not counted, and its core stays unused in its block.
  auto* made = new (constraints_->next()) Constraint(std::shared_ptr<Constraint::Core>(cores_, core), range,
                                                     std::move(label), formulation);
  ++constraints_->used;
  return std::shared_ptr<Constraint>(constraints_, made);
}

}  // namespace libzor

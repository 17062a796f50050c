// A polynomial's hold on its allocator: owned, or borrowed from the array that anchors it.
#pragma once

#include <cassert>
#include <memory>
#include <utility>

#include "core/variable_allocator.hpp"

namespace libzor {

namespace poly_buffer_detail {
class BorrowedAllocators;
}

/// An allocator that an element of an array points at without owning it: the array holds the allocator's
/// anchor (AllocatorAnchor) from before its first such element is made until after its last one ends.
/// Making or dropping such an element then writes no shared count, a locked instruction on one cache
/// line that every thread building a large array would otherwise share. Only the array's record of its
/// anchors (poly_buffer_detail::BorrowedAllocators) makes one, once it holds the anchor. The rule: an
/// element never outlives the array anchoring its allocator; debug builds count each allocator's
/// borrowing holds and assert that none is left when its last anchor goes.
class BorrowedAllocator {
 public:
  VariableAllocator* get() const { return allocator_; }

 private:
  friend class poly_buffer_detail::BorrowedAllocators;
  explicit BorrowedAllocator(VariableAllocator* allocator) : allocator_(allocator) {}

  VariableAllocator* allocator_;
};

/// A polynomial's allocator: a shared handle that owns it, or a BorrowedAllocator. A copy or a move owns
/// the allocator whatever its source holds, so a borrowing hold never leaves the element it was made for.
class PolyAllocator {
 public:
  using Owner = std::shared_ptr<VariableAllocator>;

  PolyAllocator() noexcept = default;
  PolyAllocator(Owner owner) noexcept : handle_(std::move(owner)) {}
  explicit PolyAllocator(BorrowedAllocator borrowed) noexcept : handle_(Owner(), borrowed.get()) { NoteBorrowed(); }
  PolyAllocator(const PolyAllocator& other) : handle_(other.owner()) {}
  PolyAllocator(PolyAllocator&& other) noexcept : handle_(std::move(other).TakeOwner()) {}
  PolyAllocator& operator=(const PolyAllocator& other) {
    if (this != &other) Reset(other.owner());
    return *this;
  }
  PolyAllocator& operator=(PolyAllocator&& other) noexcept {
    if (this != &other) Reset(std::move(other).TakeOwner());
    return *this;
  }
  ~PolyAllocator() { NoteReturned(); }

  /// Whether the hold is borrowed: a pointer without a control block, which no owning handle is.
  bool borrowed() const { return handle_ && !Owner().owner_before(handle_); }
  /// An owning handle, null without an allocator.
  const Owner& owner() const { return borrowed() ? handle_->anchor.owner() : handle_; }
  /// The owning handle, moved out where this hold owns it.
  Owner TakeOwner() && noexcept {
    if (borrowed()) return handle_->anchor.owner();
    return std::move(handle_);
  }

  VariableAllocator* get() const { return handle_.get(); }
  VariableAllocator& operator*() const { return *handle_; }
  VariableAllocator* operator->() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }
  friend bool operator==(const PolyAllocator& a, const PolyAllocator& b) { return a.get() == b.get(); }

 private:
  void Reset(Owner owner) noexcept {
    NoteReturned();
    handle_ = std::move(owner);
  }
#ifdef NDEBUG
  void NoteBorrowed() const {}
  void NoteReturned() const {}
#else
  void NoteBorrowed() const { handle_->anchor.NoteBorrowed(); }
  void NoteReturned() const {
    if (borrowed()) handle_->anchor.NoteReturned();
  }
#endif

  // Borrowed: aliases an empty handle, so that it counts nothing and owner_before tells it apart.
  Owner handle_;
};

}  // namespace libzor

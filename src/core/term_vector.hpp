// Terms in order: the vector that holds them, and room after its last term that threads fill in place.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/symbols.hpp"

namespace libzor {

/// One (key, coefficient) pair.
using Term = std::pair<Symbols, double>;

namespace term_vector_detail {

/// What the vector is handed for a slot whose term UnbuiltTerms' filler constructed: nothing to construct.
struct Built {
  // Named only by the vector's assignment of an empty range (its insert at the end), never run.
  operator Term() const { return Term(); }
};

/// `count` slots of Built, for the vector's insert of a range.
class BuiltSlots {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Built;
  using difference_type = std::ptrdiff_t;
  using pointer = const Built*;
  using reference = Built;

  explicit BuiltSlots(std::size_t at) : at_(static_cast<difference_type>(at)) {}
  Built operator*() const { return {}; }
  Built operator[](difference_type) const { return {}; }
  BuiltSlots& operator++() { ++at_; return *this; }
  BuiltSlots operator++(int) { BuiltSlots old = *this; ++at_; return old; }
  BuiltSlots& operator--() { --at_; return *this; }
  BuiltSlots& operator+=(difference_type n) { at_ += n; return *this; }
  BuiltSlots& operator-=(difference_type n) { at_ -= n; return *this; }
  friend BuiltSlots operator+(BuiltSlots it, difference_type n) { return it += n; }
  friend difference_type operator-(const BuiltSlots& a, const BuiltSlots& b) { return a.at_ - b.at_; }
  friend bool operator==(const BuiltSlots& a, const BuiltSlots& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const BuiltSlots& a, const BuiltSlots& b) { return a.at_ <=> b.at_; }

 private:
  difference_type at_;
};

}  // namespace term_vector_detail

/// The standard allocator, except that a slot handed over as built (UnbuiltTerms::Finish) is taken as it is.
template <typename T>
struct TermAllocator : std::allocator<T> {
  using value_type = T;
  TermAllocator() noexcept = default;
  template <typename U>
  TermAllocator(const TermAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr ((std::is_same_v<std::remove_cvref_t<Args>, term_vector_detail::Built> && ...) &&
                  sizeof...(Args) == 1) {
      // Constructed in place before the vector took the slot.
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using TermVector = std::vector<Term, TermAllocator<Term>>;

/// Room after the last term of a vector for terms constructed in place (std::construct_at), each slot at
/// most once, from any thread, before the vector holds them: a buffer of millions of terms is then written
/// once, by the threads that fill it, rather than cleared on one thread first. The vector keeps its own
/// terms meanwhile, and must not change until Finish hands it the built ones. Room dropped unfinished
/// leaves the vector as it was and destroys nothing built in it: a filler that fails builds the rest
/// of its slots as empty terms and finishes, so that the vector destroys them.
class UnbuiltTerms {
 public:
  /// Room for `count` terms after the last of `terms`, whose storage grows for them now.
  UnbuiltTerms(TermVector& terms, std::size_t count) : terms_(terms), count_(count) {
    terms.reserve(terms.size() + count);
    slots_ = terms.data() + terms.size();
  }
  UnbuiltTerms(const UnbuiltTerms&) = delete;
  UnbuiltTerms& operator=(const UnbuiltTerms&) = delete;

  /// Slot 0, the place after the vector's last term.
  Term* data() const { return slots_; }
  std::size_t size() const { return count_; }

  /// Slots [0, built) hold constructed terms: the vector holds them from now on, after its own.
  void Finish(std::size_t built) {
    assert(built <= count_ && terms_.data() + terms_.size() == slots_ && "the vector changed under its room");
    // Within the capacity reserved above: nothing moves, and the allocator constructs nothing.
    terms_.insert(terms_.end(), term_vector_detail::BuiltSlots(0), term_vector_detail::BuiltSlots(built));
    count_ = 0;
  }
  void Finish() { Finish(count_); }

 private:
  TermVector& terms_;
  std::size_t count_;
  Term* slots_;
};

}  // namespace libzor

// Terms that several term maps read and none changes.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/term_vector.hpp"

namespace libzor {

/// Terms that several maps hold read-only (TermMap::Over): a large polynomial held once by owners that
/// only read it. A map copies them before its first change, or takes them if it is their last holder.
/// Given at once, or made by a subclass on the first read, by whichever thread reads first, once.
class SharedTerms {
 public:
  /// Terms given now.
  explicit SharedTerms(TermVector terms) noexcept : terms_(std::move(terms)), size_(terms_.size()), made_(true) {}
  SharedTerms(const SharedTerms&) = delete;
  SharedTerms& operator=(const SharedTerms&) = delete;
  virtual ~SharedTerms() = default;

  /// How many terms there are, made or not.
  std::size_t size() const { return size_; }
  /// The terms, made if they are not yet.
  const TermVector& terms() const {
    if (!made_.load(std::memory_order_acquire)) Make();
    return terms_;
  }
  /// The terms moved out, for their last holder.
  TermVector Take() {
    terms();
    return std::move(terms_);
  }

 protected:
  /// `size` terms that Build makes on the first read.
  explicit SharedTerms(std::size_t size) noexcept : size_(size), made_(false) {}
  /// The terms, size() of them: called once, under a lock. Given terms are never built.
  virtual TermVector Build() const { return {}; }

 private:
  void Make() const;

  mutable TermVector terms_;
  std::size_t size_;
  mutable std::atomic<bool> made_;
};

}  // namespace libzor

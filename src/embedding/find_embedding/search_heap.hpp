// The priority queue of the chain searches: a 4-ary min-heap over storage that the
// caller sized once for every qubit (a qubit enters a search at most once), so pushes
// never allocate. Entries order by distance, then by the searching variable's tie rank;
// ranks are distinct, so the pop order is fully determined.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libzor::find_embedding {

struct heap_entry {
  int64_t distance;  ///< primary key
  int tie;           ///< secondary key: the qubit's rank
  int qubit;         ///< payload
};

class search_heap {
 public:
  search_heap() = default;
  explicit search_heap(heap_entry* storage) : data_(storage) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const heap_entry& top() const { return data_[0]; }
  void clear() { size_ = 0; }

  void push(int qubit, int tie, int64_t distance) {
    const heap_entry entry{distance, tie, qubit};
    std::size_t hole = size_++;
    while (hole > 0) {
      const std::size_t parent = (hole - 1) >> 2;
      if (!before(entry, data_[parent])) break;
      data_[hole] = data_[parent];
      hole = parent;
    }
    data_[hole] = entry;
  }

  heap_entry pop() {
    const heap_entry first = data_[0];
    const heap_entry last = data_[--size_];
    if (size_ == 0) return first;
    std::size_t hole = 0;
    for (;;) {
      const std::size_t child = 4 * hole + 1;
      if (child >= size_) break;
      std::size_t best = child;
      const std::size_t end = child + 4 < size_ ? child + 4 : size_;
      for (std::size_t c = child + 1; c < end; ++c) {
        if (before(data_[c], data_[best])) best = c;
      }
      if (!before(data_[best], last)) break;
      data_[hole] = data_[best];
      hole = best;
    }
    data_[hole] = last;
    return first;
  }

 private:
  static bool before(const heap_entry& a, const heap_entry& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.tie < b.tie);
  }

  heap_entry* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace libzor::find_embedding

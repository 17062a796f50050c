#include "core/variable_allocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <memory>
#include <mutex>
#include <cmath>
#include <stdexcept>

#include "core/symbols.hpp"
#include "module/fork_handlers.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

std::optional<double> FiniteOrNone(double value) {
  return std::isinf(value) ? std::nullopt : std::optional<double>(value);
}

std::size_t Index(VariableType type) { return static_cast<std::size_t>(type); }

}  // namespace

const char* VariableTypeName(VariableType type) {
  switch (type) {
    case VariableType::Binary: return "Binary";
    case VariableType::Ising: return "Ising";
    case VariableType::Integer: return "Integer";
    case VariableType::Real: return "Real";
  }
  return "Unknown";
}

VariableRecord::VariableRecord(uint32_t id, VariableType type, std::string name, std::optional<double> lower,
                               std::optional<double> upper)
    : id(id), type(type), name(std::move(name)) {
  SetLowerBound(lower);
  SetUpperBound(upper);
}

void VariableRecord::SetLowerBound(std::optional<double> value) {
  if (!value || std::isinf(*value)) {
    lower_bound.reset();
    return;
  }
  if (std::isnan(*value)) throw std::invalid_argument("the lower bound must be a finite value");
  if (type == VariableType::Binary || type == VariableType::Ising) return;
  if (upper_bound && *upper_bound < *value)
    throw std::invalid_argument("the lower bound must be less than or equal to the upper bound");
  // + 0.0 turns -0 into 0: a bound has no sign of zero, and would print as -0.
  lower_bound = *value + 0.0;
}

void VariableRecord::SetUpperBound(std::optional<double> value) {
  if (!value || std::isinf(*value)) {
    upper_bound.reset();
    return;
  }
  if (std::isnan(*value)) throw std::invalid_argument("the upper bound must be a finite value");
  if (type == VariableType::Binary || type == VariableType::Ising) return;
  if (lower_bound && *lower_bound > *value)
    throw std::invalid_argument("the upper bound must be greater than or equal to the lower bound");
  upper_bound = *value + 0.0;
}

VariableTable::VariableTable(const VariableTable& other) { Share(other, other.allocated_, other.size_); }

VariableTable::VariableTable(const VariableTable& other, std::size_t count) {
  count = std::min(count, other.size_);
  Share(other, count == 0 ? 0 : SegmentOf(count - 1) + 1, count);
}

void VariableTable::Share(const VariableTable& other, unsigned segments, std::size_t size) {
  for (unsigned s = 0; s < segments; ++s) {
    other.blocks_[s]->refs.fetch_add(1, std::memory_order_relaxed);
    blocks_[s] = other.blocks_[s];
    segments_[s] = other.segments_[s];
    types_[s] = other.types_[s];
  }
  allocated_ = segments;
  size_ = size;
}

VariableTable& VariableTable::operator=(const VariableTable& other) {
  if (this != &other) {
    VariableTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

VariableTable::VariableTable(VariableTable&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})),
      segments_(std::exchange(other.segments_, {})),
      types_(std::exchange(other.types_, {})),
      size_(std::exchange(other.size_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

VariableTable& VariableTable::operator=(VariableTable&& other) noexcept {
  if (this != &other) {
    VariableTable old(std::move(*this));  // frees ours on leaving
    blocks_ = std::exchange(other.blocks_, {});
    segments_ = std::exchange(other.segments_, {});
    types_ = std::exchange(other.types_, {});
    size_ = std::exchange(other.size_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

VariableTable::~VariableTable() { clear(); }

std::size_t VariableTable::capacity() const { return ((std::size_t{1} << allocated_) - 1) * kFirst; }

const VariableRecord& VariableTable::at(std::size_t id) const {
  if (id >= size_) throw std::out_of_range("variable id out of range");
  return (*this)[id];
}

void VariableTable::clear() {
  for (unsigned s = 0; s < allocated_; ++s) Release(s);
  blocks_ = {};
  segments_ = {};
  types_ = {};
  allocated_ = 0;
  size_ = 0;
}

namespace {

// A segment's block: its header, its records, then a byte of kind per record.
std::size_t BlockBytes(std::size_t records) {
  return sizeof(std::atomic<std::size_t>) + sizeof(std::size_t) + records * sizeof(VariableRecord) + records;
}

}  // namespace

void VariableTable::Allocate(unsigned s) {
  static_assert(sizeof(Block) % alignof(VariableRecord) == 0);
  const std::size_t records = kFirst << s;
  void* memory = ::operator new(BlockBytes(records));
  Block* block = ::new (memory) Block{{1}, 0};
  blocks_[s] = block;
  segments_[s] = reinterpret_cast<VariableRecord*>(block + 1);
  types_[s] = reinterpret_cast<uint8_t*>(segments_[s] + records);
}

void VariableTable::Release(unsigned s) noexcept {
  Block* block = blocks_[s];
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::destroy_n(segments_[s], block->constructed);
  block->~Block();
  ::operator delete(block);
}

void VariableTable::Unshare(unsigned s) {
  const std::size_t view = ViewIn(s);
  Block* const shared = blocks_[s];
  VariableRecord* const records = segments_[s];
  uint8_t* const types = types_[s];
  Allocate(s);
  try {
    std::uninitialized_copy_n(records, view, segments_[s]);
  } catch (...) {
    ::operator delete(blocks_[s]);
    blocks_[s] = shared;
    segments_[s] = records;
    types_[s] = types;
    throw;
  }
  std::copy_n(types, view, types_[s]);
  blocks_[s]->constructed = view;
  // The shared block goes back to its other owners.
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::destroy_n(records, shared->constructed);
    shared->~Block();
    ::operator delete(shared);
  }
}

void VariableTable::DropPast(unsigned s) {
  const std::size_t view = ViewIn(s);
  std::destroy(segments_[s] + view, segments_[s] + blocks_[s]->constructed);
  blocks_[s]->constructed = view;
}

void VariableTable::AppendCopies(const VariableRecord& probe, std::size_t count, std::size_t helpers,
                                 const AppendedRun& finish) {
  constexpr std::size_t kRun = 4096;
  if (count == 0) return;
  reserve(size_ + count);
  const std::size_t first = size_;
  Own(SegmentOf(first));  // every later segment is new
  const auto at = [&](std::size_t k) -> VariableRecord& { return *Slot(first + k); };
  // A run's copies are made before it is finished (they never throw: the probe's name is empty), so that a
  // failed append destroys the copies of every run that made them.
  std::vector<char> made((count + kRun - 1) / kRun, 0);
  try {
    ParallelFor(count, kRun, helpers, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        ::new (static_cast<void*>(&at(k))) VariableRecord(probe);
        *TypeSlot(first + k) = static_cast<uint8_t>(probe.type);
      }
      // Without helpers the one call covers every run.
      for (std::size_t r = begin / kRun; r * kRun < end; ++r) made[r] = 1;
      finish(begin, end, at);
    });
  } catch (...) {
    for (std::size_t r = 0; r < made.size(); ++r) {
      if (!made[r]) continue;
      for (std::size_t k = r * kRun; k < std::min(count, (r + 1) * kRun); ++k) std::destroy_at(&at(k));
    }
    throw;
  }
  size_ += count;
  for (unsigned s = SegmentOf(first); s <= SegmentOf(size_ - 1); ++s) blocks_[s]->constructed = ViewIn(s);
}

void VariableTable::Grow(std::size_t count) {
  // The ids from KeyIds::kFirstTag up tell a key's form where a fourth id would lie.
  const unsigned needed = SegmentOf(count - 1) + 1;
  if (needed > kSegments || count > KeyIds::kFirstTag) throw std::length_error("too many variables");
  for (; allocated_ < needed; ++allocated_) Allocate(allocated_);
}

std::string VariableAllocator::NextArrayPrefix(VariableType type) {
  // Written out in full the prefixes would grow by one character per array.
  constexpr uint32_t kMaxApostrophes = 8;
  static constexpr char kBaseLetters[] = {'q', 's', 'n', 'x'};
  const uint32_t k = array_counts[Index(type)]++;
  std::string prefix(1, kBaseLetters[Index(type)]);
  if (k <= kMaxApostrophes) {
    prefix.append(k, '\'');
  } else {
    prefix += '\'';
    char digits[16];
    prefix.append(digits, std::to_chars(digits, digits + sizeof digits, k).ptr);
  }
  return prefix;
}

const std::string& VariableAllocator::ScalarPrefix(VariableType type) {
  std::string& prefix = prefixes[Index(type)];
  if (prefix.empty()) prefix = NextArrayPrefix(type);
  return prefix;
}

std::string ElementName(const std::string& prefix, uint64_t index) {
  return index <= 9 ? fmt::format("{}_{}", prefix, index) : fmt::format("{}_{{{}}}", prefix, index);
}

std::string VariableAllocator::NextScalarName(VariableType type) {
  const std::string& prefix = ScalarPrefix(type);
  // The number is used up even when the record then fails on its bounds.
  const uint32_t number = counters[Index(type)]++;
  return ElementName(prefix, number);
}

void VariableAllocator::ReserveMore(uint64_t count) { variables.reserve(variables.size() + count); }

uint32_t VariableAllocator::EmplaceVariable(VariableType type, std::string name, double lower, double upper) {
  const uint32_t id = size();
  variables.emplace_back(id, type, std::move(name), FiniteOrNone(lower), FiniteOrNone(upper));
  return id;
}

uint32_t VariableAllocator::AddVariable(VariableType type, std::string name) {
  const uint32_t id = size();
  variables.emplace_back(id, type, std::move(name));
  return id;
}

uint32_t VariableAllocator::AddVariableAutoName(VariableType type) { return AddVariable(type, NextScalarName(type)); }

uint32_t VariableAllocator::AddBoundedVariableAutoName(VariableType type, double lower, double upper) {
  return AddOptionallyBoundedVariableAutoName(type, FiniteOrNone(lower), FiniteOrNone(upper));
}

uint32_t VariableAllocator::AddOptionallyBoundedVariableAutoName(VariableType type, std::optional<double> lower,
                                                                 std::optional<double> upper) {
  std::string name = NextScalarName(type);
  const uint32_t id = size();
  variables.emplace_back(id, type, std::move(name), lower, upper);
  return id;
}

uint32_t VariableAllocator::AddArray(VariableType type, const std::string& prefix, const Shape& shape) {
  return AddBoundedArray(type, prefix, shape, std::nullopt, std::nullopt);
}

uint32_t VariableAllocator::AddArrayAutoName(VariableType type, const Shape& shape) {
  return AddArray(type, NextArrayPrefix(type), shape);
}

// A record's copy and name, in the pool's unit operations.
constexpr std::size_t kRecordOperations = 64;

uint32_t VariableAllocator::AddBoundedArray(VariableType type, const std::string& prefix, const Shape& shape,
                                            std::optional<double> lower, std::optional<double> upper) {
  const uint32_t first = size();
  if (shape.empty()) {
    variables.emplace_back(first, type, prefix, lower, upper);
    return first;
  }
  uint64_t count = 1;
  for (uint64_t extent : shape) count *= extent;
  if (count == 0) return first;
  // Validate the bounds once: they are the same for every element, so a
  // refusal leaves the table untouched.
  VariableRecord probe(first, type, std::string(), lower, upper);
  ReserveMore(count);
  // The records are named in runs side by side, each run from its first element's index on.
  variables.AppendCopies(probe, count, ParallelHelpers(count, kRecordOperations),
                         [&](std::size_t begin, std::size_t end, const auto& at) {
    std::vector<uint64_t> index(shape.size(), 0);
    for (std::size_t k = shape.size(), rest = begin; k-- > 0;) {
      index[k] = rest % shape[k];
      rest /= shape[k];
    }
    // Names are written into one scratch string and copied at their exact length: a short name then
    // stays inside the string itself instead of taking a heap block of the scratch's capacity.
    std::string name;
    name.reserve(prefix.size() + 3 + 21 * shape.size());
    for (std::size_t n = begin; n < end; ++n) {
      // prefix_i for a single digit of a 1-D array, else prefix_{i,j,...}; written by hand, a million
      // names cost a third of the formatting library's time.
      name.assign(prefix);
      if (shape.size() == 1 && index[0] <= 9) {
        name += '_';
        name += static_cast<char>('0' + index[0]);
      } else {
        name += "_{";
        for (std::size_t k = 0; k < index.size(); ++k) {
          if (k > 0) name += ',';
          char digits[24];
          name.append(digits, std::to_chars(digits, digits + sizeof digits, index[k]).ptr);
        }
        name += '}';
      }
      VariableRecord& record = at(n);
      record.id = first + static_cast<uint32_t>(n);
      record.name = std::string(name);
      for (std::size_t k = shape.size(); k-- > 0;) {
        if (++index[k] < shape[k]) break;
        if (k > 0) index[k] = 0;
      }
    }
  });
  return first;
}

uint32_t VariableAllocator::AddBoundedArrayAutoName(VariableType type, const Shape& shape,
                                                    std::optional<double> lower, std::optional<double> upper) {
  return AddBoundedArray(type, NextArrayPrefix(type), shape, lower, upper);
}

namespace {

// One lock for every allocator's anchor, taken seldom (an array's first element over an allocator, and
// the array's end), and held across fork so that a child never inherits it locked.
std::mutex& AnchorLock() {
  static std::mutex lock;
  return lock;
}
[[maybe_unused]] const bool anchor_fork_handlers = RegisterForkHandlers(
    ForkParticipant::kAllocatorAnchors, {[] { AnchorLock().lock(); }, [](bool) { AnchorLock().unlock(); }});

}  // namespace

void AllocatorAnchor::Borrow(const std::shared_ptr<VariableAllocator>& owner) {
  const std::lock_guard<std::mutex> lock(AnchorLock());
  if (borrowers_++ == 0) owner_ = owner;
}

std::shared_ptr<VariableAllocator> AllocatorAnchor::Return() {
  const std::lock_guard<std::mutex> lock(AnchorLock());
  if (--borrowers_ != 0) return nullptr;
  // The arrays' elements end before their anchors: an element left now would outlive the allocator.
  assert(holds_.load(std::memory_order_relaxed) == 0 && "an element outlived the array anchoring its allocator");
  return std::move(owner_);
}

}  // namespace libzor

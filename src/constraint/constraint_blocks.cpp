#include "constraint/constraint_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "module/memory_release.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

// A penalty in a block is counted by its own block.
std::size_t ConstraintBlocks::HeldBytes(const Constraint::Core& core) {
  return core.conditional.left.terms().own_heap_bytes();
}
std::size_t ConstraintBlocks::HeldBytes(const Poly& poly) { return poly.terms().own_heap_bytes(); }
std::size_t ConstraintBlocks::HeldBytes(const Constraint&) { return 0; }
std::size_t ConstraintBlocks::HeldBytes(const Term&) { return 0; }

// What the blocks of one bulk freed; the last to go hands memory back where the bulk was large.
struct ConstraintBlocks::Batch {
  ~Batch() {
    if (freed.load(std::memory_order_relaxed) >= kReleaseBytes) ReleaseFreeMemory();
  }
  std::atomic<std::size_t> freed{0};
};

namespace {

// Room before a block's objects for the shared count and the block's own record, which lie at its start.
constexpr std::size_t kRecordRoom = 256;
// Objects of a block from the allocator.
constexpr std::size_t kAllocatedObjects = 64;
// A bulk's blocks: carved from mappings of the system, about as many rows as the allocator's.
constexpr std::size_t kCarvedBytes = std::size_t{16} << 10;
constexpr std::size_t kMappingBytes = std::size_t{8} << 20;

// Memory mapped from the system and carved into a bulk's blocks: unmapped once nothing holds it (its
// blocks, and its carver while it carves). The pages of blocks freed before then go back a run of
// neighbours at a time, once a few are freed: a call to the system for each block would cost more than
// freeing it.
struct Mapping {
  Mapping(char* begin, std::size_t bytes)
      : begin(begin), bytes(bytes), freed(std::make_unique<std::atomic<uint8_t>[]>(bytes / kCarvedBytes)) {}

  char* const begin;
  const std::size_t bytes;
  std::atomic<std::size_t> holds{1};
  std::unique_ptr<std::atomic<uint8_t>[]> freed;  // per block: 1 freed with its pages held, 2 handed back
  std::atomic<std::size_t> pending{0};            // bytes of blocks freed with their pages held, about
};

// Bytes of freed blocks a mapping holds the pages of before it hands them back.
constexpr std::size_t kPendingBytes = std::size_t{1} << 20;

// Hands back the pages of the mapping's freed blocks. Threads that do so at once each take the blocks
// they mark handed back first.
void HandBackFreed(Mapping& mapping) noexcept {
  mapping.pending.store(0, std::memory_order_relaxed);
  const std::size_t blocks = mapping.bytes / kCarvedBytes;
  auto take = [&](std::size_t b) {
    uint8_t freed = 1;
    return mapping.freed[b].compare_exchange_strong(freed, 2, std::memory_order_acq_rel);
  };
  for (std::size_t b = 0; b < blocks;) {
    if (!take(b)) {
      ++b;
      continue;
    }
    std::size_t e = b + 1;
    while (e < blocks && take(e)) ++e;
    madvise(mapping.begin + b * kCarvedBytes, (e - b) * kCarvedBytes, MADV_DONTNEED);
    b = e;
  }
}

void Drop(Mapping* mapping) noexcept {
  if (mapping->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  munmap(mapping->begin, mapping->bytes);
  delete mapping;
}

// A block's memory: carved from a mapping, or (mapping null) from the allocator.
struct Region {
  char* begin;
  std::size_t bytes;
  Mapping* mapping;
};

Region AllocatedRegion(std::size_t object_bytes) {
  const std::size_t bytes = kRecordRoom + kAllocatedObjects * object_bytes;
  return {static_cast<char*>(::operator new(bytes)), bytes, nullptr};
}

void ReleaseRegion(const Region& region) noexcept {
  Mapping* mapping = region.mapping;
  if (!mapping) {
    ::operator delete(region.begin);
    return;
  }
  // The last hold unmaps it all; before, the freed blocks' pages go back once they are a few.
  if (mapping->holds.load(std::memory_order_acquire) > 1) {
    mapping->freed[(region.begin - mapping->begin) / kCarvedBytes].store(1, std::memory_order_release);
    if (mapping->pending.fetch_add(region.bytes, std::memory_order_relaxed) + region.bytes >= kPendingBytes) {
      HandBackFreed(*mapping);
    }
  }
  Drop(mapping);
}

// Places a block's shared count and record at the start of its region, and frees the region with them.
template <typename U>
struct RegionAllocator {
  using value_type = U;
  explicit RegionAllocator(Region region) : region(region) {}
  template <typename V>
  RegionAllocator(const RegionAllocator<V>& other) : region(other.region) {}
  U* allocate(std::size_t n) {
    if (n * sizeof(U) > kRecordRoom) throw std::bad_alloc();
    return reinterpret_cast<U*>(region.begin);
  }
  void deallocate(U*, std::size_t) noexcept { ReleaseRegion(region); }
  template <typename V>
  bool operator==(const RegionAllocator<V>& other) const {
    return region.begin == other.region.begin;
  }

  Region region;
};

}  // namespace

// Room for objects after its record in its region, constructed one after another; destroys those it holds.
template <typename T>
struct ConstraintBlocks::Block {
  Block(std::shared_ptr<Batch> batch, const Region& region)
      : batch(std::move(batch)),
        items(reinterpret_cast<T*>(region.begin + kRecordRoom)),
        capacity((region.bytes - kRecordRoom) / sizeof(T)),
        region_bytes(region.bytes),
        carved(region.mapping != nullptr) {
    static_assert(kRecordRoom % alignof(T) == 0);
  }
  ~Block() {
    std::size_t held = 0;
    for (std::size_t i = used; i > 0; --i) {
      held += HeldBytes(items[i - 1]);
      std::destroy_at(&items[i - 1]);
    }
    // A carved region goes back to the system with the block; it is counted all the same, as the size of
    // what goes decides whether the allocator's part of it is worth handing back.
    const std::size_t bytes = held + (carved ? region_bytes : AllocatedBytes(region_bytes));
    NoteBulkFree(bytes);
    batch->freed.fetch_add(bytes, std::memory_order_relaxed);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool full() const { return used == capacity; }
  T* next() { return &items[used]; }

  const std::shared_ptr<Batch> batch;
  T* const items;
  const std::size_t capacity;
  const std::size_t region_bytes;
  const bool carved;
  std::size_t used = 0;
};

// The regions of a group's blocks, carved from mappings of the system: the allocator would keep blocks
// made on the pool's threads in those threads' own heaps, whose free tops it never hands back. And the
// blocks its makers leave unfilled, for the next maker of the group to fill on.
struct ConstraintBlocks::Carver {
  ~Carver() {
    if (current) Drop(current);
  }

  // A region for a block of `object_bytes` objects: carved, or the allocator's where nothing maps.
  Region Carve(std::size_t object_bytes) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!current || offset + kCarvedBytes > current->bytes) {
      void* begin = MapFreshPages(kMappingBytes);
      if (!begin) return AllocatedRegion(object_bytes);  // out of mappings: the allocator serves
      if (current) Drop(current);
      current = new Mapping(static_cast<char*>(begin), kMappingBytes);
      offset = 0;
    }
    current->holds.fetch_add(1, std::memory_order_relaxed);
    const Region region{current->begin + offset, kCarvedBytes, current};
    offset += kCarvedBytes;
    return region;
  }

  template <typename T>
  std::vector<std::shared_ptr<Block<T>>>& Open() {
    return std::get<std::vector<std::shared_ptr<Block<T>>>>(open);
  }

  std::mutex mutex;
  Mapping* current = nullptr;
  std::size_t offset = 0;
  std::tuple<std::vector<std::shared_ptr<Block<Constraint::Core>>>, std::vector<std::shared_ptr<Block<Constraint>>>,
             std::vector<std::shared_ptr<Block<Poly>>>, std::vector<std::shared_ptr<Block<Term>>>>
      open;
};

// Below this many rows the allocator's blocks serve: a mapping made and unmapped costs more than the
// little the pool's threads' heaps would keep of them.
constexpr std::size_t kCarvedMinRows = 16384;

void ConstraintBlocks::MakeInPieces(std::size_t n, std::size_t helpers,
                                    const std::function<void(ConstraintBlocks&, std::size_t, std::size_t)>& make) {
  // A piece fills whole blocks: a block begun per few rows would cost its allocation for those rows alone.
  constexpr std::size_t kRowsPerPiece = 64;
  const Group group(n);
  ParallelFor(n, std::max(kRowsPerPiece, n / (64 * (helpers + 1))), helpers, [&](std::size_t begin, std::size_t end) {
    ConstraintBlocks blocks(group);
    make(blocks, begin, end);
  });
}

ConstraintBlocks::Group::Group(std::size_t rows)
    : batch_(std::make_shared<Batch>()), carver_(rows >= kCarvedMinRows ? std::make_shared<Carver>() : nullptr) {}

ConstraintBlocks::~ConstraintBlocks() {
  if (!carver_) return;
  // The blocks left with room go to the group, for a maker still to come.
  const std::lock_guard<std::mutex> lock(carver_->mutex);
  if (cores_ && !cores_->full()) carver_->Open<Constraint::Core>().push_back(std::move(cores_));
  if (constraints_ && !constraints_->full()) carver_->Open<Constraint>().push_back(std::move(constraints_));
  if (polys_ && !polys_->full()) carver_->Open<Poly>().push_back(std::move(polys_));
  // A term block goes on only with room for the terms of any row Copy gives it.
  if (terms_ && terms_->capacity - terms_->used >= TermMap::kScan) carver_->Open<Term>().push_back(std::move(terms_));
}

template <typename T>
std::shared_ptr<ConstraintBlocks::Block<T>> ConstraintBlocks::NewBlock() {
  if (!batch_) batch_ = std::make_shared<Batch>();
  if (carver_) {
    const std::lock_guard<std::mutex> lock(carver_->mutex);
    std::vector<std::shared_ptr<Block<T>>>& open = carver_->Open<T>();
    if (!open.empty()) {
      std::shared_ptr<Block<T>> block = std::move(open.back());
      open.pop_back();
      return block;
    }
  }
  const Region region = carver_ ? carver_->Carve(sizeof(T)) : AllocatedRegion(sizeof(T));
  try {
    return std::allocate_shared<Block<T>>(RegionAllocator<Block<T>>(region), batch_, region);
  } catch (...) {
    // Only the allocator's refusal throws (a block's construction does not), before the region is taken.
    ReleaseRegion(region);
    throw;
  }
}

Poly ConstraintBlocks::Copy(const Poly& poly) {
  // One term is inline already, a view or shared terms cost no block, and a larger map keeps its index.
  const TermMap& terms = poly.terms();
  const std::size_t n = terms.size();
  if (n < 2 || n > TermMap::kScan || terms.viewing() || terms.shared()) return poly;
  // A new block, or one another maker of the group left, has room for any row's terms.
  static_assert(kAllocatedObjects >= TermMap::kScan, "a block holds the terms of any row it is given");
  if (!terms_ || terms_->capacity - terms_->used < n) terms_ = NewBlock<Term>();
  assert(terms_->capacity - terms_->used >= n);
  Term* const at = terms_->next();
  std::uninitialized_copy_n(terms.data(), n, at);
  terms_->used += n;
  return Poly(poly.allocator(), TermMap::Viewing(std::span<const Term>(at, n), std::shared_ptr<const void>(terms_, at)));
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

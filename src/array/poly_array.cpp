#include "array/poly_array.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/term_sum.hpp"
#include "module/memory_release.hpp"
#include "module/parallel_for.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <exception>
#include <optional>
#include <stdexcept>

namespace libzor {

namespace {

// xtensor keeps a buffer's owner private (in a private base); an explicit instantiation may name a
// private member, which is how this reads it.
using BufferStorage = xt::detail::xbuffer_smart_pointer<Poly*, PolyOwner>;
static_assert(std::is_base_of_v<BufferStorage, PolyBuffer>);

template <PolyOwner BufferStorage::*Member>
struct OwnerAccess {
  friend const PolyOwner& OwnerOf(const PolyBuffer& buffer) {
    // A C-style cast is the one that may reach a private base.
    return ((const BufferStorage&)buffer).*Member;
  }
};
const PolyOwner& OwnerOf(const PolyBuffer& buffer);
template struct OwnerAccess<&BufferStorage::m_destruct>;

// A byte count in the largest binary unit that keeps it at or above 1.
std::string SizeText(long double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.3g} {}", static_cast<double>(bytes), kUnits[unit]);
}

std::string ShapeTuple(const ArrayShape& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace

ArrayAllocationError::ArrayAllocationError(const ArrayShape& shape) {
  long double bytes = sizeof(Poly);
  for (uint64_t extent : shape) bytes *= static_cast<long double>(extent);
  message_ = fmt::format("Unable to allocate {} for an array with shape {} and data type Poly", SizeText(bytes),
                         ShapeTuple(shape));
}

bool ShapeFits(const ArrayShape& shape) {
  uint64_t bytes = sizeof(Poly);
  for (uint64_t extent : shape) {
    if (extent != 0 && __builtin_mul_overflow(bytes, extent, &bytes)) return false;
  }
  return bytes <= static_cast<uint64_t>(PTRDIFF_MAX);
}

void ThrowArrayTooBig() {
  throw std::length_error(
      "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}

uint64_t ShapeSize(const ArrayShape& shape) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  return n;
}

ArrayStrides RowMajorStrides(const ArrayShape& shape) {
  ArrayStrides strides(shape.size());
  // Unsigned: a shape without elements may have extents whose product no stride could hold.
  uint64_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides[k] = shape[k] == 1 ? 0 : static_cast<std::ptrdiff_t>(p);
    p *= shape[k];
  }
  return strides;
}

PolyOwner NonOwning(Poly* data) { return PolyOwner(data, [](Poly*) {}); }

PolyArray MakePolyArrayOver(Poly* data, PolyOwner owner, const ArrayShape& shape, const ArrayStrides& strides) {
  const uint64_t n = ShapeSize(shape);
  ArrayStrides fixed = strides;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 1) fixed[k] = 0;
  }
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, fixed);
}

bool OwnsElementsAlone(PolyArray& array) {
  const PolyOwner& owner = OwnerOf(array.storage());
  return std::get_deleter<poly_buffer_detail::ElementsDeleter>(owner) != nullptr && owner.use_count() == 1;
}

namespace poly_buffer_detail {
namespace {

// Buffers from this size on are mapped on their own, on 2 MiB boundaries with transparent huge pages
// asked for where they cost no stall: a fresh buffer of a million elements otherwise takes a page fault every 64 elements,
// which costs as much as copying them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapFrom = 2 * kHugePage;

std::size_t BytesOf(uint64_t n) { return std::max<std::size_t>(n * sizeof(Poly), sizeof(Poly)); }
std::size_t MappedBytes(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* MapAligned(std::size_t bytes) {
  const std::size_t length = MappedBytes(bytes);
  void* raw = MapFreshPages(length + kHugePage);
  if (!raw) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  // The slack before and after the aligned stretch goes back at once.
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + length + kHugePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* data = reinterpret_cast<void*>(aligned);
  AdviseHugePages(data, length);  // only a hint: without huge pages the buffer works the same
  return data;
}

}  // namespace

Poly* Allocate(const ArrayShape& shape, uint64_t n) {
  if (!ShapeFits(shape)) {
    // Without elements there is nothing to allocate, only a shape no stride can describe.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) ThrowArrayTooBig();
    throw ArrayAllocationError(shape);
  }
  const std::size_t bytes = BytesOf(n);
  void* data = nullptr;
  if (bytes >= kMapFrom) {
    data = MapAligned(bytes);
  } else {
    data = ::operator new(bytes, std::align_val_t{alignof(Poly)}, std::nothrow);
  }
  if (data == nullptr) throw ArrayAllocationError(shape);
  return static_cast<Poly*>(data);
}

void Release(Poly* data, uint64_t n) noexcept {
  const std::size_t bytes = BytesOf(n);
  if (bytes >= kMapFrom) {
    munmap(data, MappedBytes(bytes));
  } else {
    ::operator delete(data, std::align_val_t{alignof(Poly)});
  }
}

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 14;

}  // namespace

BorrowedAllocator BorrowedAllocators::Add(const Poly::AllocatorPtr& owner) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(allocators_.begin(), allocators_.end(), owner.get()) == allocators_.end()) {
    allocators_.reserve(allocators_.size() + 1);
    owner->anchor.Borrow(owner);
    allocators_.push_back(owner.get());
  }
  return BorrowedAllocator(owner.get());
}

void BorrowedAllocators::ReturnAll() noexcept {
  for (VariableAllocator* allocator : allocators_) {
    // Dropped here, outside the allocator: the anchor may hold its last owner.
    const Poly::AllocatorPtr last = allocator->anchor.Return();
  }
  allocators_.clear();
}

namespace {

// Destroys [first, last); what the elements' own term blocks took from the allocator.
std::size_t DestroyCounted(Poly* first, Poly* last) noexcept {
  std::size_t bytes = 0;
  for (; first != last; ++first) {
    bytes += first->terms().own_heap_bytes();
    std::destroy_at(first);
  }
  return bytes;
}

}  // namespace

void ElementsDeleter::operator()(Poly* data) const noexcept {
  // The term blocks a large array frees are counted towards handing memory back: freed on the pool's
  // threads, or made there, they would stay with those threads' allocators, where the work that comes
  // next on the calling thread could not use them.
  // Gathered arrays are freed on the pool, as they were made.
  if (borrowed && !borrowed->empty() && n >= 2 * kPiece) {
    const std::size_t pieces = (n + kPiece - 1) / kPiece;
    std::unique_ptr<std::atomic<bool>[]> done(new (std::nothrow) std::atomic<bool>[pieces]());
    if (done) {
      std::atomic<std::size_t> freed{0};
      auto destroy_piece = [&](std::size_t p) {
        freed.fetch_add(DestroyCounted(data + p * kPiece, data + std::min<std::size_t>(n, (p + 1) * kPiece)),
                        std::memory_order_relaxed);
      };
      try {
        // No element's release needs the interpreter: allocators and term storage are native.
        ParallelFor(pieces, 1, ParallelHelpers(pieces, kPiece * 4), [&](std::size_t first, std::size_t last) {
          for (std::size_t p = first; p < last; ++p) {
            destroy_piece(p);
            done[p].store(true, std::memory_order_relaxed);
          }
        });
      } catch (...) {
        // Only the pool's own bookkeeping can fail; the pieces it left are destroyed below.
      }
      for (std::size_t p = 0; p < pieces; ++p) {
        if (!done[p].load()) destroy_piece(p);
      }
      Release(data, n);
      borrowed->ReturnAll();
      if (const std::size_t bytes = freed.load()) NoteBulkFree(bytes);
      return;
    }
  }
  const std::size_t bytes = DestroyCounted(data, data + n);
  Release(data, n);
  if (borrowed) borrowed->ReturnAll();
  if (bytes != 0) NoteBulkFree(bytes);
}

PolyArray Adopt(Poly* data, const ArrayShape& shape, uint64_t n, std::shared_ptr<BorrowedAllocators> borrowed) {
  PolyOwner owner;
  try {
    owner = PolyOwner(data, ElementsDeleter{n, std::move(borrowed)});
  } catch (const std::bad_alloc&) {
    // The owner's record could not be had; its deleter has already released the elements.
    throw ArrayAllocationError(shape);
  }
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, xt::layout_type::row_major);
}

}  // namespace poly_buffer_detail

PolyArray PolyArrayBuilder::GatherCopies(const Poly* base, const std::ptrdiff_t* offsets) && {
  return Gather(base, offsets, nullptr);
}

PolyArray PolyArrayBuilder::GatherCopies(const Poly* base, const OffsetFill& fill) && {
  return Gather(base, nullptr, &fill);
}

namespace {

std::size_t GatherHelpers(uint64_t n) {
  const std::size_t pieces = (n + poly_buffer_detail::kPiece - 1) / poly_buffer_detail::kPiece;
  return ParallelHelpers(pieces, poly_buffer_detail::kPiece * 4);
}

}  // namespace

bool PolyArrayBuilder::GathersOnCallingThread() const { return GatherHelpers(n_) == 0; }

PolyArray PolyArrayBuilder::Gather(const Poly* base, const std::ptrdiff_t* table, const OffsetFill* fill) {
  // A gather in no particular order would wait on memory for nearly every element: each source element
  // is fetched well ahead, its terms (inline or not) a little later.
  constexpr std::size_t kElementAhead = 16;
  constexpr std::size_t kTermsAhead = 8;
  // Offsets made on demand come in runs this long (plus the look-ahead), on the stack of the piece's thread.
  constexpr std::size_t kRun = 512;
  const PieceBuild gather = [&](Poly* data, uint64_t begin, uint64_t end, uint64_t& j, AllocatorLender& lender) {
    std::ptrdiff_t run[kRun + kElementAhead];
    // offsets[j - shift] is element j's offset: the table's, or the run's made last.
    const std::ptrdiff_t* offsets = table;
    std::size_t shift = 0, run_end = begin;
    for (; j < end; ++j) {
      if (fill != nullptr && j == run_end) {
        run_end = std::min<std::size_t>(end, j + kRun);
        (*fill)(j, std::min<std::size_t>(end, run_end + kElementAhead), run);
        offsets = run;
        shift = j;
      }
      if (j + kElementAhead < end) {
        const auto* element = reinterpret_cast<const char*>(base + offsets[j + kElementAhead - shift]);
        __builtin_prefetch(element);
        __builtin_prefetch(element + sizeof(Poly) - 1);
      }
      if (j + kTermsAhead < end) __builtin_prefetch(base[offsets[j + kTermsAhead - shift]].terms().data());
      lender.CopyInto(data + j, base[offsets[j - shift]]);
    }
  };
  return std::move(*this).BuildInPieces(poly_buffer_detail::kPiece, GatherHelpers(n_), gather);
}

PolyArray PolyArrayBuilder::BuildInPieces(std::size_t piece, std::size_t helpers, const PieceBuild& build) && {
  const uint64_t n = n_;
  Poly* const data = data_;
  const std::size_t pieces = (n + piece - 1) / piece;
  // A piece that fails destroys what it built; the others are destroyed here once every piece has ended.
  std::vector<uint8_t> built(pieces, 0);
  std::vector<std::exception_ptr> errors(pieces);
  if (!borrowed_) borrowed_ = std::make_shared<poly_buffer_detail::BorrowedAllocators>();
  poly_buffer_detail::BorrowedAllocators& anchors = *borrowed_;
  ParallelFor(pieces, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const uint64_t begin = p * piece, end = std::min<uint64_t>(n, begin + piece);
      uint64_t next = begin;
      try {
        AllocatorLender lender(anchors);
        build(data, begin, end, next, lender);
        built[p] = 1;
      } catch (...) {
        std::destroy(data + begin, data + next);
        errors[p] = std::current_exception();
      }
    }
  });
  for (std::size_t p = 0; p < pieces; ++p) {
    if (!errors[p]) continue;
    // The builder then releases the room: it holds no built element.
    for (std::size_t q = 0; q < pieces; ++q) {
      if (built[q]) std::destroy(data + q * piece, data + std::min<uint64_t>(n, (q + 1) * piece));
    }
    std::rethrow_exception(errors[p]);
  }
  built_ = n;
  return std::move(*this).Finish();
}

PolyArray MakePolyArray(const ArrayShape& shape) {
  return MakePolyArrayWith(shape, [](uint64_t) { return Poly(); });
}

}  // namespace libzor

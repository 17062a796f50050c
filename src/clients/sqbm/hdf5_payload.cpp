#include "clients/sqbm/hdf5_payload.hpp"

#include <fmt/format.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "array/degree_profile.hpp"
#include "constraint/non_strict.hpp"
#include "constraint/penalty_fill.hpp"
#include "core/poly_ops.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/file_output.hpp"
#include "module/parallel_for.hpp"
#include "transport/http_client.hpp"

namespace libzor {

void CsrMatrix::Resize(std::size_t rows) {
  if (rows > this->rows()) indptr.resize(rows + 1, indptr.back());
}

namespace {

namespace fs = std::filesystem;

// The HDF5 library of the system is built without its own thread safety.
std::mutex& Hdf5Mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr const char* kObjectTooHigh =
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary matrix is "
    "required.";
constexpr const char* kMatrixTooHigh = "the degree of the matrix is too high to solve. A binary matrix is required.";
constexpr const char* kPenaltyTooHigh = "the degree of the penalty polynomial is too high to solve";
constexpr const char* kFirstIdWarning =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";
constexpr DegreeProfile kBinaryQuadratic{2, 0, 0, 0};
constexpr DegreeProfile kBinaryLinear{1, 0, 0, 0};

// ---------------------------------------------------------------- HDF5 calls

// The innermost description on the library's error stack of the calling thread.
std::string Hdf5ErrorDetail() {
  std::string detail;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* error, void* out) -> herr_t {
        auto& text = *static_cast<std::string*>(out);
        if (text.empty() && error->desc != nullptr) text = error->desc;
        return 0;
      },
      &detail);
  return detail;
}

template <typename T>
T Check(T result, std::string_view what) {
  if (result < 0) {
    const std::string detail = Hdf5ErrorDetail();
    throw std::runtime_error(detail.empty() ? fmt::format("HDF5: cannot {}", what)
                                            : fmt::format("HDF5: cannot {} ({})", what, detail));
  }
  return result;
}

// An HDF5 identifier closed by its own close function.
class Handle {
 public:
  using Close = herr_t (*)(hid_t);
  Handle(hid_t id, Close close) : id_(id), close_(close) {}
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, -1)), close_(other.close_) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  /// Closes now, reporting a failure (the last write-out of a file happens here).
  void CloseChecked(std::string_view what) {
    const hid_t id = std::exchange(id_, -1);
    Check(close_(id), what);
  }

 private:
  hid_t id_;
  Close close_;
};

// ---------------------------------------------------------------- the file driver

// HDF5 1.10 frees a file's structure when its close cannot write the file out, yet keeps the
// file's id, and closes that id again when the library shuts down at exit: the process then
// dies. So the payload's files go through a driver of our own, POSIX I/O on the temporary
// file's descriptor like the library's default one, that never reports a failed write to
// HDF5 (every close then succeeds and releases its id) but notes the first one for the
// payload to report.
struct PayloadDriverInfo {
  int fd;      ///< the temporary file, open for reading and writing; the driver never closes it
  int* error;  ///< receives the errno of the first write or resize that failed
};

struct PayloadDriverFile {
  H5FD_t pub;  ///< HDF5's part, first
  PayloadDriverInfo info;
  haddr_t eoa;  ///< end of the space HDF5 allocated
  haddr_t eof;  ///< end of the file as written
};

constexpr haddr_t kMaxPayloadAddress = (haddr_t{1} << 63) - 1;

PayloadDriverFile& DriverFile(H5FD_t* file) { return *reinterpret_cast<PayloadDriverFile*>(file); }
const PayloadDriverFile& DriverFile(const H5FD_t* file) { return *reinterpret_cast<const PayloadDriverFile*>(file); }

void NoteFailure(PayloadDriverFile& file, int error) {
  if (*file.info.error == 0) *file.info.error = error != 0 ? error : EIO;
}

H5FD_t* DriverOpen(const char*, unsigned flags, hid_t access, haddr_t maxaddr) {
  const auto* info = static_cast<const PayloadDriverInfo*>(H5Pget_driver_info(access));
  if (info == nullptr || maxaddr == 0 || maxaddr == HADDR_UNDEF) return nullptr;
  if ((flags & H5F_ACC_TRUNC) != 0 && ::ftruncate(info->fd, 0) != 0) return nullptr;
  struct stat status {};
  if (::fstat(info->fd, &status) != 0) return nullptr;
  auto* file = new (std::nothrow) PayloadDriverFile{};
  if (file == nullptr) return nullptr;
  file->info = *info;
  file->eof = static_cast<haddr_t>(status.st_size);
  return &file->pub;
}

herr_t DriverClose(H5FD_t* file) {
  delete &DriverFile(file);
  return 0;
}

// The default driver's features, so that the file's layout is the one it would make.
herr_t DriverQuery(const H5FD_t*, unsigned long* flags) {
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  }
  return 0;
}

haddr_t DriverGetEoa(const H5FD_t* file, H5FD_mem_t) { return DriverFile(file).eoa; }
haddr_t DriverGetEof(const H5FD_t* file, H5FD_mem_t) { return DriverFile(file).eof; }

herr_t DriverSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
  if (address > kMaxPayloadAddress) return -1;
  DriverFile(file).eoa = address;
  return 0;
}

herr_t DriverRead(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
  const PayloadDriverFile& file = DriverFile(handle);
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(file.info.fd, out, std::min<size_t>(size, 1 << 30), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      std::memset(out, 0, size);  // past the end of the file: never written
      return 0;
    }
    out += n;
    address += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// After a failure nothing more is written: the file is only closed and removed.
herr_t DriverWrite(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) {
  PayloadDriverFile& file = DriverFile(handle);
  const haddr_t end = address + size;
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (size > 0 && *file.info.error == 0) {
    const ssize_t n = ::pwrite(file.info.fd, in, std::min<size_t>(size, 1 << 30), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      NoteFailure(file, n < 0 ? errno : EIO);
      break;
    }
    in += n;
    address += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  file.eof = std::max(file.eof, end);
  return 0;
}

herr_t DriverTruncate(H5FD_t* handle, hid_t, hbool_t) {
  PayloadDriverFile& file = DriverFile(handle);
  if (file.eoa == file.eof) return 0;
  if (*file.info.error == 0 && ::ftruncate(file.info.fd, static_cast<off_t>(file.eoa)) != 0) {
    NoteFailure(file, errno);
  }
  file.eof = file.eoa;
  return 0;
}

// Registered once, under the HDF5 lock.
hid_t PayloadDriver() {
  static const hid_t id = [] {
    static const H5FD_class_t driver = [] {
      H5FD_class_t made{};  // every callback not set here stays null: HDF5's default
      made.name = "kestrum_payload";
      made.maxaddr = kMaxPayloadAddress;
      // Closing the file closes whatever is still open in it.
      made.fc_degree = H5F_CLOSE_STRONG;
      made.fapl_size = sizeof(PayloadDriverInfo);
      made.open = DriverOpen;
      made.close = DriverClose;
      made.query = DriverQuery;
      made.get_eoa = DriverGetEoa;
      made.set_eoa = DriverSetEoa;
      made.get_eof = DriverGetEof;
      made.read = DriverRead;
      made.write = DriverWrite;
      made.truncate = DriverTruncate;
      const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
      std::copy(std::begin(map), std::end(map), std::begin(made.fl_map));
      return made;
    }();
    return Check(H5FDregister(&driver), "register the payload file driver");
  }();
  return id;
}

// ---------------------------------------------------------------- the temporary file

// Removes its file when destroyed; never throws.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    std::error_code error;
    fs::remove(path_, error);  // a missing file is no error
    if (error) {
      LoggingOutput::Log(LogLevel::Warning, fmt::format("cannot remove file: {}\n{}", path_.string(), error.message()));
    }
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  /// A new empty file "<random>.h5" in the temporary directory, created exclusively with
  /// mode 0600, so that no other user can have made or read it; it stays open.
  void Create() {
    ExclusiveFile file =
        CreateExclusiveFile(fs::temp_directory_path(), [](uint32_t n) { return fmt::format("{}.h5", n); });
    fd_ = file.fd;
    path_ = std::move(file.path);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// One payload under construction: the temporary file and the open HDF5 file in it. Built
// with the caller's lock held; `lock` tells whether it still is when the payload is destroyed,
// so that the file is closed under it. The file handle closes before the file is removed.
class Hdf5Payload {
 public:
  explicit Hdf5Payload(std::unique_lock<std::mutex>& lock) : lock_(lock) {
    temporary_.Create();
    // Errors are read from the stack and thrown; the library must not also print them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Handle access(Check(H5Pcreate(H5P_FILE_ACCESS), "create file access properties"), &H5Pclose);
    const PayloadDriverInfo info{temporary_.fd(), &write_error_};
    Check(H5Pset_driver(access.get(), PayloadDriver(), &info), "set the payload file driver");
    file_.emplace(Check(H5Fcreate(temporary_.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()),
                        "create the payload file"),
                  &H5Fclose);
  }
  Hdf5Payload(const Hdf5Payload&) = delete;
  Hdf5Payload& operator=(const Hdf5Payload&) = delete;
  ~Hdf5Payload() {
    if (!file_) return;
    if (lock_.owns_lock()) {
      file_.reset();
    } else {
      std::lock_guard<std::mutex> relock(*lock_.mutex());
      file_.reset();
    }
  }

  hid_t file() const { return file_->get(); }

  /// Throws the failure of a write to the file, when one failed.
  void CheckWritten() const {
    if (write_error_ != 0) {
      throw std::runtime_error(fmt::format("HDF5: cannot write the payload file ({})",
                                           std::error_code(write_error_, std::generic_category()).message()));
    }
  }

  /// Closes the file (writing it out) and reads its bytes; under the lock. The byte ranges
  /// in `skipped` (sorted, apart) are not read: their datasets' values were never written to
  /// the file and are placed into the body by the caller.
  std::string Finish(const std::vector<std::pair<uint64_t, uint64_t>>& skipped) {
    file_->CloseChecked("write the payload file");
    file_.reset();
    CheckWritten();
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(temporary_.path(), std::ios::binary);
    const auto size = static_cast<std::size_t>(fs::file_size(temporary_.path()));
    std::string body(size, '\0');
    uint64_t at = 0;
    const auto read_to = [&](uint64_t end) {
      end = std::min<uint64_t>(end, size);
      if (end <= at) return;
      in.seekg(static_cast<std::streamoff>(at));
      in.read(body.data() + at, static_cast<std::streamsize>(end - at));
    };
    for (const auto& [offset, bytes] : skipped) {
      read_to(offset);
      at = std::max(at, offset + bytes);
    }
    read_to(size);
    return body;
  }

 private:
  std::unique_lock<std::mutex>& lock_;
  TemporaryFile temporary_;
  int write_error_ = 0;  ///< noted by the file driver; outlives the open file
  std::optional<Handle> file_;
};

// ---------------------------------------------------------------- groups and datasets

hid_t IntermediateGroups() {
  static const hid_t list = [] {
    const hid_t id = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(id, 1);
    return id;
  }();
  return list;
}

void WriteFormat(hid_t group, const char* format) {
  Handle type(Check(H5Tcopy(H5T_C_S1), "create a string type"), &H5Tclose);
  Check(H5Tset_size(type.get(), H5T_VARIABLE), "create a string type");
  Check(H5Tset_strpad(type.get(), H5T_STR_NULLTERM), "create a string type");
  Check(H5Tset_cset(type.get(), H5T_CSET_UTF8), "create a string type");
  Handle space(Check(H5Screate(H5S_SCALAR), "create a dataspace"), &H5Sclose);
  Handle attribute(Check(H5Acreate2(group, "format", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                         "create the attribute format"),
                   &H5Aclose);
  Check(H5Awrite(attribute.get(), type.get(), &format), "write the attribute format");
}

// HDF5's shuffle filter: byte k of every element together, k = 0 .. sizeof(T) - 1.
template <typename T>
std::string Shuffle(const T* values, uint64_t count) {
  std::string out(count * sizeof(T), '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(values);
  const std::size_t helpers = ParallelHelpers(count, sizeof(T));
  const std::size_t chunk = std::max<std::size_t>(4096, count / ((helpers + 1) * 4));
  ParallelFor(count, chunk, helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      char* plane = out.data() + k * count;
      for (std::size_t i = begin; i < end; ++i) plane[i] = static_cast<char>(bytes[i * sizeof(T) + k]);
    }
  });
  return out;
}

// ---------------------------------------------------------------- CSR matrices

// Values in a place of the body that need not be aligned for their type.
template <typename T>
T Load(const unsigned char* base, std::size_t i) {
  T value;
  std::memcpy(&value, base + i * sizeof(T), sizeof(T));
  return value;
}
template <typename T>
void Store(unsigned char* base, std::size_t i, T value) {
  std::memcpy(base + i * sizeof(T), &value, sizeof(T));
}

// Sorts rows [first, last) by column, keeping the term order among equal columns.
void SortRows(const uint32_t* indptr, unsigned char* data, unsigned char* indices, std::size_t first,
              std::size_t last) {
  std::vector<std::pair<uint32_t, float>> row;
  for (std::size_t r = first; r < last; ++r) {
    const uint32_t begin = indptr[r], end = indptr[r + 1];
    bool sorted = true;
    for (uint32_t k = begin + 1; k < end && sorted; ++k) {
      sorted = Load<uint32_t>(indices, k - 1) <= Load<uint32_t>(indices, k);
    }
    if (sorted) continue;
    row.clear();
    for (uint32_t k = begin; k < end; ++k) row.emplace_back(Load<uint32_t>(indices, k), Load<float>(data, k));
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint32_t k = begin; k < end; ++k) {
      Store(indices, k, row[k - begin].first);
      Store(data, k, row[k - begin].second);
    }
  }
}

void SortRows(CsrMatrix& matrix, std::size_t first, std::size_t last) {
  SortRows(matrix.indptr.data(), reinterpret_cast<unsigned char*>(matrix.data.data()),
           reinterpret_cast<unsigned char*>(matrix.indices.data()), first, last);
}

// The CSR matrix of a polynomial, as a counting sort of its terms by row in blocks of terms
// on the pool. Each block is small enough to stay in the core's cache while it is counted
// and then sorted into rows of its own, so the terms are read from memory once; `Fill` then
// joins the blocks' pieces of every row in block order, so each row keeps the terms' order,
// writing the matrix front to back (straight into the payload's body, where it has a place).
class CsrPlan {
 public:
  /// Constants go to `offset`; values doubled when `doubling`.
  CsrPlan(const Poly& poly, bool doubling, double& offset) {
    const Term* const terms = poly.terms().data();
    const std::size_t count = poly.size();
    std::size_t helpers = ParallelHelpers(count, 4);
    // Per-block row tables cost a row each (at most one per variable of the allocator):
    // blocks only where terms outnumber them. More blocks than threads, so that a thread the
    // machine holds back delays little, and blocks that fit a core's cache.
    variables_ = poly.allocator() ? poly.allocator()->size() : 0;
    constexpr std::size_t kCachedTerms = 32768;
    blocks_ = helpers > 0 ? std::max((helpers + 1) * 4, count / kCachedTerms) : 1;
    while (blocks_ > 1 && variables_ * blocks_ > count) blocks_ /= 2;
    if (blocks_ == 1) helpers = 0;
    const auto block_range = [&](std::size_t b) { return std::pair{count * b / blocks_, count * (b + 1) / blocks_}; };

    // Each block: the degree check, its entries per row, then its entries in rows of its own.
    const std::size_t stride = variables_ + 1;
    starts_.assign(blocks_ * stride, 0);
    columns_.resize(blocks_);
    values_.resize(blocks_);
    std::vector<uint64_t> block_rows(blocks_, 0);
    std::vector<double> constants(blocks_, 0.0);
    std::vector<uint8_t> disordered(blocks_, 0);
    const float scale = doubling ? 2.0f : 1.0f;
    ParallelFor(blocks_, 1, helpers, [&](std::size_t b0, std::size_t b1) {
      struct Cursor {
        uint32_t at, last;  ///< the next position in a row and the column written there last
      };
      std::vector<Cursor> cursors(variables_);
      for (std::size_t b = b0; b < b1; ++b) {
        const auto [begin, end] = block_range(b);
        uint32_t* start = starts_.data() + b * stride;
        uint64_t rows = 0;
        double constant = 0.0;
        for (std::size_t t = begin; t < end; ++t) {
          const auto& key = terms[t].first;
          const std::size_t size = key.size();
          if (size == 0) {
            constant += terms[t].second;
            continue;
          }
          if (size > 2) throw std::invalid_argument("Input polynomial must be quadratic");
          const uint32_t row = key.ids()[size - 1];
          ++start[row + 1];
          rows = std::max<uint64_t>(rows, uint64_t{row} + 1);
        }
        for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
        for (std::size_t r = rows; r < variables_; ++r) start[r + 1] = start[rows];
        block_rows[b] = rows;
        constants[b] = constant;

        // Every place is written below: no zeros first.
        columns_[b] = std::make_unique_for_overwrite<uint32_t[]>(start[rows]);
        values_[b] = std::make_unique_for_overwrite<float[]>(start[rows]);
        uint32_t* const columns = columns_[b].get();
        float* const values = values_[b].get();
        for (std::size_t r = 0; r < rows; ++r) cursors[r] = {start[r], 0};
        bool disorder = false;
        for (std::size_t t = begin; t < end; ++t) {
          const auto& [key, c] = terms[t];
          const std::size_t size = key.size();
          if (size == 0) continue;
          const auto& ids = key.ids();
          const uint32_t column = ids[0];  // the diagonal for a linear term
          Cursor& cursor = cursors[ids[size - 1]];
          const uint32_t k = cursor.at++;
          disorder |= column < cursor.last;
          cursor.last = column;
          columns[k] = column;
          values[k] = static_cast<float>(c) * scale;
        }
        disordered[b] = disorder;
      }
    });
    for (const double c : constants) offset += c;
    in_order_ = std::find(disordered.begin(), disordered.end(), 1) == disordered.end();

    const uint64_t rows = *std::max_element(block_rows.begin(), block_rows.end());
    indptr_.assign(rows + 1, 0);
    uint64_t at = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      for (std::size_t b = 0; b < blocks_; ++b) at += starts_[b * stride + r + 1] - starts_[b * stride + r];
      if (at > std::numeric_limits<uint32_t>::max()) throw std::length_error("too many terms for the payload");
      indptr_[r + 1] = static_cast<uint32_t>(at);
    }
  }

  uint64_t entries() const { return indptr_.back(); }
  const std::vector<uint32_t>& indptr() const { return indptr_; }

  /// `entries()` floats to `data` and column ids to `indices` (neither needs alignment),
  /// every row sorted by column.
  void Fill(unsigned char* data, unsigned char* indices) const {
    const std::size_t rows = indptr_.size() - 1;
    const std::size_t stride = variables_ + 1;
    const std::size_t helpers = ParallelHelpers(entries(), 2);
    const std::size_t chunk = std::max<std::size_t>(1, rows / ((helpers + 1) * 8));
    ParallelFor(rows, chunk, helpers, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        uint64_t at = indptr_[r];
        bool sorted = in_order_;
        for (std::size_t b = 0; b < blocks_; ++b) {
          const uint32_t begin = starts_[b * stride + r], n = starts_[b * stride + r + 1] - begin;
          if (n == 0) continue;
          // Where two blocks meet, the row is in order if the later one starts no lower.
          if (sorted && at > indptr_[r]) sorted = Load<uint32_t>(indices, at - 1) <= columns_[b][begin];
          std::memcpy(indices + at * sizeof(uint32_t), columns_[b].get() + begin, n * sizeof(uint32_t));
          std::memcpy(data + at * sizeof(float), values_[b].get() + begin, n * sizeof(float));
          at += n;
        }
        if (!sorted) SortRows(indptr_.data(), data, indices, r, r + 1);
      }
    });
  }

  CsrMatrix ToMatrix() const {
    CsrMatrix matrix;
    matrix.indptr = indptr_;
    matrix.data.resize(entries());
    matrix.indices.resize(entries());
    Fill(reinterpret_cast<unsigned char*>(matrix.data.data()), reinterpret_cast<unsigned char*>(matrix.indices.data()));
    return matrix;
  }

 private:
  std::size_t blocks_ = 1;
  uint64_t variables_ = 0;
  std::vector<uint32_t> starts_;  ///< per block, where each row's entries start in its own rows
  std::vector<std::unique_ptr<uint32_t[]>> columns_;  ///< per block, its entries' columns by row
  std::vector<std::unique_ptr<float[]>> values_;
  bool in_order_ = true;  ///< no block wrote a row out of column order
  std::vector<uint32_t> indptr_;
};

// The largest chunk the library takes is 4 GiB; a larger dataset gets chunks of fewer rows.
constexpr uint64_t kMaxChunkBytes = (uint64_t{1} << 32) - 1;

// The groups and datasets of one file, described outside the lock: compressed datasets get
// their one chunk ready here (shuffled, then deflated on several threads), so that the lock
// covers the HDF5 calls alone. Dataset values are referred to, not copied, unless handed over.
class FileLayout {
 public:
  explicit FileLayout(bool compression) : compression_(compression) {}

  void AddCsr(const std::string& name, const CsrMatrix& matrix) {
    groups_.push_back({name, "csr", {}});
    Add(name + "/data", matrix.data.data(), {matrix.data.size()});
    Add(name + "/indptr", matrix.indptr.data(), {matrix.indptr.size()});
    Add(name + "/indices", matrix.indices.data(), {matrix.indices.size()});
  }
  /// The CSR matrix of a counted polynomial. Uncompressed, its entries go straight to their
  /// places in the body once the file is read back; compressed, they are built here.
  void AddCsr(const std::string& name, const CsrPlan& plan) {
    if (compression_) {
      AddCsr(name, owned_matrices_.emplace_back(plan.ToMatrix()));
      return;
    }
    groups_.push_back({name, "csr", {}});
    const uint64_t entries = plan.entries();
    Add<float>(name + "/data", nullptr, {entries});
    Add(name + "/indptr", plan.indptr().data(), {plan.indptr().size()});
    Add<uint32_t>(name + "/indices", nullptr, {entries});
    const std::size_t data = datasets_ - 3, indices = datasets_ - 1;
    fills_.push_back([&plan, data, indices](const std::vector<unsigned char*>& places) {
      plan.Fill(places[data], places[indices]);
    });
  }
  void AddDenseVector(const std::string& name, const std::vector<float>& values) {
    groups_.push_back({name, "dense", {}});
    Add(name + "/data", values.data(), {values.size()});
  }
  void AddZeros(const std::string& name, std::size_t n) {
    owned_.emplace_back(n, 0.0f);
    AddDenseVector(name, owned_.back());
  }
  void AddDenseMatrix(const std::string& name, const std::vector<float>& values, uint64_t n) {
    groups_.push_back({name, "dense", {}});
    Add(name + "/data", values.data(), {n, n});
  }

  /// Creates everything in `file`, in the order it was added; under the lock. The space of
  /// every contiguous dataset is allocated but not written: `Place` fills it in the body.
  void Write(hid_t file) {
    for (Group& group : groups_) {
      Handle handle(Check(H5Gcreate2(file, group.name.c_str(), IntermediateGroups(), H5P_DEFAULT, H5P_DEFAULT),
                          fmt::format("create the group {}", group.name)),
                    &H5Gclose);
      WriteFormat(handle.get(), group.format);
      for (Dataset& dataset : group.datasets) WriteDataset(file, dataset);
    }
  }

  /// The (offset, size) ranges of the file that `Place` fills, sorted.
  std::vector<std::pair<uint64_t, uint64_t>> PlacedRanges() const {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const Group& group : groups_) {
      for (const Dataset& d : group.datasets) {
        if (d.placed) ranges.emplace_back(d.offset, d.count * d.element);
      }
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }

  /// Puts the values of the contiguous datasets into the body of the file read back. A
  /// single copy from the values (or none, for entries built in place) in place of writing
  /// them to the file and reading them back.
  void Place(std::string& body) const {
    std::vector<unsigned char*> places;
    for (const Group& group : groups_) {
      for (const Dataset& d : group.datasets) {
        unsigned char* place = nullptr;
        if (d.placed) {
          if (d.offset + d.count * d.element > body.size()) throw std::runtime_error("HDF5: the payload file is short");
          place = reinterpret_cast<unsigned char*>(body.data()) + d.offset;
          if (d.values != nullptr) std::memcpy(place, d.values, d.count * d.element);
        }
        places.push_back(place);
      }
    }
    for (const auto& fill : fills_) fill(places);
  }

 private:
  struct Dataset {
    std::string name;
    const void* values = nullptr;
    hid_t file_type = -1, memory_type = -1;
    std::vector<hsize_t> dims;
    uint64_t count = 0;
    std::size_t element = 0;
    bool chunked = false;
    std::string chunk;  ///< the ready chunk of a compressed dataset that fits one
    bool placed = false;  ///< contiguous and not empty: allocated in the file, filled in the body
    uint64_t offset = 0;  ///< of a placed dataset's values in the file
  };
  struct Group {
    std::string name;
    const char* format;
    std::vector<Dataset> datasets;
  };

  template <typename T>
  void Add(std::string name, const T* values, std::vector<hsize_t> dims) {
    Dataset dataset;
    dataset.name = std::move(name);
    dataset.values = values;
    dataset.file_type = std::is_same_v<T, float> ? H5T_IEEE_F32LE : H5T_STD_U32LE;
    dataset.memory_type = std::is_same_v<T, float> ? H5T_NATIVE_FLOAT : H5T_NATIVE_UINT;
    dataset.element = sizeof(T);
    dataset.count = 1;
    for (const hsize_t d : dims) dataset.count *= d;
    dataset.dims = std::move(dims);
    // One chunk the size of the whole dataset, shuffled, then deflated at level 1.
    dataset.chunked = compression_ && dataset.count > 0;
    if (dataset.chunked && dataset.count * sizeof(T) <= kMaxChunkBytes) {
      dataset.chunk = ZlibCompress(Shuffle(values, dataset.count), 1);
    }
    groups_.back().datasets.push_back(std::move(dataset));
    ++datasets_;
  }

  static void WriteDataset(hid_t file, Dataset& d) {
    const std::size_t element = H5Tget_size(d.memory_type);
    Handle space(Check(H5Screate_simple(static_cast<int>(d.dims.size()), d.dims.data(), nullptr), "create a dataspace"),
                 &H5Sclose);
    Handle properties(Check(H5Pcreate(H5P_DATASET_CREATE), "create dataset properties"), &H5Pclose);
    if (d.chunked) {
      std::vector<hsize_t> chunk = d.dims;
      const uint64_t row_bytes = d.count / d.dims[0] * element;
      chunk[0] = std::max<uint64_t>(1, std::min<uint64_t>(d.dims[0], kMaxChunkBytes / row_bytes));
      Check(H5Pset_chunk(properties.get(), static_cast<int>(chunk.size()), chunk.data()), "set the chunk size");
      Check(H5Pset_shuffle(properties.get()), "set the shuffle filter");
      Check(H5Pset_deflate(properties.get(), 1), "set the deflate filter");
    } else if (d.count > 0) {
      // Space now, no fill values written (none is set): the values are placed in the body.
      Check(H5Pset_alloc_time(properties.get(), H5D_ALLOC_TIME_EARLY), "set the allocation time");
    }
    Handle dataset(Check(H5Dcreate2(file, d.name.c_str(), d.file_type, space.get(), IntermediateGroups(),
                                    properties.get(), H5P_DEFAULT),
                         fmt::format("create the dataset {}", d.name)),
                   &H5Dclose);
    if (!d.chunk.empty()) {
      // The chunk exactly as the filters would have made it.
      const std::vector<hsize_t> origin(d.dims.size(), 0);
      Check(H5Dwrite_chunk(dataset.get(), H5P_DEFAULT, 0, origin.data(), d.chunk.size(), d.chunk.data()),
            fmt::format("write the dataset {}", d.name));
    } else if (d.chunked) {
      Check(H5Dwrite(dataset.get(), d.memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values),
            fmt::format("write the dataset {}", d.name));
    } else if (d.count > 0) {
      const haddr_t offset = H5Dget_offset(dataset.get());
      if (offset == HADDR_UNDEF) Check(-1, fmt::format("place the dataset {}", d.name));
      d.offset = offset;
      d.placed = true;
    }
  }

  bool compression_;
  std::vector<Group> groups_;
  std::size_t datasets_ = 0;
  std::list<std::vector<float>> owned_;  // a list: adding one never moves the others
  std::list<CsrMatrix> owned_matrices_;
  std::vector<std::function<void(const std::vector<unsigned char*>&)>> fills_;
};

// ---------------------------------------------------------------- matrices

// Rows of (column, value) entries: counted first, then filled into one array.
class RowBuilder {
 public:
  /// At least `rows` rows, also empty ones.
  void Reserve(std::size_t rows) {
    if (rows > counts_.size()) counts_.resize(rows, 0);
  }
  void Count(uint32_t row) {
    if (row >= counts_.size()) counts_.resize(std::size_t{row} + 1, 0);
    ++counts_[row];
    ++total_;
  }
  void Start() {
    if (total_ > std::numeric_limits<uint32_t>::max()) throw std::length_error("too many terms for the payload");
    matrix_.indptr.assign(counts_.size() + 1, 0);
    for (std::size_t r = 0; r < counts_.size(); ++r) matrix_.indptr[r + 1] = matrix_.indptr[r] + counts_[r];
    matrix_.data.resize(total_);
    matrix_.indices.resize(total_);
    fill_.assign(matrix_.indptr.begin(), matrix_.indptr.end() - 1);
  }
  void Add(uint32_t row, uint32_t column, float value) {
    const uint32_t at = fill_[row]++;
    matrix_.indices[at] = column;
    matrix_.data[at] = value;
  }
  CsrMatrix Finish() {
    SortRows(matrix_, 0, matrix_.rows());
    return std::move(matrix_);
  }

 private:
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> fill_;
  uint64_t total_ = 0;
  CsrMatrix matrix_;
};

// The native linear constraints: one row per constraint over the variable ids, and the
// bounds of the left side minus its constant, in single precision.
struct LinearConstraintRows {
  CsrMatrix coefficients;
  std::vector<float> lower, upper;
  uint64_t columns = 0;  ///< one more than the largest id, 0 when none
};

LinearConstraintRows MakeLinearConstraintRows(const std::vector<const Constraint*>& rows) {
  LinearConstraintRows out;
  RowBuilder builder;
  builder.Reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const auto& [key, c] : rows[r]->conditional().left.terms()) {
      if (key.size() == 1) builder.Count(static_cast<uint32_t>(r));
    }
  }
  builder.Start();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  out.lower.reserve(rows.size());
  out.upper.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Conditional& conditional = rows[r]->conditional();
    float e = 0.0f;
    for (const auto& [key, c] : conditional.left.terms()) {
      if (key.size() == 1) {
        builder.Add(static_cast<uint32_t>(r), key.ids()[0], static_cast<float>(c));
        out.columns = std::max<uint64_t>(out.columns, uint64_t{key.ids()[0]} + 1);
      } else {
        e = static_cast<float>(c);
      }
    }
    ConditionalOperator op = conditional.op;
    double right = conditional.right;
    // A strict bound on an integral left side is the non-strict bound next to it.
    if (const auto non_strict = IntegralNonStrict(conditional)) std::tie(op, right) = *non_strict;
    const float rv = static_cast<float>(right);
    const float lv = static_cast<float>(conditional.lower);
    switch (op) {
      case ConditionalOperator::EQ: out.lower.push_back(rv - e), out.upper.push_back(rv - e); break;
      case ConditionalOperator::LE: out.lower.push_back(-kInfinity), out.upper.push_back(rv - e); break;
      case ConditionalOperator::GE: out.lower.push_back(rv - e), out.upper.push_back(kInfinity); break;
      case ConditionalOperator::LT: out.lower.push_back(-kInfinity), out.upper.push_back(rv - 1e-10f - e); break;
      case ConditionalOperator::GT: out.lower.push_back(rv + 1e-10f - e), out.upper.push_back(kInfinity); break;
      case ConditionalOperator::BW: out.lower.push_back(lv - e), out.upper.push_back(rv - e); break;
    }
  }
  out.coefficients = builder.Finish();
  return out;
}

// The constraints a constrained payload sends natively (left side linear over Binary
// variables, or constant) and the sum of the other ones' penalties.
struct ConstraintSplit {
  std::vector<const Constraint*> native;
  Poly penalty;
};

ConstraintSplit SplitConstraints(const SqbmConstraints& constraints, bool validated) {
  ConstraintSplit split;
  FillPenalties(constraints, [](const Constraint& constraint) {
    return !FitsProfile(MakeDegreeProfile(constraint.conditional().left), kBinaryLinear);
  });
  for (const auto& constraint : constraints) {
    if (FitsProfile(MakeDegreeProfile(constraint->conditional().left), kBinaryLinear)) {
      split.native.push_back(constraint.get());
      continue;
    }
    const std::shared_ptr<const Poly> penalty = constraint->penalty();
    if (!validated && !FitsProfile(MakeDegreeProfile(*penalty), kBinaryQuadratic)) {
      throw std::invalid_argument(kPenaltyTooHigh);
    }
    split.penalty += *penalty;
  }
  return split;
}

// The lower triangle of n x n floats of a matrix form whose variables start at its first id:
// (row f+d, column f+j) for j < d holds Q[j][d] alone when `upper_only` (a converted matrix is
// upper triangular), else Q[d][j] + Q[j][d]; the diagonal Q[d][d] + p[d].
std::vector<float> ToDenseQuboMatrix(const Matrix& matrix, uint64_t n, bool upper_only, bool doubling,
                                     double& offset) {
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(float) / n) throw std::bad_alloc();
  std::vector<float> out(n * n, 0.0f);
  const uint64_t k = matrix.size();
  const uint64_t f = matrix.first_id();
  const double* q = matrix.quadratic.data();
  const double* p = matrix.linear.data();
  const float scale = doubling ? 2.0f : 1.0f;
  for (uint64_t d = 0; d < k; ++d) {
    float* row = out.data() + (f + d) * n + f;
    for (uint64_t j = 0; j < d; ++j) {
      const double v = upper_only ? q[j * k + d] : q[d * k + j] + q[j * k + d];
      row[j] = static_cast<float>(v) * scale;
    }
    row[d] = static_cast<float>(q[d * k + d] + p[d]) * scale;
  }
  offset += matrix.constant;
  return out;
}

// Adds the terms of a polynomial of degree 2 at most into the lower triangle of a dense matrix.
void AddDenseTerms(std::vector<float>& dense, uint64_t n, const Poly& poly, bool doubling, double& offset) {
  const double scale = doubling ? 2.0 : 1.0;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    switch (key.size()) {
      case 0: offset += c; break;
      case 1: dense[uint64_t{ids[0]} * n + ids[0]] += static_cast<float>(scale * c); break;
      case 2: dense[uint64_t{ids[1]} * n + ids[0]] += static_cast<float>(scale * c); break;
      default: throw std::invalid_argument(kPenaltyTooHigh);
    }
  }
}

// The file: created under the lock, its parts computed and described outside it (other
// threads may write their files meanwhile), written and read back under it.
// `positions` gives the number of variables of the parts (the rows of "/qubo").
template <typename Compute, typename Describe, typename Positions>
SqbmPayload BuildHdf5(bool compression, Compute compute, Describe describe, Positions positions) {
  std::unique_lock<std::mutex> lock(Hdf5Mutex());
  Hdf5Payload payload(lock);
  lock.unlock();
  SqbmPayload result;
  const auto parts = compute(result.offset);
  result.positions = positions(parts);
  FileLayout layout(compression);
  describe(parts, layout);
  lock.lock();
  try {
    layout.Write(payload.file());
  } catch (const std::runtime_error&) {
    payload.CheckWritten();  // a write that failed explains what failed after it
    throw;
  }
  result.body = payload.Finish(layout.PlacedRanges());
  lock.unlock();
  layout.Place(result.body);
  return result;
}

}  // namespace

CsrMatrix ToCsrMatrix(const Poly& poly, bool doubling, double& offset) {
  return CsrPlan(poly, doubling, offset).ToMatrix();
}

SqbmPayload BuildQuboHdf5Payload(const Poly& poly, bool validated, bool compression) {
  return BuildHdf5(
      compression,
      [&](double& offset) {
        if (!validated) {
          if (HasNoVariables(poly)) throw TrivialModelError(kSqbmTrivialModel);
          if (!FitsProfile(MakeDegreeProfile(poly), kBinaryQuadratic)) throw std::invalid_argument(kObjectTooHigh);
        }
        return CsrPlan(poly, false, offset);
      },
      [](const CsrPlan& plan, FileLayout& layout) { layout.AddCsr("/qubo", plan); },
      [](const CsrPlan& plan) { return plan.indptr().size() - 1; });
}

namespace {

struct DenseMatrix {
  std::vector<float> values;
  uint64_t n = 0;
};

void CheckDenseMatrix(const Matrix& matrix, const char* degree_message) {
  if (!FitsProfile(MakeDegreeProfile(matrix), kBinaryQuadratic)) throw std::invalid_argument(degree_message);
}

}  // namespace

SqbmPayload BuildDenseQuboHdf5Payload(const Matrix& matrix, bool validated, bool compression) {
  return BuildHdf5(
      compression,
      [&](double& offset) {
        if (!validated) {
          if (matrix.size() == 0) throw TrivialModelError(kSqbmTrivialModel);
          CheckDenseMatrix(matrix, kObjectTooHigh);
          if (matrix.first_id() != 0) Warn(kFirstIdWarning);
        }
        const uint64_t n = matrix.first_id() + matrix.size();
        return DenseMatrix{ToDenseQuboMatrix(matrix, n, validated, false, offset), n};
      },
      [](const DenseMatrix& dense, FileLayout& layout) { layout.AddDenseMatrix("/qubo", dense.values, dense.n); },
      [](const DenseMatrix& dense) { return dense.n; });
}

SqbmPayload BuildDenseQuboHdf5Payload(const Matrix& matrix, const Poly& penalty, bool compression) {
  return BuildHdf5(
      compression,
      [&](double& offset) {
        for (const auto& [key, c] : penalty.terms()) {
          if (key.size() > 2) throw std::invalid_argument(kPenaltyTooHigh);
        }
        // Ids of the penalty's slack variables may lie past the matrix: it grows to reach them.
        const uint64_t n = std::max<uint64_t>(matrix.first_id() + matrix.size(), IdBound(penalty));
        DenseMatrix dense{ToDenseQuboMatrix(matrix, n, true, false, offset), n};
        AddDenseTerms(dense.values, n, penalty, false, offset);
        return dense;
      },
      [](const DenseMatrix& dense, FileLayout& layout) { layout.AddDenseMatrix("/qubo", dense.values, dense.n); },
      [](const DenseMatrix& dense) { return dense.n; });
}

namespace {

void DescribeConstraints(const LinearConstraintRows& rows, FileLayout& layout) {
  layout.AddCsr("/constraints/coeff", rows.coefficients);
  layout.AddDenseVector("/constraints/lower", rows.lower);
  layout.AddDenseVector("/constraints/upper", rows.upper);
}

}  // namespace

SqbmPayload BuildConstrainedHdf5Payload(const Poly& objective, const SqbmConstraints& constraints, bool validated,
                                        bool compression) {
  struct Parts {
    CsrMatrix objective;
    LinearConstraintRows rows;
  };
  return BuildHdf5(
      compression,
      [&](double& offset) {
        if (!validated) {
          if (HasNoVariables(objective) && AllAlwaysSatisfied(constraints)) {
            throw TrivialModelError(kSqbmTrivialModel);
          }
          if (!FitsProfile(MakeDegreeProfile(objective), kBinaryQuadratic)) throw std::invalid_argument(kObjectTooHigh);
          CheckSameAllocator(objective.allocator(), constraints);
        }
        ConstraintSplit split = SplitConstraints(constraints, validated);
        Parts parts;
        if (IsZeroPolynomial(split.penalty)) {
          parts.objective = ToCsrMatrix(objective, true, offset);
        } else {
          Poly sum = objective;
          sum += split.penalty;
          parts.objective = ToCsrMatrix(sum, true, offset);
        }
        parts.rows = MakeLinearConstraintRows(split.native);
        // Every variable of a constraint has a row; a file without any gets one extra
        // variable c with a linear coefficient, since the server needs one.
        const uint64_t r = parts.objective.rows();
        const uint64_t c = parts.rows.columns;
        const uint64_t n = r > 0 ? std::max(r, c) : c + 1;
        parts.objective.Resize(n);
        if (r == 0) {
          parts.objective.indices.push_back(static_cast<uint32_t>(c));
          parts.objective.data.push_back(1.0f);
          parts.objective.indptr.back() = 1;
        }
        return parts;
      },
      [](const Parts& parts, FileLayout& layout) {
        layout.AddCsr("/qubo", parts.objective);
        layout.AddZeros("/linear", parts.objective.rows());
        DescribeConstraints(parts.rows, layout);
      },
      [](const Parts& parts) { return parts.objective.rows(); });
}

SqbmPayload BuildConstrainedHdf5Payload(const Matrix& objective, const SqbmConstraints& constraints, bool validated,
                                        bool compression) {
  struct Parts {
    DenseMatrix objective;
    LinearConstraintRows rows;
  };
  return BuildHdf5(
      compression,
      [&](double& offset) {
        if (!validated) {
          if (objective.size() == 0 && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kSqbmTrivialModel);
          CheckDenseMatrix(objective, kMatrixTooHigh);
          CheckSameAllocator(objective.allocator(), constraints);
          if (objective.first_id() != 0) Warn(kFirstIdWarning);
        }
        ConstraintSplit split = SplitConstraints(constraints, validated);
        Parts parts;
        parts.rows = MakeLinearConstraintRows(split.native);
        const bool with_penalty = !IsZeroPolynomial(split.penalty);
        uint64_t n = std::max<uint64_t>(objective.first_id() + objective.size(), parts.rows.columns);
        if (with_penalty) n = std::max(n, IdBound(split.penalty));
        parts.objective = DenseMatrix{ToDenseQuboMatrix(objective, n, validated, true, offset), n};
        if (with_penalty) AddDenseTerms(parts.objective.values, n, split.penalty, true, offset);
        return parts;
      },
      [](const Parts& parts, FileLayout& layout) {
        layout.AddDenseMatrix("/qubo", parts.objective.values, parts.objective.n);
        layout.AddZeros("/linear", parts.objective.n);
        DescribeConstraints(parts.rows, layout);
      },
      [](const Parts& parts) { return parts.objective.n; });
}

}  // namespace libzor

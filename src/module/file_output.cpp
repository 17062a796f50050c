#include "module/file_output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "module/errors.hpp"
#include "module/interruptible.hpp"
#include "module/utf8.hpp"

namespace libzor {

namespace fs = std::filesystem;

ExclusiveFile CreateExclusiveFile(const fs::path& directory, const std::function<std::string(uint32_t)>& name,
                                  unsigned mode) {
  std::random_device random;
  for (;;) {
    fs::path candidate = directory / name(static_cast<uint32_t>(random()));
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) return {std::move(candidate), fd};
    if (errno != EEXIST) {
      throw fs::filesystem_error("cannot create a temporary file", candidate,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

std::string PathToUtf8(const fs::path& path) {
  // A name given as bytes need not be UTF-8; messages must be.
  const std::u8string utf8 = path.u8string();
  return ReplaceInvalidUtf8(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

void ThrowFileFailed(std::string_view words, const fs::path& path, int error) {
  throw std::runtime_error(fmt::format("{}{}: {}", words, PathToUtf8(path), std::strerror(error)));
}

void ThrowWriteFailed(const fs::path& path, int error) { ThrowFileFailed(kWriteFailed, path, error); }

namespace {

// Whether `path` is in a folder of the proc filesystem. Its links (/proc/<pid>/fd/N and their
// kin) name open files (a pipe, a terminal, a file already being written), not places in a
// folder, and their texts need not be paths at all ("pipe:[…]"); no file can be made there.
bool InProcFolder(const fs::path& path) {
  struct statfs folder {};
  return ::statfs(path.has_parent_path() ? path.parent_path().c_str() : ".", &folder) == 0 &&
         folder.f_type == PROC_SUPER_MAGIC;
}

// The file a path names: links followed as open follows them (a dangling link names the file it
// would create), so a link is never replaced by a file; `open_file` when the way leads into the
// proc filesystem (InProcFolder), where only open reaches the file. ELOOP past the kernel's limit.
fs::path Destination(const fs::path& path, std::string_view open_failed, bool& open_file) {
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  open_file = false;
  for (int links = 0;; ++links) {
    struct stat status {};
    const bool link = ::lstat(current.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    if (InProcFolder(current)) {
      open_file = true;
      return current;
    }
    if (!link) return current;
    if (links == kMaxLinks) ThrowFileFailed(open_failed, path, ELOOP);
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return current;  // gone meanwhile: open decides
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(2 * target.size());
    }
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

// ".<8 hex digits>~" and the file's name, cut from the front to fit a name's length.
std::string TemporaryName(const std::string& name, uint32_t n) {
  constexpr std::size_t kPrefix = 10;
  const std::size_t keep = std::min<std::size_t>(name.size(), NAME_MAX - kPrefix);
  return fmt::format(".{:08x}~{}", n, std::string_view(name).substr(name.size() - keep));
}

// Waits until `ready` (given a slice to wait) holds. Ctrl+C ends the wait with KeyboardInterrupt,
// as the module's other waits; on a request's worker its runner watches Ctrl+C and cancels it.
void WaitForFile(const std::function<bool(std::chrono::milliseconds)>& ready) {
  if (CancelToken* token = CurrentCancelToken()) {
    while (!ready(std::chrono::milliseconds(16))) {
      if (token->cancelled()) throw KeyboardInterrupt();
    }
    return;
  }
  detail::SigintGuard guard;
  if (!detail::WaitInterruptible(ready)) throw KeyboardInterrupt();
}

}  // namespace

WholeFile::WholeFile(fs::path path, std::string_view open_failed)
    : path_(std::move(path)), open_failed_(open_failed) {}

WholeFile::~WholeFile() {
  if (fd_ >= 0) ::close(fd_);
  if (temporary_) ::unlink(file_.c_str());
}

int WholeFile::Open() {
  if (fd_ >= 0) return fd_;
  bool open_file = false;
  destination_ = Destination(path_, open_failed_, open_file);
  file_ = open_file ? path_ : destination_;
  struct stat existing {};
  exists_ = ::stat(file_.c_str(), &existing) == 0;
  if (!exists_ && errno != ENOENT) ThrowFileFailed(open_failed_, path_, errno);
  mode_ = existing.st_mode;
  // Nothing could stand in for a device, a pipe or a file the process holds open (the output
  // it goes on writing would go to a file no name reaches), and no file can be made at a
  // folder's name.
  if (open_file || (exists_ && !S_ISREG(existing.st_mode)) || !file_.has_filename()) {
    OpenInPlace(exists_ && S_ISFIFO(existing.st_mode));
    return fd_;
  }
  // A file that could not be written in place is not replaced either.
  if (exists_ && ::access(file_.c_str(), W_OK) != 0) ThrowFileFailed(open_failed_, path_, errno);

  const fs::path directory = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
  const std::string name = file_.filename().native();
  ExclusiveFile made;
  try {
    // A new file is the user's: the umask sets its permissions, as for any file they write.
    // One that replaces a file stays private until it takes that file's permissions.
    made = CreateExclusiveFile(directory, [&](uint32_t n) { return TemporaryName(name, n); },
                               exists_ ? 0600 : 0666);
  } catch (const fs::filesystem_error& error) {
    // A writable file in a folder the user may not write: open would write it, so do we.
    const int code = error.code().value();
    if (!exists_ || (code != EACCES && code != EPERM)) ThrowFileFailed(open_failed_, path_, code);
    OpenInPlace(false);
    return fd_;
  }
  struct stat made_status {};
  const bool owned = !exists_ || (::fstat(made.fd, &made_status) == 0 &&
                                  ((made_status.st_uid == existing.st_uid && made_status.st_gid == existing.st_gid) ||
                                   ::fchown(made.fd, existing.st_uid, existing.st_gid) == 0));
  if (!owned) {
    // The earlier file's owner and group could not go on to the new one: written in place,
    // as open writes it, they stay.
    ::close(made.fd);
    ::unlink(made.path.c_str());
    OpenInPlace(false);
    return fd_;
  }
  file_ = std::move(made.path);
  fd_ = made.fd;
  temporary_ = true;
  return fd_;
}

void WholeFile::OpenInPlace(bool pipe) {
  // Non-blocking: a pipe without a reader refuses at once (ENXIO) instead of blocking where
  // Ctrl+C cannot end the wait; writes to a full pipe wait in WriteAll.
  const auto open = [&] { return ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666); };
  int fd = open();
  if (fd < 0 && pipe && errno == ENXIO) {
    int error = 0;
    WaitForFile([&](std::chrono::milliseconds slice) {
      fd = open();
      if (fd >= 0 || errno != ENXIO) {
        error = errno;
        return true;
      }
      std::this_thread::sleep_for(slice);
      return false;
    });
    errno = error;
  }
  if (fd < 0) ThrowFileFailed(open_failed_, path_, errno);
  fd_ = fd;
}

void WholeFile::CopyInPlace() {
  // The whole text is in the temporary file; only its copy can now cut the earlier file.
  const int from = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) ThrowWriteFailed(path_, errno);
  ::unlink(file_.c_str());
  temporary_ = false;
  file_ = destination_;
  try {
    OpenInPlace(false);
    for (;;) {
      const ssize_t copied = ::sendfile(fd_, from, nullptr, std::size_t{1} << 30);
      if (copied == 0) break;
      if (copied < 0 && errno != EINTR) ThrowWriteFailed(path_, errno);
    }
  } catch (...) {
    ::close(from);
    throw;
  }
  ::close(from);
  Commit();  // no longer temporary: closes the file in place
}

void WholeFile::Commit() {
  Open();
  const int fd = fd_;
  fd_ = -1;
  if (!temporary_) {
    if (::close(fd) != 0) ThrowWriteFailed(path_, errno);
    return;
  }
  // The earlier file's permissions go on; its content is replaced only now, all at once.
  int error = exists_ && ::fchmod(fd, mode_ & 0777) != 0 ? errno : 0;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(file_.c_str(), destination_.c_str()) != 0) error = errno;
  // A mount point (a file bound over another) may not be replaced: written in place, as
  // open writes it.
  if (error == EBUSY) return CopyInPlace();
  if (error != 0) ThrowWriteFailed(path_, error);  // the destructor removes the file
  temporary_ = false;
}

void WriteWholeFile(const fs::path& path, const std::function<void(int fd, const fs::path& file)>& write) {
  WholeFile file(path);
  write(file.Open(), file.file());
  file.Commit();
}

void WriteAll(int fd, std::vector<iovec>& pending, const fs::path& path) {
  std::size_t next = 0;
  while (next < pending.size() && pending[next].iov_len == 0) ++next;
  while (next < pending.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pending.size() - next, IOV_MAX));
    const ssize_t written = ::writev(fd, pending.data() + next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) ThrowWriteFailed(path, errno);
      // A full pipe (or a device that is not ready): write again once it takes more.
      WaitForFile([fd](std::chrono::milliseconds slice) {
        pollfd wanted{fd, POLLOUT, 0};
        return ::poll(&wanted, 1, static_cast<int>(slice.count())) > 0;
      });
      continue;
    }
    // A short write leaves the rest of a piece: go on from the first byte not written.
    auto left = static_cast<std::size_t>(written);
    while (next < pending.size() && left >= pending[next].iov_len) left -= pending[next++].iov_len;
    if (next < pending.size()) {
      pending[next].iov_base = static_cast<char*>(pending[next].iov_base) + left;
      pending[next].iov_len -= left;
    }
  }
}

void WriteAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  std::vector<iovec> pending{{const_cast<char*>(data), size}};
  WriteAll(fd, pending, path);
}

}  // namespace libzor

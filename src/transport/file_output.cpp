#include "transport/file_output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <stdexcept>
#include <system_error>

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

void ThrowWriteFailed(const fs::path& path) { throw std::runtime_error("Failed to write file to " + path.string()); }

namespace {

// Where the file goes: the file a link at `path` leads to, not the link.
fs::path Destination(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(path, error)) return path;
  fs::path target = fs::weakly_canonical(path, error);
  return error ? path : target;
}

// ".<8 hex digits>~" and the file's name, cut from the front to fit a name's length.
std::string TemporaryName(const std::string& name, uint32_t n) {
  constexpr std::size_t kPrefix = 10;
  const std::size_t keep = std::min<std::size_t>(name.size(), NAME_MAX - kPrefix);
  return fmt::format(".{:08x}~{}", n, std::string_view(name).substr(name.size() - keep));
}

}  // namespace

void WriteWholeFile(const fs::path& path, const std::function<void(int fd, const fs::path& file)>& write) {
  const fs::path destination = Destination(path);
  struct stat existing {};
  const bool exists = ::stat(destination.c_str(), &existing) == 0;
  // A file that could not be written in place is not replaced either.
  if (exists && ::access(destination.c_str(), W_OK) != 0) ThrowWriteFailed(path);
  if (exists && !S_ISREG(existing.st_mode)) {
    // Nothing to leave behind in a device or a pipe, and no file could stand in for it.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) ThrowWriteFailed(path);
    try {
      write(fd, destination);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) ThrowWriteFailed(path);
    return;
  }

  const fs::path directory = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const std::string name = destination.filename().native();
  ExclusiveFile file;
  try {
    // A new dump is the user's file: the umask sets its permissions, as for any file they
    // write. One that replaces a file stays private until it takes that file's permissions.
    file = CreateExclusiveFile(directory, [&](uint32_t n) { return TemporaryName(name, n); },
                               exists ? 0600 : 0666);
  } catch (const fs::filesystem_error&) {
    ThrowWriteFailed(path);
  }
  bool placed = false;
  try {
    write(file.fd, file.path);
    // The earlier file's permissions go on; its content is replaced only now, all at once.
    const bool kept = !exists || ::fchmod(file.fd, existing.st_mode & 0777) == 0;
    const int closed = ::close(file.fd);
    file.fd = -1;
    placed = kept && closed == 0 && ::rename(file.path.c_str(), destination.c_str()) == 0;
  } catch (...) {
    if (file.fd >= 0) ::close(file.fd);
    ::unlink(file.path.c_str());
    throw;
  }
  if (!placed) {
    ::unlink(file.path.c_str());
    ThrowWriteFailed(path);
  }
}

}  // namespace libzor

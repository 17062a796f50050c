// Files the module writes for the user (request and response dumps, LP and QPLIB
// files) and for itself (payload files): created exclusively, and a user's file
// replaced only by a whole one.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace libzor {

/// A new file created exclusively (O_CREAT|O_EXCL, `mode` under the umask, no link followed) in
/// `directory` as `name(n)` for a random n, drawn again while the name is taken; open for
/// reading and writing. std::filesystem::filesystem_error "cannot create a temporary file"
/// when it cannot be made.
struct ExclusiveFile {
  std::filesystem::path path;
  int fd = -1;
};
ExclusiveFile CreateExclusiveFile(const std::filesystem::path& directory,
                                  const std::function<std::string(uint32_t)>& name, unsigned mode = 0600);

/// A path as UTF-8 text for messages (bytes that are no UTF-8 replaced).
std::string PathToUtf8(const std::filesystem::path& path);

/// The first words of a failure: a file that cannot be made or opened (`save_lp`,
/// `save_qplib`), and one that cannot be written (every file once writing has begun; a dump's
/// file that cannot be made or opened as well).
inline constexpr std::string_view kOpenFailed = "Failed to open file ";
inline constexpr std::string_view kWriteFailed = "Failed to write file to ";

/// std::runtime_error `words` + "<path>: <the system's text for `error`>".
[[noreturn]] void ThrowFileFailed(std::string_view words, const std::filesystem::path& path, int error);
/// ThrowFileFailed(kWriteFailed, ...).
[[noreturn]] void ThrowWriteFailed(const std::filesystem::path& path, int error);

/// The file at a path, written whole or not at all. The file the path names (a link followed
/// as `open` follows it) is replaced by a temporary file beside it, made when Open is called
/// and put in place by Commit, keeping the earlier file's permissions, owner and group (a new
/// file gets the umask's permissions, as any file the user's program makes). It is written in
/// place, as `open` writes it, where the path leads through an open descriptor (/dev/stdout,
/// /dev/fd/N, /proc/self/fd/N) or to anything but a regular file, where no file can be made
/// beside it (a folder the user may not write) and where the earlier owner cannot be kept; a
/// file that may not be replaced (a mount point) gets the whole text in place at Commit.
/// Until Commit, what was at the path stays as it was (unless written in place); a file given up
/// (destroyed before Commit) is removed. A file that cannot be made or opened: ThrowFileFailed
/// with `open_failed` and the user's path; any later failure: ThrowWriteFailed. Waiting for a
/// pipe's reader ends with KeyboardInterrupt on Ctrl+C.
class WholeFile {
 public:
  explicit WholeFile(std::filesystem::path path, std::string_view open_failed = kWriteFailed);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  /// Makes the file to write (once); its descriptor.
  int Open();
  /// The path as the user gave it, for messages.
  const std::filesystem::path& path() const { return path_; }
  /// The file being written, whose name ends with the name of the file it replaces (so a writer
  /// that goes by the extension sees the same one).
  const std::filesystem::path& file() const { return file_; }
  /// Closes the file and puts it in place.
  void Commit();

 private:
  void OpenInPlace(bool pipe);
  void CopyInPlace();

  std::filesystem::path path_;
  std::string_view open_failed_;
  std::filesystem::path destination_;  ///< the file the path names
  std::filesystem::path file_;
  int fd_ = -1;
  bool temporary_ = false;
  bool exists_ = false;
  mode_t mode_ = 0;
};

/// WholeFile in one call: `write` fills the file given its descriptor and its path; what it
/// throws propagates and leaves the path as it was.
void WriteWholeFile(const std::filesystem::path& path,
                    const std::function<void(int fd, const std::filesystem::path& file)>& write);

/// Every byte of `pending` (consumed) into `fd`, in as few calls as the system allows; a pipe
/// that is full is waited for (Ctrl+C: KeyboardInterrupt). A failure: ThrowWriteFailed(path).
void WriteAll(int fd, std::vector<iovec>& pending, const std::filesystem::path& path);
void WriteAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path);

}  // namespace libzor

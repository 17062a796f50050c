// Files the module writes for the user (request and response dumps) and for
// itself (payload files): created exclusively, and a user's file replaced only
// by a whole one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

/// Writes the file at `path` whole or not at all. `write` fills a temporary file in the same
/// directory (given its descriptor and its path, whose name ends with the name of `path`, so
/// a writer that goes by the extension sees the same one); only when it returned and the file
/// is closed does the file replace whatever was at `path` (keeping an earlier file's
/// permissions; a new file gets the umask's, as any file the user's program makes). On any failure the temporary file is removed and
/// what was at `path` stays as it was: what `write` throws propagates, and a file that cannot
/// be made, closed or put in place gives std::runtime_error "Failed to write file to " + path.
/// A link at `path` is followed; a device or pipe there is written in place.
void WriteWholeFile(const std::filesystem::path& path,
                    const std::function<void(int fd, const std::filesystem::path& file)>& write);

/// std::runtime_error "Failed to write file to " + path.
[[noreturn]] void ThrowWriteFailed(const std::filesystem::path& path);

}  // namespace libzor

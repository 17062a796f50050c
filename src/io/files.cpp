#include "io/files.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <streambuf>

#include "core/term_sum.hpp"
#include "io/lp_builder.hpp"
#include "io/lp_writer.hpp"

namespace libzor {
namespace {

// A writer's text in large blocks through the file's checked writes; the file is made at the
// first block. A failure is kept for Finish (a stream must not throw: the LP writer flushes in
// its destructor), and nothing more is written while an exception unwinds the writer.
class FileTextBuffer : public std::streambuf {
 public:
  explicit FileTextBuffer(WholeFile& file) : file_(file), data_(new char[kSize]) { setp(data_.get(), data_.get() + kSize); }

  /// The rest written; the first failure rethrown.
  void Finish() {
    Drain();
    if (error_) std::rethrow_exception(error_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    const auto size = static_cast<std::size_t>(n);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), text, size);
      pbump(static_cast<int>(n));
      return n;
    }
    return Drain() && Put(text, size) ? n : 0;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kSize = 1 << 18;

  bool Drain() {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    setp(data_.get(), data_.get() + kSize);
    return n == 0 || Put(data_.get(), n);
  }
  bool Put(const char* text, std::size_t n) noexcept {
    if (error_ || std::uncaught_exceptions() != unwinding_) return false;
    try {
      WriteAll(file_.Open(), text, n, file_.path());
      return true;
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
  }

  WholeFile& file_;
  std::unique_ptr<char[]> data_;
  std::exception_ptr error_;
  const int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const std::u8string utf8 = std::filesystem::path(text).u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::ifstream OpenInputFile(const std::filesystem::path& path) {
  std::ifstream in;
  // A folder opens like a file here, and then reads as nothing sensible.
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open() || in.fail()) throw std::runtime_error("Failed to open file " + PathToUtf8(path));
  return in;
}

void WriteTextFile(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write) {
  WholeFile file(path, kOpenFailed);
  FileTextBuffer buffer(file);
  std::ostream out(&buffer);
  write(out);
  buffer.Finish();
  file.Commit();
}

std::pair<Model, VariableGenerator> LoadLpFile(const std::filesystem::path& path, PenaltyFormulation formulation) {
  std::ifstream in = OpenInputFile(path);
  // One read of the whole file, with room for the line feed the reader may append.
  std::string text;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size >= 0) {
    in.seekg(0, std::ios::beg);
    text.reserve(static_cast<std::size_t>(size) + 1);
    AdviseHugePages(text.data(), static_cast<std::size_t>(size) + 1);
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
  } else {
    // Not seekable (a pipe): read what it gives.
    in.clear();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return BuildLpModelFromText(std::move(text), PathToUtf8(path), formulation);
}

void SaveLpFile(const Model& model, const std::filesystem::path& path) {
  WriteTextFile(path, [&](std::ostream& out) { WriteLp(model, [&]() -> std::ostream& { return out; }); });
}

}  // namespace libzor

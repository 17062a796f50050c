#include "io/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/term_sum.hpp"
#include "io/lp_builder.hpp"
#include "io/lp_writer.hpp"
#include "module/utf8.hpp"

namespace libzor {

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const std::u8string utf8 = std::filesystem::path(text).u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string PathToUtf8(const std::filesystem::path& path) {
  // A name given as bytes need not be UTF-8; messages must be.
  const std::u8string utf8 = path.u8string();
  return ReplaceInvalidUtf8(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

std::pair<Model, VariableGenerator> LoadLpFile(const std::filesystem::path& path, PenaltyFormulation formulation) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  const std::string name = PathToUtf8(path);
  if (in.fail() || in.bad()) throw std::runtime_error("Failed to open file " + name);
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
  return BuildLpModelFromText(std::move(text), name, formulation);
}

void SaveLpFile(const Model& model, const std::filesystem::path& path) {
  std::ofstream out;
  // Opened (and truncated) only once the model is known to fit the format.
  WriteLp(model, [&]() -> std::ostream& {
    out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (out.fail() || out.bad()) throw std::runtime_error("Failed to open file " + PathToUtf8(path));
    return out;
  });
}

}  // namespace libzor

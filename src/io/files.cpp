#include "io/files.hpp"

#include <fstream>
#include <stdexcept>

#include "io/lp_builder.hpp"
#include "io/lp_writer.hpp"

namespace libzor {

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const std::u8string utf8 = std::filesystem::path(text).u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::pair<Model, VariableGenerator> LoadLpFile(const std::filesystem::path& path, PenaltyFormulation formulation) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  const std::string name = PathToUtf8(path);
  if (in.fail() || in.bad()) throw std::runtime_error("Failed to open file " + name);
  return BuildLpModel(in, name, formulation);
}

void SaveLpFile(const Model& model, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (out.fail() || out.bad()) throw std::runtime_error("Failed to open file " + PathToUtf8(path));
  WriteLp(model, out);
}

}  // namespace libzor

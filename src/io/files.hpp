// Paths in messages, and the LP files opened by path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "constraint/penalty_formulation.hpp"
#include "core/variable_generator.hpp"
#include "model/model.hpp"

namespace libzor {

/// A wide string as UTF-8 (paths are native UTF-8 here, so this only re-encodes).
std::string WideToUtf8(const std::wstring& text);
/// A path as UTF-8 text for messages (bytes that are no UTF-8 replaced).
std::string PathToUtf8(const std::filesystem::path& path);

/// The model of the LP file at `path`; "Failed to open file <path>" when it cannot be opened.
std::pair<Model, VariableGenerator> LoadLpFile(const std::filesystem::path& path, PenaltyFormulation formulation);
/// The model written as LP into the file at `path` (created or truncated).
void SaveLpFile(const Model& model, const std::filesystem::path& path);

}  // namespace libzor

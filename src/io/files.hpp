// Paths in messages, and the LP and QPLIB files opened by path.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "array/variable_generator.hpp"
#include "constraint/penalty_formulation.hpp"
#include "model/model.hpp"
#include "module/file_output.hpp"

namespace libzor {

/// A wide string as UTF-8 (paths are native UTF-8 here, so this only re-encodes).
std::string WideToUtf8(const std::wstring& text);

/// The file at `path` opened for reading; "Failed to open file <path>" when it cannot be opened
/// or is a folder.
std::ifstream OpenInputFile(const std::filesystem::path& path);

/// The text `write` puts into the stream, written whole into the file at `path` (WholeFile:
/// an earlier file is kept when anything fails). The file is made only when the first text
/// reaches it, so a writer that refuses the model before writing leaves nothing behind. A file
/// that cannot be made or opened: "Failed to open file <path>: <reason>".
void WriteTextFile(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

/// The model of the LP file at `path`; "Failed to open file <path>" when it cannot be opened.
std::pair<Model, VariableGenerator> LoadLpFile(const std::filesystem::path& path, PenaltyFormulation formulation);
/// The model written as LP into the file at `path`, whole or not at all.
void SaveLpFile(const Model& model, const std::filesystem::path& path);

}  // namespace libzor

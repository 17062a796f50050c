// Models read from and written to QPLIB text files.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "array/variable_generator.hpp"
#include "constraint/penalty_formulation.hpp"
#include "model/model.hpp"

namespace libzor {

/// The model of a QPLIB text and the generator that owns its variables (ids 0..n-1 in file
/// order). Every failure is a std::runtime_error with the reader's message.
std::pair<Model, VariableGenerator> ReadQplib(std::istream& in, PenaltyFormulation formulation);

/// The model as QPLIB text. All checks run before anything is written, so a model that
/// cannot be written leaves the stream untouched (std::runtime_error).
void WriteQplib(const Model& model, std::ostream& out);

/// A real number as QPLIB texts are written: 17 significant digits, so that it reads back unchanged.
std::string QplibNumber(double x);

/// ReadQplib on the file at `path`; "Failed to open file <path>" when it cannot be opened.
std::pair<Model, VariableGenerator> ReadQplibFile(const std::filesystem::path& path,
                                                  PenaltyFormulation formulation);

/// WriteQplib into the file at `path`, whole or not at all (WriteTextFile).
void WriteQplibFile(const Model& model, const std::filesystem::path& path);

}  // namespace libzor

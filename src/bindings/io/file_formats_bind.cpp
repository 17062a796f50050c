/*
 * Adds module functions that load and save models as LP and QPLIB files. Both loaders turn the
 * penalty formulation argument into its enum value and pass it on with the path; the savers hand
 * over the model and path alone.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "bindings/constraint/penalty_formulation_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "io/files.hpp"
#include "io/qplib.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {

void BindFileFormats(nb::module_& m) {
  // Shared by both loaders, so they show and use the same default.
  const PenaltyFormulationArgument default_formulation = PenaltyFormulation::Default;
  m.def(
      "load_lp",
      [](const std::filesystem::path& filename, const PenaltyFormulationArgument& penalty_formulation) {
        // Converted before the file is touched: a bad formulation is reported even when the path
        // is wrong too.
        const PenaltyFormulation formulation = ToPenaltyFormulation(penalty_formulation);
        return LoadLpFile(filename, formulation);
      },
      "filename"_a, "penalty_formulation"_a = default_formulation);
  m.def(
      "save_lp", [](const Model& model, const std::filesystem::path& filename) { SaveLpFile(model, filename); },
      "model"_a, "filename"_a);
  m.def(
      "load_qplib",
      [](const std::filesystem::path& filename, const PenaltyFormulationArgument& penalty_formulation) {
        // Same order as in load_lp: the formulation is settled before any reading starts.
        const PenaltyFormulation formulation = ToPenaltyFormulation(penalty_formulation);
        return ReadQplibFile(filename, formulation);
      },
      "filename"_a, "penalty_formulation"_a = default_formulation);
  m.def(
      "save_qplib", [](const Model& model, const std::filesystem::path& filename) { WriteQplibFile(model, filename); },
      "model"_a, "filename"_a);
}

}  // namespace libzor

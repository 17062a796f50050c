// The QPLIB reader and writer over files and text, before and beside the module functions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <sstream>

#include "io/qplib.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

void BindTestingIo(nb::module_& m) {
  m.def("load_qplib", [](const std::string& path, int32_t formulation) {
    return ReadQplibFile(path, static_cast<PenaltyFormulation>(formulation));
  }, nb::arg("filename"), nb::arg("penalty_formulation") = 0);
  m.def("save_qplib", [](const Model& model, const std::string& path) { WriteQplibFile(model, path); },
        nb::arg("model"), nb::arg("filename"));
  m.def("qplib_from_text", [](const std::string& text, int32_t formulation) {
    std::istringstream in(text);
    return ReadQplib(in, static_cast<PenaltyFormulation>(formulation));
  }, nb::arg("text"), nb::arg("penalty_formulation") = 0);
  m.def("qplib_text", [](const Model& model) {
    std::ostringstream out;
    WriteQplib(model, out);
    return out.str();
  });
}

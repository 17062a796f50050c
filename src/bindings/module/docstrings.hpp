// What function objects show to help(), IDEs and stub generators: signature lines
// tidied for type checkers and __doc__ laid out in sections from the signatures
// and the registrars' documentation records.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace libzor {

using DocstringRecord = nanobind::docstring;

/// "Optional[None]" -> "Literal[None]", "None | None" -> "None",
/// "Literal[None] | None" -> "Literal[None]", in that order; then array types written
/// "ndarray[dtype=..., ...]" as Python expressions.
std::string RenderSignature(std::string_view text);

/// A type annotation as written into Args and Returns: Union[...] and Optional[...]
/// as "|" unions, type parameters of numpy.ndarray dropped.
std::string NormalizeTypeText(std::string_view text);

/// One parameter of a parsed signature line.
struct SignatureParameter {
  std::string name;
  std::string type;
  std::string default_text;
};

/// A signature line taken apart: "name(params) -> returns".
struct ParsedSignature {
  std::string name;
  std::vector<SignatureParameter> parameters;  ///< "*" and "/" markers left out
  std::string returns;
};

ParsedSignature ParseSignatureLine(std::string_view line);

/// The __doc__ text of a function object of the binding library (a new str), or
/// null with the Python error set.
PyObject* RenderDocstring(PyObject* function, bool property_mode);

/// Installs the renderer and the signature filter into the binding library; runs
/// before any registration, since properties take their documentation when installed.
void InstallDocstringRenderer();

/// A documentation record that lives until the library is unloaded.
const DocstringRecord* KeepDocstring(DocstringRecord record);
/// A record with only a summary.
const DocstringRecord* Summary(std::string summary);

}  // namespace libzor

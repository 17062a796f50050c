// A Model as LP text.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace libzor {

/// Writes the model as LP text (objective to minimise, rows, bounds, types and End) into the
/// stream that `open` gives. A name the text cannot hold fails with std::invalid_argument before
/// `open` is called, as does a number the text cannot hold; a stream failure is the caller's to
/// report (save_lp checks every write and replaces the file only when it is whole).
void WriteLp(const Model& model, const std::function<std::ostream&()>& open);

/// The name in double quotes, with the characters that a message would hide escaped.
std::string QuotedName(std::string_view name);

/// A constraint as a message names it: by its quoted label, or by its index when it has none.
std::string ConstraintPlace(std::size_t index, std::string_view label);

/// Refuses the first term of the model that a file of `format` ("an LP") cannot hold, in the objective
/// or a constraint's left side: one of degree above two (std::runtime_error, the writers' text), a nan
/// or with `finite_only` any coefficient or constant that is not finite (std::invalid_argument); and
/// a nan right-hand side. The message of a number names where it stands and ends with `why`.
void CheckModelTerms(const Model& model, std::string_view format, bool finite_only, std::string_view why);

}  // namespace libzor

// Which variable kinds a polynomial or matrix holds, and in terms of which
// degree: what clients test before they send a model as it is.
#pragma once

#include <array>
#include <cstdint>

namespace libzor {

class Poly;
class Matrix;

/// Per VariableType (Binary, Ising, Integer, Real): the largest number of ids (counted with
/// repetition, capped at 5) of a term holding a variable of that kind; 0 when no term does.
using DegreeProfile = std::array<uint32_t, 4>;

DegreeProfile MakeDegreeProfile(const Poly& poly);
/// A matrix: 2 for every kind among its variables.
DegreeProfile MakeDegreeProfile(const Matrix& matrix);

/// No component above the matching one of `limit`.
bool FitsProfile(const DegreeProfile& profile, const DegreeProfile& limit);

}  // namespace libzor

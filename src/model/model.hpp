// An optimisation problem as the user states it: one objective to minimise
// (a Poly or a Matrix) and constraints. A model holds the very objects it was
// given, shared, not copies.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model_constraints.hpp"

namespace libzor {

/// Alternative 0 a shared Poly, alternative 1 a shared Matrix; never null in a constructed model.
using Objective = std::variant<std::shared_ptr<Poly>, std::shared_ptr<Matrix>>;

/// Objective and constraints. Copies share the objective and the constraints
/// (the vector of pointers is copied, or the carried rows shared); destruction releases the constraints first.
struct Model {
  /// A new empty Poly objective, no constraints.
  Model();
  /// The given objective, shared.
  explicit Model(std::shared_ptr<Poly> objective);
  explicit Model(std::shared_ptr<Matrix> objective);
  explicit Model(Objective objective);
  /// A new empty Poly objective and one shared constraint.
  explicit Model(std::shared_ptr<Constraint> constraint);
  /// A new empty Poly objective and a new vector of the list's constraints.
  explicit Model(ConstraintList constraints);
  /// The given objective, shared, and one shared constraint.
  Model(std::shared_ptr<Poly> objective, std::shared_ptr<Constraint> constraint);
  Model(std::shared_ptr<Matrix> objective, std::shared_ptr<Constraint> constraint);
  Model(Objective objective, std::shared_ptr<Constraint> constraint);
  /// The given objective, shared, and a new vector of the list's constraints.
  Model(std::shared_ptr<Poly> objective, ConstraintList constraints);
  Model(std::shared_ptr<Matrix> objective, ConstraintList constraints);
  Model(Objective objective, ConstraintList constraints);

  Model(const Model&) = default;
  Model(Model&&) noexcept = default;
  Model& operator=(const Model&) = default;
  Model& operator=(Model&&) noexcept = default;
  ~Model() = default;

  /// The objective Poly changed in place; a Matrix objective throws
  /// "Matrix-based models cannot handle polynomials".
  Model& operator+=(const Poly& poly);
  /// The constraint appended, shared.
  Model& operator+=(std::shared_ptr<Constraint> constraint);
  /// Every constraint of the list appended in order (also the model's own list).
  Model& operator+=(const ConstraintList& constraints);
  /// The negated polynomial added to the objective in place; a Matrix objective throws.
  Model& operator-=(const Poly& poly);

  /// The objective Poly, or null for a Matrix objective.
  Poly* objective_poly() const;
  /// The objective Matrix, or null for a Poly objective.
  Matrix* objective_matrix() const;

  /// The allocator shared by the objective and the constraints' left sides (null when none
  /// has one); std::invalid_argument when two of them differ.
  std::shared_ptr<VariableAllocator> FindAllocator() const;
  /// As above, adding the terms of the left sides to `left_terms` in the same pass.
  std::shared_ptr<VariableAllocator> FindAllocator(std::size_t& left_terms) const;

  /// The records of the variables of the objective and the constraints' left sides (and,
  /// with `with_penalty`, of the weighted penalties, generated first), ascending by id.
  /// The pointers are valid until the allocator grows.
  std::vector<const VariableRecord*> get_variables(bool with_penalty) const;

  /// The objective (a Matrix in polynomial form) plus every weighted penalty.
  Poly to_unconstrained_poly() const;

  /// New objective and new constraint objects (Constraint copies); variables shared.
  Model DeepCopy() const;

  /// The conversion for one solver: the intermediate model and the mapping of the input
  /// variables. Folds a Matrix objective in place, caches penalties in the constraints
  /// and appends the variables it creates to the model's allocator.
  std::pair<Model, IntermediateMapping> to_intermediate_model(const TypeDegreeLimits& objective_degrees,
                                                              const TypeDegreeLimits& equality_degrees,
                                                              const TypeDegreeLimits& inequality_degrees,
                                                              ConstraintPredicate predicate,
                                                              ConversionOptions options);

  Objective objective;
  ModelConstraints constraints;
};

/// Same objective object (identity) and equal constraints position by position.
bool operator==(const Model& a, const Model& b);
inline bool operator!=(const Model& a, const Model& b) { return !(a == b); }

/// New objective: a copy of the model's plus the polynomial; the same constraints.
Model operator+(const Model& model, const Poly& poly);
/// The objective shared with the model, the constraint appended.
Model operator+(const Model& model, std::shared_ptr<Constraint> constraint);
/// The objective shared with the model, the list's constraints appended.
Model operator+(const Model& model, const ConstraintList& constraints);
/// New objective: the model's minus the polynomial; the same constraints.
Model operator-(const Model& model, const Poly& poly);

}  // namespace libzor

// A model's constraints: a list of shared constraints, or the rows a conversion carried over from its
// input without copying them, made into constraints of their own only when something reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/penalty_fill.hpp"

namespace libzor {

/// The rows of an intermediate model, shared by the model's copies: each carried one is made into its
/// constraint once, all at the first read, and every reader then sees the same objects.
class CarriedRows {
 public:
  /// Rows whose carried left sides read the ids of `table`.
  CarriedRows(std::vector<CarriedRow> rows, Poly::AllocatorPtr table);

  std::size_t size() const { return rows_.size(); }
  const CarriedRow& row(std::size_t k) const { return rows_[k]; }
  /// The table the rows' left sides and penalties are on.
  const Poly::AllocatorPtr& table() const { return table_; }
  /// The constraints, made on the first call (side by side where they are many); safe on any thread.
  const ConstraintList& Made() const;
  /// The rows as a penalty sum reads them.
  PenaltyRows Rows() const { return PenaltyRows(rows_, table_); }

 private:
  std::vector<CarriedRow> rows_;
  Poly::AllocatorPtr table_;
  mutable std::once_flag made_once_;
  mutable ConstraintList made_;
};

/// The constraint a carried row stands for, made by `blocks` as a conversion makes a planned row.
class ConstraintBlocks;
std::shared_ptr<Constraint> MakeCarried(ConstraintBlocks& blocks, const CarriedRow& row,
                                        const Poly::AllocatorPtr& table);

/// A model's constraints, read as a list. Rows carried by a conversion are made into constraints when an
/// entry is first read or the list changes; their count, and `carried()`, read nothing.
class ModelConstraints {
 public:
  using value_type = std::shared_ptr<Constraint>;
  using const_iterator = ConstraintList::const_iterator;

  ModelConstraints() = default;
  explicit ModelConstraints(ConstraintList list) : list_(std::move(list)) {}
  explicit ModelConstraints(std::shared_ptr<const CarriedRows> carried) : carried_(std::move(carried)) {}
  ModelConstraints& operator=(ConstraintList list) {
    list_ = std::move(list);
    carried_.reset();
    return *this;
  }

  /// The rows as constraints.
  const ConstraintList& list() const { return carried_ ? carried_->Made() : list_; }
  operator const ConstraintList&() const { return list(); }
  /// The list to change in place (carried rows made and taken over).
  ConstraintList& mutable_list();

  std::size_t size() const { return carried_ ? carried_->size() : list_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  const std::shared_ptr<Constraint>& operator[](std::size_t k) const { return list()[k]; }

  void push_back(std::shared_ptr<Constraint> constraint) { mutable_list().push_back(std::move(constraint)); }
  void reserve(std::size_t n) { mutable_list().reserve(n); }

  /// The left side of row k as its terms go, read without making a carried row: its ids are those of
  /// `left_table(k)`, not necessarily of its own allocator.
  const Poly& left_terms(std::size_t k) const {
    return carried_ ? carried_->row(k).input->conditional().left : list_[k]->conditional().left;
  }
  const Poly::AllocatorPtr& left_table(std::size_t k) const {
    return carried_ && carried_->row(k).carried ? carried_->table() : left_terms(k).allocator();
  }

  /// The carried rows, for readers that read them as they are; null where the list is plain.
  const CarriedRows* carried() const { return carried_.get(); }

 private:
  ConstraintList list_;
  std::shared_ptr<const CarriedRows> carried_;
};

/// The rows of a penalty sum over the model's constraints: carried rows as they are, never made.
inline PenaltyRows RowsOf(const ModelConstraints& constraints) {
  return constraints.carried() ? constraints.carried()->Rows() : PenaltyRows(constraints.list());
}

}  // namespace libzor

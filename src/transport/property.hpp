// The record behind every client and parameter setting: reads go through an
// optional getter function or straight to the stored value, writes through an
// optional validating setter or straight into the stored value.
//
// A record points into its owner, so it is never copied with it: an owner's
// copy and move constructors build fresh records bound to the new object and
// then copy the stored values.
#pragma once

#include <functional>
#include <utility>

namespace libzor {

template <typename T>
class Property {
 public:
  using Getter = std::function<T()>;
  using Setter = std::function<void(T)>;

  /// Reads and writes the stored value directly.
  explicit Property(T* stored) : read_(stored), write_(stored) {}
  /// Reads the stored value; writes go through `setter` (the validator), which stores itself.
  Property(const T* stored, Setter setter) : read_(stored), setter_(std::move(setter)) {}
  /// Reads through `getter`, writes through `setter`.
  Property(Getter getter, Setter setter) : getter_(std::move(getter)), setter_(std::move(setter)) {}

  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  /// The current value.
  T Get() const { return getter_ ? getter_() : *read_; }
  /// A setter may throw; the stored value is then unchanged.
  void Set(T value) {
    if (setter_) {
      setter_(std::move(value));
    } else {
      *write_ = std::move(value);
    }
  }

 private:
  Getter getter_;
  const T* read_ = nullptr;
  Setter setter_;
  T* write_ = nullptr;
};

}  // namespace libzor

// Argument conversion of `embedding_method`: a member, or a name parsed later.
#pragma once

#include "bindings/model/conversion_enum_caster.hpp"
#include "embedding/embedding_method.hpp"

namespace nanobind::detail {

template <>
struct enum_argument_literal<libzor::EmbeddingMethod> {
  static constexpr auto name = const_name("typing.Literal['Default', 'Minor', 'Clique', 'Parallel']");
};

}  // namespace nanobind::detail

// The D-Wave clients' records as Python sees them: their dimod sample sets.
#pragma once

#include <nanobind/nanobind.h>

#include "clients/dwave/dwave_solve.hpp"

namespace nanobind::detail {

/// A D-Wave record goes to Python as its sample set.
template <typename Record>
struct dwave_record_caster {
  NB_TYPE_CASTER(Record, const_name("dimod.sampleset.SampleSet"))

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const Record& record, rv_policy, cleanup_list*) noexcept {
    return record.sample_set.inc_ref();
  }
};

template <>
struct type_caster<libzor::DWaveSamplerClientResult> : dwave_record_caster<libzor::DWaveSamplerClientResult> {};
template <>
struct type_caster<libzor::LeapHybridSamplerClientResult> : dwave_record_caster<libzor::LeapHybridSamplerClientResult> {
};
template <>
struct type_caster<libzor::LeapHybridCQMSamplerClientResult>
    : dwave_record_caster<libzor::LeapHybridCQMSamplerClientResult> {};

}  // namespace nanobind::detail

// Heavy third-party headers, precompiled once and shared by every translation unit
// of the floors with a Python surface and of the bindings.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/optional.h>

#include "native_pch.hpp"

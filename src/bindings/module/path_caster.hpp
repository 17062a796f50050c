// The module's one conversion of path arguments, in place of nanobind's own
// (include this, never <nanobind/stl/filesystem.h>). It takes what os.fspath
// takes (str, bytes, os.PathLike) as nanobind's does, with the same signature
// texts. A path the file system cannot take fails as Python's `open` fails: a
// NUL gives ValueError "embedded null byte", a str the file-system encoding
// cannot encode its UnicodeEncodeError, and an os.PathLike whose __fspath__
// raises that error; never the overload mismatch's TypeError. Only an object
// that is no path at all leaves the overload unmatched.
//
// The error is left set while the overload does not match; the dispatcher
// (cmake/nanobind.patch) raises a pending error in place of its own TypeError.
// So a path parameter must not share its position with another overload that
// could take the same object.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "module/paths.hpp"

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <>
struct type_caster<std::filesystem::path> {
  static_assert(std::is_same_v<std::filesystem::path::value_type, char>, "native paths are byte strings here");

  NB_TYPE_CASTER(std::filesystem::path, io_name("str | os.PathLike", "pathlib.Path"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    // The dispatcher's second pass over the overloads (with conversions) meets the error of
    // the first: it stands, and nothing may call into Python over it.
    if (PyErr_Occurred()) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(src.ptr()));
    const bool path_like = PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
                           PyObject_HasAttrString(type, "__fspath__");
    object text = steal(PyOS_FSPath(src.ptr()));
    if (!text.is_valid()) {
      if (!path_like) PyErr_Clear();  // no path: the overload does not match
      return false;
    }
    // str is encoded as os.fsencode encodes it (undecodable bytes came in as surrogates).
    object bytes = PyBytes_Check(text.ptr()) ? text : steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!bytes.is_valid()) return false;
    const std::string_view native(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    if (!libzor::IsPathText(native)) {
      PyErr_SetString(PyExc_ValueError, libzor::kPathWithNul);
      return false;
    }
    value = std::string(native);
    return true;
  }

  static handle from_cpp(const std::filesystem::path& path, rv_policy, cleanup_list*) noexcept {
    const std::string& native = path.native();
    object text = steal(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
    if (!text.is_valid()) return handle();
    try {
      return module_::import_("pathlib").attr("Path")(text).release();
    } catch (python_error& error) {
      error.restore();
      return handle();
    }
  }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

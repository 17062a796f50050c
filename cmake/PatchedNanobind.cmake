# nanobind from the Python environment, used through a copy in the build tree
# with our own changes (cmake/nanobind.patch) applied: documentation hooks,
# type texts for signatures, and integer arguments that need __index__.
# The patch is for one nanobind version, the one pinned in pyproject.toml's
# [build-system] (and in requirements-dev.txt). Moving to another: change both
# pins and refresh the patch.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml _nb_pyproject)
if(NOT _nb_pyproject MATCHES "\"nanobind==([^\"]+)\"")
  message(FATAL_ERROR "pyproject.toml pins no nanobind version in [build-system] (\"nanobind==X.Y.Z\")")
endif()
set(_nb_wanted ${CMAKE_MATCH_1})
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import nanobind, os; print(os.path.dirname(nanobind.__file__)); print(nanobind.__version__)"
  OUTPUT_VARIABLE _nb_query OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _nb_rv)
if(_nb_rv)
  message(FATAL_ERROR "nanobind ${_nb_wanted} is not installed for ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _nb_query "${_nb_query}")
list(GET _nb_query 0 _nb_source)
list(GET _nb_query 1 _nb_version)
if(NOT _nb_version STREQUAL _nb_wanted)
  message(FATAL_ERROR "kestrum builds with nanobind ${_nb_wanted} (cmake/nanobind.patch is for that version), "
                      "but ${Python_EXECUTABLE} has nanobind ${_nb_version} (${_nb_source}): "
                      "install nanobind==${_nb_wanted} there, or build with `pip install .` (build isolation "
                      "brings the pinned version)")
endif()

set(_nb_patch ${CMAKE_SOURCE_DIR}/cmake/nanobind.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_nb_patch} ${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml)
file(SHA256 ${_nb_patch} _nb_patch_hash)
set(_nb_copy ${CMAKE_BINARY_DIR}/nanobind-patched)
set(_nb_stamp "${_nb_source} ${_nb_version} ${_nb_patch_hash}")

set(_nb_old_stamp "")
if(EXISTS ${_nb_copy}/.kestrum-stamp)
  file(READ ${_nb_copy}/.kestrum-stamp _nb_old_stamp)
endif()
if(NOT _nb_old_stamp STREQUAL _nb_stamp)
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(REMOVE_RECURSE ${_nb_copy})
  file(COPY ${_nb_source}/ DESTINATION ${_nb_copy} PATTERN __pycache__ EXCLUDE)
  execute_process(
    COMMAND ${PATCH_PROGRAM} -p1 --forward --batch --silent -i ${_nb_patch}
    WORKING_DIRECTORY ${_nb_copy}
    RESULT_VARIABLE _nb_patch_rv OUTPUT_VARIABLE _nb_patch_out ERROR_VARIABLE _nb_patch_out)
  if(_nb_patch_rv)
    file(REMOVE_RECURSE ${_nb_copy})
    message(FATAL_ERROR "cmake/nanobind.patch does not apply to nanobind ${_nb_version} "
                        "(${_nb_source}); refresh the patch for this version:\n${_nb_patch_out}")
  endif()
  file(WRITE ${_nb_copy}/.kestrum-stamp "${_nb_stamp}")
endif()

set(nanobind_DIR ${_nb_copy}/cmake CACHE PATH "nanobind with our patch applied" FORCE)
find_package(nanobind CONFIG REQUIRED NO_DEFAULT_PATH PATHS ${_nb_copy}/cmake)

# Built-in solver graphs: a C++ source of constant arrays, generated from
# dwave_networkx's ideal graphs by scripts/generate_solver_graphs.py.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import dwave_networkx"
  RESULT_VARIABLE KESTRUM_DWAVE_NETWORKX_MISSING OUTPUT_QUIET ERROR_QUIET)
if(KESTRUM_DWAVE_NETWORKX_MISSING)
  message(FATAL_ERROR "dwave_networkx is needed to generate the built-in solver graphs: "
                      "install dwave-networkx for ${Python_EXECUTABLE} (see requirements-dev.txt)")
endif()

set(KESTRUM_SOLVER_GRAPHS_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/generate_solver_graphs.py)
set(KESTRUM_SOLVER_GRAPHS_SOURCE ${CMAKE_BINARY_DIR}/generated/solver_graphs_data.cpp)
add_custom_command(
  OUTPUT ${KESTRUM_SOLVER_GRAPHS_SOURCE}
  COMMAND "${Python_EXECUTABLE}" ${KESTRUM_SOLVER_GRAPHS_SCRIPT} ${KESTRUM_SOLVER_GRAPHS_SOURCE}
  DEPENDS ${KESTRUM_SOLVER_GRAPHS_SCRIPT}
  COMMENT "Generating the built-in solver graphs from dwave_networkx"
  VERBATIM)
# Plain arrays: the precompiled header would only slow this unit down.
set_source_files_properties(${KESTRUM_SOLVER_GRAPHS_SOURCE} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_sources(kestrum_core PRIVATE ${KESTRUM_SOLVER_GRAPHS_SOURCE})

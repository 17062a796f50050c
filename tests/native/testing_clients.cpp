// Client internals that only the solve driver reaches: request documents built
// with the checks off, and answers turned into value lists and solution times.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "clients/das/das_client.hpp"
#include "clients/hosted/tarnwell_client.hpp"
#include "constraint/constraint_list.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

TarnwellClientResult ReadTarnwellResult(const std::string& body, bool sort) {
  TarnwellClientResult result = yyjson::from_json<TarnwellClientResult>(yyjson::reader::value(body));
  result.sort = sort;
  return result;
}

}  // namespace

void BindTestingClients(nb::module_& m) {
  // The request document as the solve driver builds it (checks off) or the client's own solve (checks on).
  m.def("tarnwell_poly_request", [](const TarnwellClient& client, const Poly& objective,
                                    const ConstraintList& constraints, bool skip_checks) {
    const std::vector<std::shared_ptr<Constraint>> list(constraints.begin(), constraints.end());
    return ToJsonString(client.BuildPolyRequest(objective, list, skip_checks), yyjson::kWriteCompact).str();
  });
  m.def("tarnwell_matrix_request", [](const TarnwellClient& client, const Matrix& objective,
                                      const ConstraintList& constraints, bool skip_checks) {
    const std::vector<std::shared_ptr<Constraint>> list(constraints.begin(), constraints.end());
    return ToJsonString(client.BuildMatrixRequest(objective, list, skip_checks), yyjson::kWriteCompact).str();
  });
  // A copy and a move of a client write their own url, never the source's; empty urls stay refused.
  m.def("tarnwell_copies", [](const std::string& url) {
    TarnwellClient source("t", url, std::nullopt);
    TarnwellClient copy(source);
    copy.url.Set("http://copy");
    const std::string copy_url = copy.url.Get();
    TarnwellClient moved(std::move(copy));
    moved.url.Set("http://moved");
    bool refused = false;
    try {
      moved.url.Set("");
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    return std::make_tuple(source.url.Get(), copy_url, moved.url.Get(), refused, copy.url.Get());
  });
  // A copy and then a move of a DAS client: each writes its own settings, never its source's,
  // and carries a library path already read.
  m.def("das_copies", [](const DASClient& source) {
    DASClient copy(source);
    copy.parameters.trotter.Set(7);
    copy.parameters.schedule.temper.Set(std::vector<double>{9.0});
    copy.write_request_data.Set(std::filesystem::path("copy.json"));
    DASClient moved(std::move(copy));
    moved.parameters.repetition.Set(2);
    moved.parameters.schedule.gamma.Set(std::vector<double>{1.0});
    return std::make_tuple(fmt::format("{}", source), fmt::format("{}", moved), moved.library_path.Get());
  });
  m.def("tarnwell_value_lists", [](const std::string& body, uint32_t n) {
    return TarnwellValueLists(ReadTarnwellResult(body, true), n, VariableDomains());
  });
  m.def("tarnwell_solution_times", [](const std::string& body, bool sort) {
    return TarnwellSolutionTimes(ReadTarnwellResult(body, sort));
  });
}

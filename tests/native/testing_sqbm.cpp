// SQBM+ client internals: requests as the solve driver builds them (validated),
// version ordering and answers read into value lists.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "clients/sqbm/semver.hpp"
#include "clients/sqbm/toshiba_sqbm2_client.hpp"
#include "constraint/constraint_list.hpp"
#include "testing_parts.hpp"
#include "transport/http_client.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

nb::tuple RequestTuple(ToshibaSQBM2ClientRequest request) {
  return nb::make_tuple(nb::bytes(request.body.data(), request.body.size()), request.path, request.offset);
}

}  // namespace

void BindTestingSqbm(nb::module_& m) {
  // (body, path, offset) of the request for a model; `validated` true as the solve driver asks.
  m.def("sqbm_poly_request", [](const ToshibaSQBM2Client& client, const Poly& objective,
                                const ConstraintList& constraints, bool validated) {
    const std::vector<std::shared_ptr<Constraint>> list(constraints.begin(), constraints.end());
    return RequestTuple(client.BuildPolyRequest(objective, list, validated));
  });
  m.def("sqbm_matrix_request", [](const ToshibaSQBM2Client& client, const Matrix& objective,
                                  const ConstraintList& constraints, bool validated) {
    const std::vector<std::shared_ptr<Constraint>> list(constraints.begin(), constraints.end());
    return RequestTuple(client.BuildMatrixRequest(objective, list, validated));
  });
  // -1, 0 or 1 as a orders before, equal to or after b; parse failures raise ValueError.
  m.def("sqbm_version_compare", [](const std::string& a, const std::string& b) {
    const auto order = semver::version::from_string(a) <=> semver::version::from_string(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  });
  // The version cache filled as a version query would fill it.
  m.def("sqbm_set_cached_version",
        [](ToshibaSQBM2Client& client, const std::string& version) { client.cached_version.Set(version); });
  m.def("sqbm_effective_url", [](const ToshibaSQBM2Client& client) { return client.EffectiveUrl(); });
  // The zlib stream of HDF5's deflate filter, in blocks on threads for long data.
  m.def("zlib_compress", [](nb::bytes data, int level) {
    const std::string out = ZlibCompress(std::string_view(data.c_str(), data.size()), level);
    return nb::bytes(out.data(), out.size());
  });
  m.def("sqbm_query_string", [](const ToshibaSQBM2Client& client) { return client.parameters.ToQueryString(); });
  m.def("sqbm_value_lists", [](const std::string& body, uint32_t n) {
    return ToshibaSQBM2ValueLists(yyjson::from_json<ToshibaSQBM2ClientResult>(yyjson::reader::value(body)), n,
                                  VariableDomains());
  });
  // A copy and a move of a client validate into themselves; the version cache travels with them.
  m.def("sqbm_copies", [](const ToshibaSQBM2Client& source) {
    ToshibaSQBM2Client copy(source);
    copy.parameters.steps.Set(7);
    ToshibaSQBM2Client moved(std::move(copy));
    moved.parameters.steps.Set(9);
    bool refused = false;
    try {
      moved.parameters.steps.Set(-1);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    return nb::make_tuple(source.parameters.steps.Get().value_or(-100), moved.parameters.steps.Get().value_or(-100),
                          refused, moved.cached_version.Get().value_or(""));
  });
}

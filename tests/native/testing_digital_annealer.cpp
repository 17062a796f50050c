// Digital Annealer internals that Python cannot reach directly: requests with
// strict conditions (no Python factory makes one), copies of clients, the
// readers of answer bodies and the decoding of answers into value lists.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "clients/digital_annealer/fujitsu_da_client.hpp"
#include "constraint/constraint_list.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

FujitsuDA4ClientResult ReadResult(const std::string& body) {
  return yyjson::from_json<FujitsuDA4ClientResult>(yyjson::reader::value(body));
}

}  // namespace

void BindTestingDigitalAnnealer(nb::module_& m) {
  // The request of one condition `left op right` (op by its value: LT 3, GT 4), checks on.
  m.def("da_condition_request", [](const FujitsuDA4Client& client, const Poly& objective, const Poly& left, int op,
                                   double right) {
    Conditional conditional(left, static_cast<ConditionalOperator>(op), {0.0, right});
    std::vector<std::shared_ptr<Constraint>> list{
        std::make_shared<Constraint>(std::move(conditional), std::shared_ptr<const Poly>(), "",
                                     PenaltyFormulation::Default)};
    const auto request = client.MakeQuboRequest(std::make_shared<const Poly>(objective), list, false);
    return ToJsonString(ToJsonDocument(request), yyjson::kWriteCompact).str();
  });
  // A copy and a move of a FujitsuDA3cClient: (version, url, type id) of source, copy and moved copy
  // after the copy's type id was changed.
  m.def("da_copies", [](const std::string& type_id) {
    FujitsuDA3cClient source;
    source.parameters.num_run.Set(5);
    FujitsuDA4Client copy(source);
    copy.type_id.Set(type_id);
    copy.parameters.num_run.Set(7);
    FujitsuDA4Client moved(std::move(copy));
    moved.parameters.num_run.Set(9);
    const auto state = [](const FujitsuDA4Client& c) {
      return std::make_tuple(std::string(c.api_version()), c.url.Get(), c.type_id.Get(), *c.parameters.num_run.Get());
    };
    return std::make_tuple(state(source), state(moved));
  });
  // (base URL, a versioned path, the health path) the requests of a client go to.
  m.def("da_connection", [](const FujitsuDA4Client& client, const std::string& endpoint) {
    const FujitsuDA4Connection link = client.connection();
    return std::make_tuple(link.ResolveUrl(), link.ApiPath(endpoint), link.HealthPath());
  });
  // The text form of a job result read from a body (the reader's errors propagate).
  m.def("da_read_result", [](const std::string& body) { return JsonText(ReadResult(body)); });
  // The reader of one record by its JSON name, on a body; errors propagate.
  m.def("da_read_record", [](const std::string& record, const std::string& body) {
    const yyjson::reader::value value(body);
    if (record == "FujitsuDA4ClientJobStatusList") yyjson::from_json<FujitsuDA4ClientJobStatusList>(value);
    else if (record == "FujitsuDA4ClientJobStatus") yyjson::from_json<FujitsuDA4ClientJobStatus>(value);
    else if (record == "FujitsuDA4ClientQuboSolutionList") yyjson::from_json<FujitsuDA4ClientQuboSolutionList>(value);
    else if (record == "FujitsuDA4ClientQuboResponse") yyjson::from_json<FujitsuDA4ClientResult>(value);
    else if (record == "FujitsuDA4ClientMessage") yyjson::from_json<FujitsuDA4ClientMessage>(value);
    else if (record == "FujitsuDA4ClientCommonError") yyjson::from_json<FujitsuDA4ClientCommonError>(value);
    else throw std::invalid_argument("unknown record");
  });
  // The value lists of a body over n variables; with `request`, of a job whose request held those ids.
  m.def(
      "da_value_lists",
      [](const std::string& body, uint32_t n, std::optional<std::vector<uint32_t>> request) {
        FujitsuDA4ClientResult result = ReadResult(body);
        if (request) {
          auto variables = std::make_shared<RequestVariables>();
          for (const uint32_t id : *request) variables->Add(id);
          result.request = std::move(variables);
        }
        return FujitsuDA4ValueLists(result, n, VariableDomains());
      },
      nb::arg("body"), nb::arg("n"), nb::arg("request") = nb::none());
  m.def("da_solution_times", [](const std::string& body) { return FujitsuDA4SolutionTimes(ReadResult(body)); });
  m.def("da_error_text", [](const std::string& method, const std::string& path, int status, const std::string& reason,
                            const std::string& body) {
    return FujitsuDA4RequestErrorText(method, path, status, reason, body);
  });
}

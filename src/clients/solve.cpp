#include "clients/solve.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <variant>

#include "module/channels.hpp"

namespace libzor {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Client>
ResultVariant SolveWith(Model& model, const Client& user_client, bool dry_run,
                        const EnumArgument<IntegerEncodingMethod>& integer_encoding_method,
                        const EnumArgument<RealEncodingMethod>& real_encoding_method,
                        const EnumArgument<QuadratizationMethod>& quadratization_method,
                        double substitution_multiplier, const EnumArgument<EmbeddingMethod>& embedding_method,
                        std::chrono::duration<double> embedding_timeout, double chain_strength,
                        uint64_t num_solves, bool filter_solution, bool sort_solution) {
  using Row = ClientSolve<Client>;
  // Other Python threads run while the call waits for answers: the client's settings and
  // the model that decoding reads are copied, so that their changes meanwhile change
  // nothing of this call. A client that calls Python packages works under the interpreter
  // lock, as every other use of it does: it is used as it is, and what it caches (a
  // sampler) serves the next call too.
  std::optional<Client> copy_of_client;
  if constexpr (RowOf<Client>().form != TaskForm::Deferred) copy_of_client.emplace(user_client);
  const Client& client = copy_of_client ? *copy_of_client : user_client;
  // Parsed for every client, so that a bad name fails even where it is not used.
  GraphEmbeddingParameters embedding;
  const EmbeddingMethod method = ToEmbeddingMethod(embedding_method);
  if constexpr (RowOf<Client>().embeds) embedding = GraphEmbeddingParameters{method, embedding_timeout, chain_strength};
  ConversionOptions options;
  options.integer_encoding_method = ToIntegerEncodingMethod(integer_encoding_method);
  options.real_encoding_method = ToRealEncodingMethod(real_encoding_method);
  options.quadratization_method = ToQuadratizationMethod(quadratization_method);
  options.substitution_multiplier = substitution_multiplier;

  const auto start = Clock::now();
  const uint32_t num_variables = CountModelVariables(model);
  const AcceptableDegrees degrees = ClientDegrees(client);
  auto [intermediate, mapping] = model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                                             degrees.inequality_constraints, degrees.predicate,
                                                             options);
  std::optional<Model> copy;
  if (!dry_run) copy.emplace(model.DeepCopy());
  const Model& input = copy ? *copy : model;
  ClientSolveOutput<Client> out =
      dry_run ? Row::DryRun(std::move(intermediate), std::move(mapping), client, num_solves, embedding, false)
              : Row::Run(std::move(intermediate), std::move(mapping), client, num_solves, embedding, num_solves == 1);

  const uint64_t succeeded = out.model_conversion.values_list.num_solves();
  if (num_solves > 0 && succeeded == 0) throw std::runtime_error("all solves failed");
  if (num_solves != succeeded) {
    LoggingOutput::Log(LogLevel::Error,
                       fmt::format("{} cases out of {} solves failed", num_solves - succeeded, num_solves));
  }
  return ResultVariant(std::in_place_type<Result<Client>>,
                       FinishResult(std::move(out), input, num_variables, filter_solution, sort_solution,
                                    [start](Clock::time_point now) { return Milliseconds(now - start); }));
}

}  // namespace

ResultVariant SolveModel(Model& model, const ClientVariant& client, bool dry_run,
                         const EnumArgument<IntegerEncodingMethod>& integer_encoding_method,
                         const EnumArgument<RealEncodingMethod>& real_encoding_method,
                         const EnumArgument<QuadratizationMethod>& quadratization_method,
                         double substitution_multiplier, const EnumArgument<EmbeddingMethod>& embedding_method,
                         std::chrono::duration<double> embedding_timeout, double chain_strength, int64_t num_solves,
                         bool filter_solution, bool sort_solution) {
  if (num_solves < 0) throw std::invalid_argument("num_solves must be greater than or equal to 0");
  return std::visit(
      [&](const auto& reference) {
        return SolveWith(model, reference.get(), dry_run, integer_encoding_method, real_encoding_method,
                         quadratization_method, substitution_multiplier, embedding_method, embedding_timeout,
                         chain_strength, static_cast<uint64_t>(num_solves), filter_solution, sort_solution);
      },
      client);
}

}  // namespace libzor

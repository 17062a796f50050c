// The results namespace: Values, Result and the classes nested in it, then the
// module functions solve and parallel_solve. The class `Result` wraps the client
// variant, so it is registered here, above the clients.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <exception>

#include "bindings/module/registrars.hpp"
#include "bindings/result/result_bind.hpp"
#include "bindings/solve/result_variant_caster.hpp"
#include "bindings/solve/solve_bind.hpp"
#include "bindings/transport/record_views.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// The per-solve results of a result, as a sequence and an iterator.
struct SplitView {
  std::size_t position = 0;              ///< the solve __next__ yields
  const ResultVariant* result = nullptr;  ///< kept alive by the Python owner
};

/// Typing aids for static checkers; never attached to a Result.
struct ClientResultDescriptor {};
struct EmbeddingDescriptor {};

// Takes the variant first so that the visitor can be written last. decltype(auto) passes a
// returned reference through unchanged, which the accessors below depend on.
template <typename F>
decltype(auto) Visit(const ResultVariant& result, F&& f) {
  return std::visit(std::forward<F>(f), result);
}
// The overload for a mutable result, used where the visitor changes it, as for sorting or setting
// the filter.
template <typename F>
decltype(auto) Visit(ResultVariant& result, F&& f) {
  return std::visit(std::forward<F>(f), result);
}

// The lambda spells out its reference return type; without it the list would be returned as a
// copy, and this function would hand out a dangling reference. The reference points into `v` and
// is valid only as long as `v` holds the same result.
const SolutionListView& SolutionsOf(const ResultVariant& v) {
  return Visit(v, [](const auto& r) -> const SolutionListView& { return r.solutions; });
}
const Timing& TimingOf(const ResultVariant& v) {
  return Visit(v, [](const auto& r) -> const Timing& { return r.timing; });
}

/// The last solve's client record as a new Python object holding a copy; None without one.
nb::object ClientResultObject(const ResultVariant& v) {
  // The visitor must have one return type for all clients, so each record is turned into a Python
  // object inside it.
  return Visit(v, [](const auto& r) -> nb::object {
    using Record = typename std::decay_t<decltype(r)>::ClientResult;
    // The optional lets the record be fetched inside the try block and converted after it, so an
    // error from the conversion is not mistaken for a missing record.
    std::optional<Record> copy;
    try {
      copy.emplace(r.client_result());
    } catch (const std::runtime_error&) {
      // A std::runtime_error from client_result() is read as "no record" and becomes None;
      // exceptions of other types propagate.
      return nb::none();
    }
    // The local copy is moved into the Python object, which then owns its record and stays usable
    // after the result is gone.
    return nb::cast(std::move(*copy), nb::rv_policy::move);
  });
}

// Wraps the single-solve result back into the variant, since the visitor needs the same return
// type for every client. The index is not checked here: the split view makes sure it is below
// num_solves first.
ResultVariant SolveAt(const ResultVariant& v, std::size_t i) {
  return Visit(v, [i](const auto& r) { return ResultVariant(r.At(i)); });
}

// Asks Python for the length instead of reading the list, so a subclass that overrides __len__
// decides whether the text forms show a "best" entry.
std::size_t VisibleCount(nb::handle self) { return nb::len(self); }

/// The attributes of a result's text forms, read by name in their fixed order.
struct ResultAttributes {
  // Reads through Python attributes, so properties overridden in a subclass show up in the text.
  // An attribute that raises ends the text form with that error.
  explicit ResultAttributes(nb::handle self)
      : response_time(self.attr("response_time")),
        execution_time(self.attr("execution_time")),
        total_time(self.attr("total_time")),
        client_result(self.attr("client_result")),
        embedding(self.attr("embedding")),
        intermediate(self.attr("intermediate")),
        num_solves(self.attr("num_solves")),
        filter_solution(self.attr("filter_solution")),
        solutions(self.attr("solutions")) {}
  // Members are initialized in the order of this declaration, whatever the order of the
  // initializer list, so this line fixes the order of the attribute reads. It is the reverse of
  // the order in which they are printed.
  nb::object response_time, execution_time, total_time, client_result, embedding, intermediate, num_solves,
      filter_solution, solutions;
};

std::string ResultRepr(nb::handle self) {
  const std::size_t n = VisibleCount(self);
  const ResultAttributes a(self);
  // `best` is read only when a solution is visible. Its text brings its own trailing comma and
  // space, so leaving it out leaves no stray separator. nb::object(...) resolves the attribute
  // accessor to a real object for the formatter.
  const std::string best = n != 0 ? fmt::format("\"best\": {:r}, ", nb::object(self.attr("best"))) : std::string();
  // The placeholders are positional, so the arguments below have to follow the order of the keys
  // in the string.
  return fmt::format(
      "Result({{{}\"solutions\": {:r}, \"filter_solution\": {:r}, \"num_solves\": {}, \"intermediate\": {:r}, "
      "\"embedding\": {:r}, \"client_result\": {:r}, \"total_time\": {:r}, \"execution_time\": {:r}, "
      "\"response_time\": {:r}}})",
      best, a.solutions, a.filter_solution, a.num_solves, a.intermediate, a.embedding, a.client_result, a.total_time,
      a.execution_time, a.response_time);
}

// Has the keys and conditions of ResultRepr, but formats each value without `r` and leaves out the
// class name.
std::string ResultStr(nb::handle self) {
  const std::size_t n = VisibleCount(self);
  const ResultAttributes a(self);
  const std::string best = n != 0 ? fmt::format("\"best\": {}, ", nb::object(self.attr("best"))) : std::string();
  return fmt::format(
      "{{{}\"solutions\": {}, \"filter_solution\": {}, \"num_solves\": {}, \"intermediate\": {}, \"embedding\": {}, "
      "\"client_result\": {}, \"total_time\": {}, \"execution_time\": {}, \"response_time\": {}}}",
      best, a.solutions, a.filter_solution, a.num_solves, a.intermediate, a.embedding, a.client_result, a.total_time,
      a.execution_time, a.response_time);
}

// Writes the keys in the order of ResultRepr, but reads each attribute only when its turn comes,
// so a failing one interrupts the output after the earlier entries were sent to the printer.
void ResultPretty(nb::handle self, const PrettyPrinter& p, bool cycle) {
  if (cycle) {
    p.Text("Result(...)");
    return;
  }
  nb::object group = p.Open(4, "Result({", "})");
  p.BreakEmpty();
  // Writes an entry whose value has its own _repr_pretty_, called through Python so that an
  // override in a subclass is used. It ends with a comma and a breakable, so another entry has to
  // follow it.
  const auto nested = [&](const char* key) {
    p.Text(fmt::format("\"{}\": ", key));
    self.attr(key).attr("_repr_pretty_")(p.handle(), false);
    p.Text(",");
    p.Break();
  };
  if (VisibleCount(self) != 0) nested("best");
  nested("solutions");
  p.Text(fmt::format("\"filter_solution\": {},", nb::object(self.attr("filter_solution"))));
  p.Break();
  p.Text(fmt::format("\"num_solves\": {},", nb::object(self.attr("num_solves"))));
  p.Break();
  nested("intermediate");
  p.Text("\"embedding\": ");
  nb::object embedding = self.attr("embedding");
  // The embedding is None when the result has no graph conversion, and None has no _repr_pretty_,
  // so it is written as text instead.
  if (nb::hasattr(embedding, "_repr_pretty_")) {
    embedding.attr("_repr_pretty_")(p.handle(), false);
  } else {
    p.Text(fmt::format("{}", embedding));
  }
  p.Text(",");
  p.Break();
  p.Text("\"client_result\": ");
  nb::object client_result = self.attr("client_result");
  // Tries the most structured form first: _repr_pretty_, then repr, then str. A missing record is
  // None, which has only __repr__ of the first two and so prints through the second branch.
  if (nb::hasattr(client_result, "_repr_pretty_")) {
    client_result.attr("_repr_pretty_")(p.handle(), false);
  } else if (nb::hasattr(client_result, "__repr__")) {
    p.Text(fmt::format("{:r}", client_result));
  } else {
    p.Text(fmt::format("{}", client_result));
  }
  p.Text(",");
  p.Break();
  p.Text(fmt::format("\"total_time\": {:r},", nb::object(self.attr("total_time"))));
  p.Break();
  p.Text(fmt::format("\"execution_time\": {:r},", nb::object(self.attr("execution_time"))));
  p.Break();
  p.Text(fmt::format("\"response_time\": {:r},", nb::object(self.attr("response_time"))));
  p.BreakEmpty();
  PrettyPrinter::Close(group);
}

// The descriptors exist for their signatures, so calling one raises; nanobind reports a
// std::exception as RuntimeError. Being noreturn, it lets the lambdas below declare an nb::object
// result without a return statement.
[[noreturn]] void RefuseDescriptor() { throw std::exception(); }

// The list argument carries no data and only lets the compiler deduce the clients. Clients that
// share a record type give repeated names, which are kept so that index i stands for the same
// client as in ResultKinds.
template <typename... Clients>
std::vector<std::string> RecordNames(ClientList<Clients...>) {
  return {std::string(ClientSolve<Clients>::kRecordName)...};
}
/// The annotation of a result of `Client`'s kind: a result of its class, or of a class derived from it.
template <typename Client>
std::string ResultOfKind() {
  const std::string own = fmt::format("Result[{}]", RowOf<Client>().name);
  // Clients opt in by defining kDerivedClassName in their ClientSolve. With own name A and derived
  // name B the annotation is "typing.Union[Result[A], Result[B]]"; without it, just "Result[A]".
  if constexpr (requires { ClientSolve<Client>::kDerivedClassName; }) {
    return fmt::format("typing.Union[{}, Result[{}]]", own, ClientSolve<Client>::kDerivedClassName);
  }
  return own;
}
template <typename... Clients>
std::vector<std::string> ResultKinds(ClientList<Clients...>) {
  return {ResultOfKind<Clients>()...};
}

/// The record types of all clients, each once, in the order of the client variant.
std::vector<std::string> DistinctRecordNames() {
  std::vector<std::string> distinct;
  for (std::string& name : RecordNames(SolveClients{})) {
    // The first occurrence wins, so names A, B, A give A, B. Each name is moved out of the
    // temporary vector, which lives until the loop ends.
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
  }
  return distinct;
}

/// "typing.Optional[typing.Union[A.Result, B.Result, ...]]": the record of a result of any client.
std::string AnyRecordType() {
  // fmt::join only refers to the vector it is given; the temporary lives until the whole format
  // call is done, so that is enough.
  return fmt::format("typing.Optional[typing.Union[{}]]", fmt::join(DistinctRecordNames(), ", "));
}

void DefineDescriptors(nb::class_<ResultVariant>& result) {
  // One overload per client kind that exists, in the order of the client variant, then the
  // catch-all (a result whose client type is only known as KestrumClient). A result holds no
  // record after a dry run or when its last solve failed: each is Optional.
  nb::class_<ClientResultDescriptor> client_result(result, "_ClientResultDescriptor");
  // Both lists expand the same client list without dropping entries, so results[i] and records[i]
  // belong to one client. DistinctRecordNames would break this pairing.
  const std::vector<std::string> results = ResultKinds(SolveClients{});
  const std::vector<std::string> records = RecordNames(SolveClients{});
  for (std::size_t i = 0; i < results.size(); ++i) {
    // For a client A with record R this gives an overload that takes a Result[A] and returns
    // typing.Optional[R].
    const std::string sig = fmt::format(
        "def __get__(self, instance: {}, owner: typing.Any) -> typing.Optional[{}]", results[i], records[i]);
    client_result.def(
        "__get__", [](ClientResultDescriptor&, nb::handle, nb::handle) -> nb::object { RefuseDescriptor(); },
        nb::arg("instance"), nb::arg("owner"), nb::sig(sig.c_str()));
  }
  // Registered after the specific overloads, because static checkers try overloads in order and an
  // instance typed as Any would match before them.
  const std::string any_client =
      fmt::format("def __get__(self, instance: typing.Any, owner: typing.Any) -> {}", AnyRecordType());
  client_result.def(
      "__get__", [](ClientResultDescriptor&, nb::handle, nb::handle) -> nb::object { RefuseDescriptor(); },
      nb::arg("instance"), nb::arg("owner"), nb::sig(any_client.c_str()));
  // One overload is enough here, since the annotation doesn't depend on the client.
  nb::class_<EmbeddingDescriptor>(result, "_EmbeddingDescriptor")
      .def(
          "__get__", [](EmbeddingDescriptor&, nb::handle, nb::handle) -> nb::object { RefuseDescriptor(); },
          nb::arg("instance"), nb::arg("owner"),
          nb::sig("def __get__(self, instance: typing.Any, owner: typing.Any) -> None"));
}

// Built from the same union as the catch-all overload of the descriptor, so the property and the
// descriptor name the same record types.
std::string ClientResultSignature() { return fmt::format("def client_result(self) -> {}", AnyRecordType()); }

void DefineResultMembers(nb::class_<ResultVariant>& result) {
  // Getters that return references into the result use reference_internal, and iterators and split
  // views use keep_alive; both keep the result alive while such an object exists. Sorting and
  // setting the filter change the result in place, so objects already handed out see the change.
  result
      .def(
          "__iter__",
          [](const ResultVariant& v) {
            // The iterator points at the list inside the result, so keep_alive has to name the
            // result itself. Filter state and size are saved now, as StartOf does for a
            // SolutionList.
            const SolutionListView& list = SolutionsOf(v);
            return SolutionListIterator{&list, list.filter(), 0, list.size()};
          },
          nb::keep_alive<0, 1>())
      .def("__len__", [](const ResultVariant& v) { return SolutionsOf(v).size(); })
      .def(
          "__getitem__",
          [](const ResultVariant& v, int64_t key) -> const Solution& {
            const SolutionListView& list = SolutionsOf(v);
            // Index and length both refer to the list with its current filter, so the same key can
            // give another solution after filter_solution changes.
            return list[NormalizeIndex(key, list.size())];
          },
          nb::arg("key"), nb::rv_policy::reference_internal)
      .def("sort", [](ResultVariant& v) { Visit(v, [](auto& r) { r.Sort(); }); })
      .def_prop_ro(
          "best",
          [](ResultVariant& v) -> const Solution& {
            // Best() picks the entry and Get() resolves it to the stored solution, which is
            // returned by reference and not copied.
            return Visit(v, [](auto& r) -> const Solution& { return r.solutions.Get(r.solutions.Best()); });
          },
          nb::rv_policy::reference_internal)
      .def_prop_ro(
          "solutions", [](const ResultVariant& v) -> const SolutionListView& { return SolutionsOf(v); },
          nb::rv_policy::reference_internal)
      .def_prop_rw(
          "filter_solution", [](const ResultVariant& v) { return SolutionsOf(v).filter(); },
          [](ResultVariant& v, bool filter) { Visit(v, [filter](auto& r) { r.SetFilter(filter); }); })
      .def_prop_ro("num_solves", [](const ResultVariant& v) { return SolutionsOf(v).num_solves(); })
      .def_prop_ro(
          "split", [](const ResultVariant& v) { return SplitView{0, &v}; }, nb::keep_alive<0, 1>(),
          nb::sig("def split(self) -> Result.SplitView[Result[_KestrumClient]]"))
      .def_prop_ro(
          "intermediate",
          [](const ResultVariant& v) -> const ModelConversion& {
            return Visit(v, [](const auto& r) -> const ModelConversion& { return r.model_conversion; });
          },
          nb::rv_policy::reference_internal)
      .def_prop_ro(
          "embedding",
          [](nb::pointer_and_handle<ResultVariant> self) -> nb::object {
            // Takes the address of the record inside the optional, or null when there is none; a
            // pointer gives the visitor one return type that can express both cases.
            const GraphConversion* record = Visit(*self.p, [](const auto& r) -> const GraphConversion* {
              return r.graph_conversion ? &*r.graph_conversion : nullptr;
            });
            if (!record) return nb::none();
            // The cast is made by hand because None is also possible. The handle of the result is
            // passed as parent, which reference_internal needs to keep the result alive while the
            // record is in use.
            return nb::cast(record, nb::rv_policy::reference_internal, self.h);
          },
          nb::sig("def embedding(self) -> typing.Optional[Result.GraphConversion]"))
      .def_prop_ro(
          "client_result", [](const ResultVariant& v) { return ClientResultObject(v); },
          nb::sig(ClientResultSignature().c_str()))
      .def_prop_ro("total_time",
                   [](const ResultVariant& v) { return TimedeltaFromMilliseconds(TimingOf(v).total_time.count()); },
                   nb::sig("def total_time(self) -> datetime.timedelta"))
      .def_prop_ro("execution_time",
                   [](const ResultVariant& v) {
                     // Adds up the recorded execution times, whereas total_time is stored as a
                     // single duration and returned as it is.
                     return TimedeltaFromMilliseconds(SumDurations(TimingOf(v).execution_times).count());
                   },
                   nb::sig("def execution_time(self) -> datetime.timedelta"))
      .def_prop_ro("response_time",
                   [](const ResultVariant& v) {
                     return TimedeltaFromMilliseconds(SumDurations(TimingOf(v).response_times).count());
                   },
                   nb::sig("def response_time(self) -> datetime.timedelta"))
      .def("__repr__", [](nb::pointer_and_handle<ResultVariant> self) { return ResultRepr(self.h); })
      .def("__str__", [](nb::pointer_and_handle<ResultVariant> self) { return ResultStr(self.h); })
      .def("_repr_pretty_", [](nb::pointer_and_handle<ResultVariant> self, nb::handle p, bool cycle) {
        // Passes the Python object, not the C++ result, since the text forms read their entries as
        // attributes.
        ResultPretty(self.h, PrettyPrinter(p), cycle);
      });
}

void DefineSplitViewMembers(nb::class_<SplitView>& split) {
  // Generic in its items: `split` gives those of a result, results of the same client.
  split
      .def(
          "__iter__", [](const SplitView& view) { return SplitView{0, view.result}; }, nb::keep_alive<0, 1>(),
          nb::sig("def __iter__(self) -> Result.SplitView[_Item]"))
      .def(
          "__next__",
          [](SplitView& view) {
            // The number of solves is read from the result at every step, and this check is what
            // makes the index passed to SolveAt valid.
            if (view.position >= SolutionsOf(*view.result).num_solves()) throw nb::stop_iteration();
            return SolveAt(*view.result, view.position++);
          },
          nb::keep_alive<0, 1>(), nb::sig("def __next__(self) -> _Item"))
      .def(
          "__getitem__",
          [](const SplitView& view, int64_t key) {
            // Negative keys count from the end, so -1 gives the last solve; a key out of range
            // raises IndexError before a result is built.
            return SolveAt(*view.result, NormalizeIndex(key, SolutionsOf(*view.result).num_solves()));
          },
          nb::arg("key"), nb::keep_alive<0, 1>(), nb::sig("def __getitem__(self, key: int) -> _Item"))
      .def("__len__", [](const SplitView& view) { return SolutionsOf(*view.result).num_solves(); })
      .def("__bool__", [](const SplitView& view) { return SolutionsOf(*view.result).num_solves() != 0; });
}

}  // namespace

// Creates the class objects from the outside in, since each nested class needs its scope to exist,
// then hands them to the member functions.
void BindResultAndSolve(nb::module_& m) {
  nb::class_<Values> values(m, "Values");
  nb::class_<ValuesKeysView> values_keys(values, "KeysView");
  nb::class_<ValuesValuesView> values_values(values, "ValuesView");
  nb::class_<ValuesItemsView> values_items(values, "ItemsView");
  nb::class_<ResultVariant> result(m, "Result", nb::sig("class Result(typing.Generic[_KestrumClient])"),
                                   nb::is_generic());
  nb::class_<Solution> solution(result, "Solution");
  nb::class_<SolutionListView> solution_list(result, "SolutionList");
  nb::class_<SolutionListIterator> solution_list_iterator(solution_list, "Iterator");
  nb::class_<FlattenableList<Values>> values_list(result, "ValuesList");
  nb::class_<FlattenableListIterator<Values>> values_list_iterator(values_list, "Iterator");
  // Kept out of ResultClasses: its members are defined in this file, so the handle stays local
  // until DefineSplitViewMembers.
  nb::class_<SplitView> split_view(result, "SplitView", nb::sig("class SplitView(typing.Generic[_Item])"),
                                   nb::is_generic());
  nb::class_<ModelConversion> model_conversion(result, "ModelConversion");
  nb::class_<GraphConversion> graph_conversion(result, "GraphConversion");
  // Takes model_conversion as its scope, so it has to run after that class is created and before
  // the class is moved into `classes`.
  IntermediateMappingClasses mapping = DeclareIntermediateMappingClasses(model_conversion);
  nb::class_<FlattenableList<double>> fractions(graph_conversion, "ChainBreakFractions");
  nb::class_<FlattenableListIterator<double>> fractions_iterator(fractions, "Iterator");
  // The initializers must follow the field order of ResultClasses. `result` is borrowed and not
  // moved because it is still used below; the moved handles must be reached through `classes` from
  // here on.
  ResultClasses classes{std::move(values),          std::move(values_keys),
                        std::move(values_values),   std::move(values_items),
                        nb::borrow(result),         std::move(solution),
                        std::move(solution_list),   std::move(solution_list_iterator),
                        std::move(values_list),     std::move(values_list_iterator),
                        std::move(model_conversion), std::move(graph_conversion),
                        std::move(mapping),         std::move(fractions),
                        std::move(fractions_iterator)};

  DefineValuesMembers(classes);
  DefineSolutionMembers(classes);
  DefineListMembers(classes);
  DefineConversionMembers(classes);
  // These calls need the typed class handle, which `classes` holds only as a plain object, so they
  // take the local `result`.
  DefineDescriptors(result);
  DefineResultMembers(result);
  DefineSplitViewMembers(split_view);
  // Uses the mapping inside `classes`, as the local one has been moved from.
  DefineIntermediateMappingMembers(classes.mapping);

  BindSolveFunctions(m);
}

}  // namespace libzor

// The module functions `solve` and `parallel_solve`: argument conversion only.
#include "bindings/solve/solve_bind.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <cxxabi.h>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "array/matrix.hpp"
#include "bindings/embedding/embedding_method_caster.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/solve/result_variant_caster.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "clients/parallel.hpp"
#include "clients/solve.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "core/poly.hpp"
#include "model/model.hpp"
#include "module/call_state.hpp"
#include "result/result.hpp"

namespace libzor {
namespace {

/// A `model` argument: the caller's Model itself, or a Model built from a Poly, a
/// Matrix (copies), a Constraint (a copy) or a ConstraintList (its constraints shared).
struct ModelArgument {
  // Points into the caller's Python object and isn't owned here, so it is good only while that
  // object is kept alive: by the call for a single argument, by `ScalarOrList::owners` for an
  // element of a list.
  Model* referenced = nullptr;
  std::optional<Model> built;
  // Needs a successful conversion first: `from_python` sets exactly one of the two members, and on
  // a default-made ModelArgument this would dereference an empty optional.
  Model& get() { return referenced ? *referenced : *built; }
};

/// Naming tag of the client argument: "kestrum._KestrumClient", which the result's type follows.
struct ClientTypeVariable {};

// The tag changes nothing at run time. It picks the `client_argument_name` specialization that
// supplies the text of the signature.
template <typename Tag>
struct ClientArgument {
  // Empty until the caster finds a matching client class. The bound functions dereference it
  // unchecked, since their bodies run only after every argument has converted.
  std::optional<ClientVariant> client;
};

/// A timeout in seconds: a float (any number with conversions), a datetime.timedelta or a float subclass.
struct Seconds {
  std::chrono::duration<double> value{0.0};
};

/// One value or a sequence of them (parallel_solve). The call owns the elements of a
/// sequence (`owners`) for its whole length: the items may point into them (a Model, a
/// client), and other threads may empty the caller's list while the call waits.
template <typename T>
struct ScalarOrList {
  // When true, `items` holds exactly one element, which `Unwrap` and `UnwrapWith` read with
  // `front()`. When false, `items` may have any length, zero included.
  bool one = true;
  std::vector<T> items;
  std::vector<nanobind::object> owners;
};

/// A Result returned to Python, annotated as tied to the client's type.
struct TypedResult {
  ResultVariant result;
};

/// The list parallel_solve returns: a Result or None per task.
struct ResultList {
  nanobind::list list;
};

// The import runs on the first call and later calls return the same pointer. The reference is
// borrowed: callers must not release it.
PyObject* TimedeltaType() {
  // Held for the life of the process: released by no static destructor.
  static PyObject* type = nanobind::object(nanobind::module_::import_("datetime").attr("timedelta")).release().ptr();
  return type;
}

}  // namespace
}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::ModelArgument> {
  NB_TYPE_CASTER(libzor::ModelArgument,
                 const_name("typing.Union[") + make_caster<libzor::Model>::Name + const_name(", ") +
                     make_caster<libzor::Poly>::Name + const_name(", ") + make_caster<libzor::Matrix>::Name +
                     const_name(", ") + make_caster<libzor::Constraint>::Name + const_name(", ") +
                     make_caster<libzor::ConstraintList>::Name + const_name("]"))

  // Instances of the five classes (or subclasses) only: no implicit conversion applies.
  template <typename T>
  static T* Instance(handle src, cleanup_list* cleanup) {
    make_caster<T> caster;
    // Flags of 0 leave out the convert bit, so a Poly is not turned into a Model by an implicit
    // conversion here but reaches its own branch in `from_python`.
    if (!caster.from_python(src, 0, cleanup)) return nullptr;
    // The pointer leads to the instance inside the Python object, not into the local caster, so it
    // outlives this function. A class caster takes None as a null pointer, which callers read as
    // no match.
    return caster.operator T*();
  }

  bool from_python(handle src, uint8_t, cleanup_list* cleanup) noexcept {
    using namespace libzor;
    try {
      // The classes are tried in turn and the first match wins. None gives a null pointer in each
      // branch and ends at `return false`, so it is refused as a model.
      if (Model* model = Instance<Model>(src, cleanup)) {
        value.referenced = model;
      } else if (Poly* poly = Instance<Poly>(src, cleanup)) {
        // The Model gets a shared pointer to a fresh Poly, not to the one inside the caller's
        // Python object, whose lifetime Python controls.
        value.built.emplace(std::make_shared<Poly>(*poly));
      } else if (Matrix* matrix = Instance<Matrix>(src, cleanup)) {
        value.built.emplace(std::make_shared<Matrix>(*matrix));
      } else if (Constraint* constraint = Instance<Constraint>(src, cleanup)) {
        value.built.emplace(std::make_shared<Constraint>(*constraint));
      } else if (ConstraintList* list = Instance<ConstraintList>(src, cleanup)) {
        value.built.emplace(ConstraintList(*list));
      } else {
        return false;
      }
      return true;
    } catch (abi::__forced_unwind&) {
      // A thread being ended by pthread_exit unwinds with this exception under glibc. Swallowing
      // it in `catch (...)` aborts the process, and letting it leave a noexcept function
      // terminates it, so it needs its own handler placed first. No return value follows, so the
      // code counts on this call not coming back.
      libzor::ParkEndedThread();
    } catch (...) {
      return false;
    }
  }

  // nanobind calls `from_cpp` on an argument type to store a default value. `model` has none in
  // either function, so None merely fills the slot.
  static handle from_cpp(const libzor::ModelArgument&, rv_policy, cleanup_list*) noexcept { return none().release(); }
};

// Declared without a definition, so a ClientArgument with a new tag fails to compile until a
// specialization gives it a name.
template <typename Tag>
struct client_argument_name;
template <>
struct client_argument_name<libzor::ClientTypeVariable> {
  static constexpr auto name = const_name("kestrum._KestrumClient");
};

template <typename Tag>
struct type_caster<libzor::ClientArgument<Tag>> {
  NB_TYPE_CASTER(libzor::ClientArgument<Tag>, client_argument_name<Tag>::name)

  template <std::size_t I = 0>
  bool Try(handle src, cleanup_list* cleanup) {
    // Ends the recursion over the variant's alternatives. With three client types, Try<0>, Try<1>
    // and Try<2> each test one class, and Try<3> reports that none matched.
    if constexpr (I == std::variant_size_v<libzor::ClientVariant>) {
      return false;
    } else {
      using Client = libzor::ClientAt<I>;
      make_caster<Client> caster;
      if (caster.from_python(src, 0, cleanup)) {
        // None can pass the class caster as a null pointer. This test keeps it from being
        // dereferenced and lets the search go on to its end.
        if (Client* client = caster.operator Client*()) {
          // The index is given explicitly, so the alternative chosen is the one whose class
          // matched, with no overload resolution among the client types.
          value.client.emplace(std::in_place_index<I>, std::cref(*client));
          return true;
        }
      }
      return Try<I + 1>(src, cleanup);
    }
  }

  bool from_python(handle src, uint8_t, cleanup_list* cleanup) noexcept { return Try(src, cleanup); }

  static handle from_cpp(const libzor::ClientArgument<Tag>&, rv_policy, cleanup_list*) noexcept {
    return none().release();
  }
};

template <>
struct type_caster<libzor::Seconds> {
  NB_TYPE_CASTER(libzor::Seconds, const_name("typing.Union[float, datetime.timedelta]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<double> number;
    // Without the convert flag, nanobind's double caster takes exact floats only. With it, an int
    // such as 5 also becomes 5.0 seconds. A timedelta has no `__float__`, so it falls through to
    // the next test.
    if (number.from_python(src, flags, cleanup)) {
      value.value = std::chrono::duration<double>(number.value);
      return true;
    }
    const int is_timedelta = PyObject_IsInstance(src.ptr(), libzor::TimedeltaType());
    if (is_timedelta < 0) {
      // A false return sends nanobind on to the next overload or to its own TypeError, so no
      // Python error may stay pending.
      PyErr_Clear();
      return false;
    }
    if (is_timedelta == 1) {
      try {
        const long long days = cast<long long>(src.attr("days"));
        const long long seconds = cast<long long>(src.attr("seconds"));
        const long long microseconds = cast<long long>(src.attr("microseconds"));
        // Counted wide: the microseconds of a long timedelta overflow 64 bits.
        const __int128 total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
        // Python normalizes timedeltas so that only the days can be negative: minus half a second
        // is days -1, seconds 86399, microseconds 500000. The total is (-86400 + 86399) * 1000000
        // + 500000 = -500000, which gives -0.5.
        value.value = std::chrono::duration<double>(static_cast<double>(total) / 1000000.0);
        return true;
      } catch (abi::__forced_unwind&) {
        libzor::ParkEndedThread();
      } catch (...) {
        PyErr_Clear();
        return false;
      }
    }
    // Reached by a float subclass when conversions are off, as the double caster has then refused
    // it for not being an exact float.
    if (PyFloat_Check(src.ptr())) {
      value.value = std::chrono::duration<double>(PyFloat_AsDouble(src.ptr()));
      return true;
    }
    return false;
  }

  // Used for the default of `embedding_timeout`: 10 seconds is stored as the Python float 10.0 and
  // comes back through `from_python` when the caller omits the argument.
  static handle from_cpp(const libzor::Seconds& seconds, rv_policy, cleanup_list*) noexcept {
    return PyFloat_FromDouble(seconds.value.count());
  }
};

template <typename T>
struct scalar_or_list_name {
  static constexpr auto name = const_name("typing.Union[") + make_caster<T>::Name +
                               const_name(", collections.abc.Sequence[") + make_caster<T>::Name + const_name("]]");
};
template <>
struct scalar_or_list_name<libzor::ClientArgument<libzor::ClientTypeVariable>> {
  static constexpr auto name =
      const_name("Union[kestrum._KestrumClient, collections.abc.Sequence[kestrum._KestrumClient]]");
};

template <typename T>
struct type_caster<libzor::ScalarOrList<T>> {
  using Element = make_caster<T>;
  NB_TYPE_CASTER(libzor::ScalarOrList<T>, scalar_or_list_name<T>::name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    Element one;
    // The single value is tried before the sequence, so an object that is both a valid element and
    // a sequence counts as one value.
    if (one.from_python(src, flags, cleanup)) {
      value.one = true;
      value.items.clear();
      value.items.push_back(std::move(one.value));
      return true;
    }
    // str and bytes pass Python's sequence check but would be split into characters or byte
    // values, so they are refused outright.
    if (!PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
    // Lists and tuples are read in place; any other sequence is read through a list.
    object sequence = borrow(src);
    if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr())) {
      // The list made here holds the elements the values refer to; without a cleanup
      // list nothing would keep it alive.
      if (cleanup == nullptr) return false;
      sequence = steal(PySequence_List(src.ptr()));
      // Building the list runs the object's own iteration code, which may raise. The error is
      // cleared and the argument counts as not matching.
      if (!sequence.is_valid()) {
        PyErr_Clear();
        return false;
      }
    }
    // The elements are taken (owned) before any is cast: a cast may run Python code (an
    // __index__, a __float__), during which another thread could empty a list.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.ptr());
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    // A list stays a list whatever its length: [2.0] gives one item with `one` false, which
    // `Unwrap` passes on as a vector, unlike a bare 2.0.
    value.one = false;
    value.items.clear();
    value.owners.clear();
    value.owners.reserve(static_cast<std::size_t>(size));
    // `items` is the list's own storage, which a resize may move or free. This loop only takes
    // references and runs no Python code; from here on the elements are read through `owners`.
    for (Py_ssize_t k = 0; k < size; ++k) value.owners.push_back(borrow(items[k]));
    value.items.reserve(value.owners.size());
    for (const object& owner : value.owners) {
      Element element;
      // One element that doesn't convert rejects the whole argument. The half-filled value is then
      // not used.
      if (!element.from_python(owner, flags, cleanup)) return false;
      value.items.push_back(std::move(element.value));
    }
    // Hands the temporary list's reference to the cleanup list, which drops it once the call is
    // over. `cleanup` can't be null here, since that case returned before the list was made.
    if (sequence.ptr() != src.ptr()) cleanup->append(sequence.release().ptr());
    return true;
  }

  static handle from_cpp(const libzor::ScalarOrList<T>& argument, rv_policy policy, cleanup_list* cleanup) noexcept {
    // Defaults are stored in this bare form, so 1.0 is kept as 1.0 and not as [1.0], and converts
    // back to a single value.
    if (argument.one && argument.items.size() == 1) return Element::from_cpp(argument.items[0], policy, cleanup);
    object list = steal(PyList_New(0));
    for (const auto& item : argument.items) {
      object element = steal(Element::from_cpp(item, policy, cleanup));
      if (!element.is_valid() || PyList_Append(list.ptr(), element.ptr()) != 0) return handle();
    }
    return list.release();
  }
};

template <>
struct type_caster<libzor::ResultList> {
  NB_TYPE_CASTER(libzor::ResultList, const_name("list[typing.Optional[kestrum.Result[kestrum._KestrumClient]]]"))
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const libzor::ResultList& results, rv_policy, cleanup_list*) noexcept {
    // The caller of `from_cpp` takes over one reference, while `results` drops its own when
    // destroyed, hence the extra count.
    return results.list.inc_ref();
  }
};

template <>
struct type_caster<libzor::TypedResult> {
  NB_TYPE_CASTER(libzor::TypedResult, const_name("kestrum.Result[kestrum._KestrumClient]"))
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(libzor::TypedResult&& typed, rv_policy, cleanup_list* cleanup) noexcept {
    // Goes through the caster for the whole variant, so Python gets a `Result` holding it. The
    // move policy transfers the contents instead of copying them.
    return make_caster<libzor::ResultVariant>::from_cpp(std::move(typed.result), rv_policy::move, cleanup);
  }
};

}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

// Index 0 of OneOrMany holds a single value and index 1 a vector, so ParallelSolve can still tell
// 3 from [3].
template <typename T>
OneOrMany<T> Unwrap(ScalarOrList<T>&& argument) {
  if (argument.one) return OneOrMany<T>(std::in_place_index<0>, std::move(argument.items.front()));
  return OneOrMany<T>(std::in_place_index<1>, std::move(argument.items));
}

// Like `Unwrap`, but passes each item through `convert`, whose return type becomes the element
// type: Seconds turn into plain durations, client arguments into ClientVariants.
template <typename T, typename F>
auto UnwrapWith(ScalarOrList<T>&& argument, F convert) {
  using U = decltype(convert(std::move(argument.items.front())));
  if (argument.one) return OneOrMany<U>(std::in_place_index<0>, convert(std::move(argument.items.front())));
  std::vector<U> items;
  items.reserve(argument.items.size());
  for (auto& item : argument.items) items.push_back(convert(std::move(item)));
  return OneOrMany<U>(std::in_place_index<1>, std::move(items));
}

// The Model a `solve` works on: a Model argument is copied (objective and constraints
// shared, as the user's), the other kinds are already new.
Model SolveInput(ModelArgument& argument) {
  if (argument.referenced) return Model(*argument.referenced);
  // Leaves `built` moved from, so this may be called only once for each argument.
  return std::move(*argument.built);
}

template <bool DryRun, typename DryRunArg>
void DefineSolve(nb::module_& m, DryRunArg dry_run_arg) {
  m.def(
      "solve",
      [](ModelArgument model, ClientArgument<ClientTypeVariable> client, DryRunFlag<DryRun>,
         EnumArgument<IntegerEncodingMethod> integer_encoding_method,
         EnumArgument<RealEncodingMethod> real_encoding_method,
         EnumArgument<QuadratizationMethod> quadratization_method, double substitution_multiplier,
         EnumArgument<EmbeddingMethod> embedding_method, Seconds embedding_timeout, double chain_strength,
         int64_t num_solves, bool filter_solution, bool sort_solution) {
        Model input = SolveInput(model);
        ResultVariant result =
            SolveModel(input, *client.client, DryRun, integer_encoding_method, real_encoding_method,
                       quadratization_method, substitution_multiplier, embedding_method, embedding_timeout.value,
                       chain_strength, num_solves, filter_solution, sort_solution);
        return TypedResult{std::move(result)};
      },
      "model"_a, "client"_a, nb::kw_only(), dry_run_arg,
      "integer_encoding_method"_a = EnumArgument<IntegerEncodingMethod>(IntegerEncodingMethod::Default),
      "real_encoding_method"_a = EnumArgument<RealEncodingMethod>(RealEncodingMethod::Random16),
      "quadratization_method"_a = EnumArgument<QuadratizationMethod>(QuadratizationMethod::IshikawaKZFD),
      "substitution_multiplier"_a = 1.0,
      "embedding_method"_a = EnumArgument<EmbeddingMethod>(EmbeddingMethod::Default),
      "embedding_timeout"_a = Seconds{std::chrono::duration<double>(10.0)}, "chain_strength"_a = 1.0,
      "num_solves"_a = int64_t{1}, "filter_solution"_a = true, "sort_solution"_a = true);
}

}  // namespace

void BindSolveFunctions(nb::module_& m) {
  // A dry run's result is of the client's type too (without solutions or records).
  DefineSolve<false>(m, nb::arg("dry_run") = DryRunFlag<false>{});
  // There is no default here, so a call without `dry_run` matches the first overload only. With
  // `dry_run=True` the first overload's flag refuses the argument and this one applies;
  // `dry_run=1` matches neither, as the flag compares object identity.
  DefineSolve<true>(m, nb::arg("dry_run"));

  m.def(
      "parallel_solve",
      [](ScalarOrList<ModelArgument> model, ScalarOrList<ClientArgument<ClientTypeVariable>> client,
         ScalarOrList<bool> dry_run, ScalarOrList<EnumArgument<IntegerEncodingMethod>> integer_encoding_method,
         ScalarOrList<EnumArgument<QuadratizationMethod>> quadratization_method,
         ScalarOrList<double> substitution_multiplier, ScalarOrList<EnumArgument<EmbeddingMethod>> embedding_method,
         ScalarOrList<Seconds> embedding_timeout, ScalarOrList<double> chain_strength,
         ScalarOrList<int64_t> num_solves, ScalarOrList<bool> filter_solution, ScalarOrList<bool> sort_solution,
         int32_t concurrency) {
        // A Model is used in place; the others were built by the caster and stay put in its vector.
        std::vector<Model*> models;
        models.reserve(model.items.size());
        // The pointers lead into Python's Models or into `model.items`, which must not be resized
        // or moved from until ParallelSolve returns. A Model listed twice yields the same pointer
        // twice.
        for (auto& argument : model.items) models.push_back(&argument.get());
        std::vector<std::optional<ResultVariant>> slots = ParallelSolve(
            models, UnwrapWith(std::move(client), [](ClientArgument<ClientTypeVariable>&& c) { return *c.client; }),
            Unwrap(std::move(integer_encoding_method)), Unwrap(std::move(quadratization_method)),
            Unwrap(std::move(substitution_multiplier)), Unwrap(std::move(embedding_method)),
            UnwrapWith(std::move(embedding_timeout), [](Seconds&& s) { return s.value; }),
            Unwrap(std::move(chain_strength)), Unwrap(std::move(dry_run)), Unwrap(std::move(num_solves)),
            Unwrap(std::move(filter_solution)), Unwrap(std::move(sort_solution)), concurrency);
        ResultList results;
        for (auto& slot : slots) {
          // An empty slot becomes None, so the list keeps one entry for each slot, in the same
          // order.
          if (slot) {
            nb::handle object =
                nb::detail::make_caster<ResultVariant>::from_cpp(std::move(*slot), nb::rv_policy::move, nullptr);
            // An invalid handle means the conversion failed with a Python error set, which
            // `python_error` picks up and carries to the caller.
            if (!object.is_valid()) throw nb::python_error();
            results.list.append(nb::steal(object));
          } else {
            results.list.append(nb::none());
          }
          // Destroys what the move left in the slot before the next one is converted, rather than
          // when the whole vector goes.
          slot.reset();
        }
        return results;
      },
      "model"_a, "client"_a, nb::kw_only(), "dry_run"_a = ScalarOrList<bool>{true, {false}},
      "integer_encoding_method"_a =
          ScalarOrList<EnumArgument<IntegerEncodingMethod>>{true, {IntegerEncodingMethod::Default}},
      "quadratization_method"_a =
          ScalarOrList<EnumArgument<QuadratizationMethod>>{true, {QuadratizationMethod::IshikawaKZFD}},
      "substitution_multiplier"_a = ScalarOrList<double>{true, {1.0}},
      "embedding_method"_a = ScalarOrList<EnumArgument<EmbeddingMethod>>{true, {EmbeddingMethod::Default}},
      "embedding_timeout"_a = ScalarOrList<Seconds>{true, {Seconds{std::chrono::duration<double>(10.0)}}},
      "chain_strength"_a = ScalarOrList<double>{true, {1.0}}, "num_solves"_a = ScalarOrList<int64_t>{true, {1}},
      "filter_solution"_a = ScalarOrList<bool>{true, {true}}, "sort_solution"_a = ScalarOrList<bool>{true, {true}},
      "concurrency"_a = int32_t{0});
}

}  // namespace libzor

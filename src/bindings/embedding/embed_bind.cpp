// The Python surface of the embedding: argument conversion and result building only.
#include "bindings/embedding/embed_bind.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <memory>
#include <utility>
#include <vector>

#include "bindings/embedding/embedding_method_caster.hpp"
#include "embedding/embed.hpp"
#include "embedding/embed_polynomial.hpp"
#include "module/call_state.hpp"

namespace libzor {
namespace {

/// The embedding time-out of `embed`: a datetime.timedelta or a float (or float subclass) of seconds.
struct EmbeddingTimeout {
  std::chrono::duration<double> seconds{10.0};
};

using ChainArray = nanobind::ndarray<nanobind::numpy, uint32_t>;

/// What `embed` returns: the physical polynomial, the chains and the logical edges.
struct EmbedResult {
  Poly poly;
  Chains chains;
  Edges edges;
};

PyObject* TimedeltaType() {
  // Held for the life of the process: released by no static destructor.
  static PyObject* type = nanobind::object(nanobind::module_::import_("datetime").attr("timedelta")).release().ptr();
  return type;
}

/// A numpy array that takes over the chain's storage and frees it when collected.
nanobind::object ChainObject(std::vector<uint32_t>&& chain) {
  // An empty chain still gets storage: the array needs a data pointer.
  if (chain.empty()) chain.reserve(1);
  auto storage = std::make_unique<std::vector<uint32_t>>(std::move(chain));
  const std::size_t shape[1] = {storage->size()};
  uint32_t* data = storage->data();
  nanobind::capsule owner(storage.get(), [](void* p) noexcept { delete static_cast<std::vector<uint32_t>*>(p); });
  storage.release();
  return nanobind::cast(ChainArray(data, 1, shape, owner), nanobind::rv_policy::reference);
}

}  // namespace
}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::EmbeddingTimeout> {
  NB_TYPE_CASTER(libzor::EmbeddingTimeout, const_name("datetime.timedelta"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (PyFloat_Check(src.ptr())) {
      const double seconds = PyFloat_AsDouble(src.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value.seconds = std::chrono::duration<double>(seconds);
      return true;
    }
    const int is_timedelta = PyObject_IsInstance(src.ptr(), libzor::TimedeltaType());
    if (is_timedelta != 1) {
      if (is_timedelta < 0) PyErr_Clear();
      return false;
    }
    try {
      const double days = cast<double>(src.attr("days"));
      const double seconds = cast<double>(src.attr("seconds"));
      const double microseconds = cast<double>(src.attr("microseconds"));
      value.seconds = std::chrono::duration<double>(days * 86400.0 + seconds + microseconds / 1e6);
      return true;
    } catch (abi::__forced_unwind&) {
      libzor::ParkEndedThread();
    } catch (...) {
      PyErr_Clear();
      return false;
    }
  }

  static handle from_cpp(const libzor::EmbeddingTimeout& timeout, rv_policy, cleanup_list*) noexcept {
    // Only the default's rendering in the signature comes this way.
    try {
      return borrow<object>(libzor::TimedeltaType())(arg("seconds") = timeout.seconds.count()).release();
    } catch (python_error& e) {
      e.restore();
      return handle();
    }
  }
};

template <>
struct type_caster<libzor::EmbedResult> {
  NB_TYPE_CASTER(libzor::EmbedResult, const_name("tuple[") + make_caster<libzor::Poly>::Name + const_name(", list[") +
                                          make_caster<libzor::ChainArray>::Name +
                                          const_name("], list[tuple[int, int]]]"))

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(libzor::EmbedResult&& result, rv_policy, cleanup_list* cleanup) noexcept {
    try {
      object poly = steal(make_caster<libzor::Poly>::from_cpp(std::move(result.poly), rv_policy::move, cleanup));
      if (!poly.is_valid()) return handle();
      list chains;
      for (auto& chain : result.chains) chains.append(libzor::ChainObject(std::move(chain)));
      list edges;
      for (const auto& [a, b] : result.edges) edges.append(make_tuple(a, b));
      return make_tuple(poly, chains, edges).release();
    } catch (python_error& e) {
      e.restore();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return handle();
  }
};

}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {

void RegisterEmbedFunctions(nb::module_& m) {
  nb::enum_<EmbeddingMethod>(m, "EmbeddingMethod")
      .value("Default", EmbeddingMethod::Default)
      .value("Minor", EmbeddingMethod::Minor)
      .value("Clique", EmbeddingMethod::Clique)
      .value("Parallel", EmbeddingMethod::Parallel)
      .def("__str__", [](EmbeddingMethod value) { return fmt::format("{}", value); })
      .def("__repr__", [](EmbeddingMethod value) { return fmt::format("{:r}", value); });

  m.def(
      "embed",
      [](const Poly& poly, const PhysicalGraphView& client_graph, const EnumArgument<EmbeddingMethod>& embedding_method,
         EmbeddingTimeout embedding_timeout, double chain_strength) {
        // The method first: a name that is no member fails before anything is computed.
        const EmbeddingMethod method = ToEmbeddingMethod(embedding_method);
        CheckChainStrength(chain_strength);
        EmbedResult result;
        result.edges = to_edges(poly);
        uint64_t num_nodes = 0;
        // The largest id is the second of its edge: a term stores its ids ascending.
        for (const auto& [a, b] : result.edges) num_nodes = std::max<uint64_t>(num_nodes, uint64_t{b} + 1);
        if (num_nodes > 0) {
          result.chains = detail::EmbedGraph<Chains>(result.edges, static_cast<uint32_t>(num_nodes), client_graph,
                                                     method, embedding_timeout.seconds);
        }
        result.poly = EmbedPolynomial(poly, client_graph, result.chains, chain_strength, 1.0);
        return result;
      },
      "poly"_a, "client_graph"_a, "embedding_method"_a = EnumArgument<EmbeddingMethod>(EmbeddingMethod::Default),
      "embedding_timeout"_a = EmbeddingTimeout{}, "chain_strength"_a = 1.0);

  m.def("to_edges", [](const Poly& poly) { return to_edges(poly); }, "poly"_a);
}

}  // namespace libzor

// A term map and the room threads build terms in, driven on their own: a script of additions into two
// maps, one of which may come to share or read the other's terms, room after a vector's last term, and a
// script of edits of two keys' ids.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "core/term_map.hpp"
#include "core/term_vector.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using Ids = std::vector<uint32_t>;
using Terms = std::vector<std::pair<Ids, double>>;

Terms TermsOf(const TermView& view) {
  Terms out;
  for (const Term& term : view) out.emplace_back(Ids(term.first.ids().begin(), term.first.ids().end()), term.second);
  return out;
}

Symbols KeyOf(const Ids& ids) { return Symbols(ids.data(), ids.size()); }

}  // namespace

void BindTestingTerms(nb::module_& m) {
  // Runs `script` over maps "a" and "b": (map, ids, c) adds c to the term of ids as a polynomial adds a
  // term; (map, "share", _) makes that map share the other's terms (TermMap::Sharing of it), (map, "view",
  // _) makes it read, in place, the terms of a copy of the other that only its owner holds
  // (TermMap::Viewing), ("a" or "b", "distinct", _) remakes the map from its own terms (deferring its
  // index). Returns each map's
  // terms in order and, for every key the script named, the position each map's look-up finds (-1 if
  // none).
  m.def("term_map_script", [](const std::vector<std::tuple<std::string, std::optional<Ids>, std::string>>& script) {
    TermMap maps[2];
    std::vector<Ids> keys;
    for (const auto& [name, ids, action] : script) {
      TermMap& map = maps[name == "b"];
      if (ids) {
        keys.push_back(*ids);
        const Symbols key = KeyOf(*ids);
        map.Accumulate(key, key.hash(), std::stod(action), [](double sum) { return IsWithinTolerance(sum); });
      } else if (action == "share") {
        map = TermMap::Sharing(maps[name != "b"]);
      } else if (action == "view") {
        // The copy goes with the view's last holder: nothing else keeps it.
        auto frozen = std::make_shared<const TermMap>(maps[name != "b"]);
        const TermMap& source = *frozen;
        map = TermMap::Viewing(source, std::move(frozen));
      } else {
        map = TermMap::FromDistinct(map.TakeValues());
      }
    }
    std::vector<std::pair<long, long>> found;
    for (const Ids& ids : keys) {
      long at[2];
      for (int k = 0; k < 2; ++k) {
        const auto it = maps[k].find(KeyOf(ids));
        at[k] = it == maps[k].end() ? -1 : static_cast<long>(it - maps[k].begin());
      }
      found.emplace_back(at[0], at[1]);
    }
    return std::make_tuple(TermsOf(maps[0].values_container()), TermsOf(maps[1].values_container()), found);
  });

  // Runs `script` over two keys' ids "a" and "b", each step (key, action, numbers): "push" id, "pop",
  // "assign" ids..., "assign_inside" first last (a range of the key's own ids), "insert" at ids...,
  // "fill" at count id, "erase" first last, "resize" n, "reserve" n, "clear", "sort", "copy" and
  // "move" (the other key assigned to this one), "copy_made" and "move_made" (this key made anew from
  // the other). Returns both keys' ids after every step.
  m.def("key_ids_script", [](const std::vector<std::tuple<std::string, std::string, Ids>>& script) {
    KeyIds keys[2];
    std::vector<std::pair<Ids, Ids>> steps;
    for (const auto& [name, action, n] : script) {
      KeyIds& key = keys[name == "b"];
      KeyIds& other = keys[name != "b"];
      if (action == "push") {
        key.push_back(n[0]);
      } else if (action == "pop") {
        key.pop_back();
      } else if (action == "assign") {
        key.assign(n.data(), n.data() + n.size());
      } else if (action == "assign_inside") {
        key.assign(key.data() + n[0], key.data() + n[1]);
      } else if (action == "insert") {
        key.insert(key.begin() + n[0], n.data() + 1, n.data() + n.size());
      } else if (action == "fill") {
        key.insert(key.begin() + n[0], n[1], n[2]);
      } else if (action == "erase") {
        key.erase(key.begin() + n[0], key.begin() + n[1]);
      } else if (action == "resize") {
        key.resize(n[0]);
      } else if (action == "reserve") {
        key.reserve(n[0]);
      } else if (action == "clear") {
        key.clear();
      } else if (action == "sort") {
        std::sort(key.begin(), key.end());
      } else if (action == "copy") {
        key = other;
      } else if (action == "move") {
        key = std::move(other);
      } else if (action == "copy_made") {
        std::destroy_at(&key);
        std::construct_at(&key, other);
      } else if (action == "move_made") {
        std::destroy_at(&key);
        std::construct_at(&key, std::move(other));
      } else {
        throw std::invalid_argument(action);
      }
      steps.emplace_back(Ids(keys[0].begin(), keys[0].end()), Ids(keys[1].begin(), keys[1].end()));
    }
    return steps;
  });

  // A vector of `before` terms, then room for `room` more of which the first `built` are constructed
  // (keys of six ids, on the heap), finished or dropped: the vector's terms.
  m.def("unbuilt_terms", [](std::size_t before, std::size_t room, std::size_t built, bool finish) {
    const auto key = [](std::size_t k) {
      const uint32_t ids[6] = {0, 1, 2, 3, 4, static_cast<uint32_t>(5 + k)};
      return Symbols(ids, 6);
    };
    TermVector terms;
    for (std::size_t k = 0; k < before; ++k) terms.emplace_back(key(k), 1.0 + static_cast<double>(k));
    {
      UnbuiltTerms unbuilt(terms, room);
      for (std::size_t k = 0; k < built; ++k) std::construct_at(unbuilt.data() + k, key(before + k), -1.0 - static_cast<double>(k));
      if (finish) {
        unbuilt.Finish(built);
      } else {
        std::destroy_n(unbuilt.data(), built);
      }
    }
    Terms out;
    for (const Term& term : terms) out.emplace_back(Ids(term.first.ids().begin(), term.first.ids().end()), term.second);
    return out;
  });
}

// Result.Solution and the flat lists: SolutionList, ValuesList, ChainBreakFractions.
#include <nanobind/stl/string.h>

#include <cstdint>

#include "bindings/result/result_bind.hpp"
#include "bindings/transport/record_views.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {

// Maps a Python index onto [0, n) and is shared by the lists here and by the result and its split
// view. With n = 3, key -1 gives 2 and -3 gives 0, while 3 and -4 raise. With n = 0 every key
// raises, so a caller can index with the returned value straight away.
std::size_t NormalizeIndex(int64_t key, std::size_t n) {
  // The size is made signed before comparing; against an unsigned size a negative key would
  // convert to a huge value and fail the range check.
  const auto size = static_cast<int64_t>(n);
  if (key < -size || key >= size) throw nb::index_error("list index out of range");
  return static_cast<std::size_t>(key < 0 ? key + size : key);
}

// Nests the repr form of the values, unlike SolutionStr, which nests their str form and drops the
// class name. The doubled braces in the format string are literal ones, so the text starts with
// `Solution({`.
std::string SolutionRepr(const Solution& solution) {
  const nb::object time = TimedeltaFromMilliseconds(solution.time.count());
  return fmt::format("Solution({{\"values\": {}, \"feasible\": {}, \"objective\": {}, \"time\": {:r}}})",
                     ValuesRepr(solution.values), solution.feasible, solution.objective, time);
}

std::string SolutionStr(const Solution& solution) {
  const nb::object time = TimedeltaFromMilliseconds(solution.time.count());
  return fmt::format("{{\"values\": {}, \"feasible\": {}, \"objective\": {}, \"time\": {}}}",
                     ValuesStr(solution.values), solution.feasible, solution.objective, time);
}

// Writes the entries of SolutionRepr in the same order, but with breakables between them so that
// the printer can wrap a long solution.
void SolutionPretty(const Solution& solution, const PrettyPrinter& p, bool cycle) {
  if (cycle) {
    p.Text("Solution(...)");
    return;
  }
  const nb::object time = TimedeltaFromMilliseconds(solution.time.count());
  nb::object group = p.Open(4, "Solution({", "})");
  p.BreakEmpty();
  p.Text("\"values\": ");
  // Calls the C++ writer directly, not through the printer, so no cycle state exists for the
  // nested values and false is passed.
  ValuesPretty(solution.values, p, false);
  // The comma goes out before the breakable, so a wrapped line ends with the comma and the next
  // one starts with a key.
  p.Text(",");
  p.Break();
  p.Text(fmt::format("\"feasible\": {},", solution.feasible));
  p.Break();
  p.Text(fmt::format("\"objective\": {},", solution.objective));
  p.Break();
  p.Text(fmt::format("\"time\": {:r}", time));
  p.BreakEmpty();
  PrettyPrinter::Close(group);
}

namespace {

// Joins the texts of `item` in list order. Two items a and b give "a, b"; an empty list gives an
// empty string, so the callers print just their brackets, as in "ValuesList([])".
template <typename List, typename Item>
std::string JoinItems(const List& list, Item&& item) {
  std::string text;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k != 0) text += ", ";
    text += item(list[k]);
  }
  return text;
}

std::string FractionText(double x) { return fmt::format("{}", x); }

}  // namespace

std::string ValuesListRepr(const FlattenableList<Values>& list) {
  return "ValuesList([" + JoinItems(list, ValuesRepr) + "])";
}
std::string ValuesListStr(const FlattenableList<Values>& list) { return "[" + JoinItems(list, ValuesStr) + "]"; }
void ValuesListPretty(const FlattenableList<Values>& list, const PrettyPrinter& p, bool cycle) {
  // Each element is nested by its own writer, so a long list can wrap between elements as well as
  // inside one.
  p.List(cycle, "ValuesList", "ValuesList([", "])", list.size(), [&](std::size_t k) { ValuesPretty(list[k], p, false); });
}

std::string FractionsRepr(const FlattenableList<double>& list) {
  return "ChainBreakFractions([" + JoinItems(list, FractionText) + "])";
}
std::string FractionsStr(const FlattenableList<double>& list) { return "[" + JoinItems(list, FractionText) + "]"; }
void FractionsPretty(const FlattenableList<double>& list, const PrettyPrinter& p, bool cycle) {
  // The number goes through Python's float and str here, so zero prints as "0.0" by Python's
  // rules, not by fmt's as in FractionText. The temporary str lives until Text returns, which
  // keeps the pointer from c_str() valid for the call.
  p.List(cycle, "ChainBreakFractions", "ChainBreakFractions([", "])", list.size(),
         [&](std::size_t k) { p.Text(nb::str(nb::float_(list[k])).c_str()); });
}

namespace {

std::string SolutionListRepr(const SolutionListView& list) {
  return "SolutionList([" + JoinItems(list, SolutionRepr) + "])";
}
std::string SolutionListStr(const SolutionListView& list) { return "[" + JoinItems(list, SolutionStr) + "]"; }

/// Iterator, __iter__, __len__, __bool__, __getitem__ and the three text forms of a flat list.
template <typename List, typename Iterator, typename MakeIterator, typename Next, typename Element>
void DefineFlatList(nb::class_<List>& cls, nb::class_<Iterator>& iterator, MakeIterator make, Next next,
                    Element element, std::string (*repr)(const List&), std::string (*str)(const List&),
                    void (*pretty)(const List&, const PrettyPrinter&, bool), nb::rv_policy policy) {
  // The iterator returns itself from __iter__, so a second loop over the same iterator continues
  // where the first one stopped.
  iterator.def("__iter__", [](nb::handle_t<Iterator> self) -> nb::object { return nb::borrow(self); })
      .def("__next__", next, policy);
  // The iterator holds a raw pointer to the list, so keep_alive ties the list's lifetime to it.
  // With reference_internal as `policy`, an element from __next__ keeps the iterator alive and,
  // through it, the list.
  cls.def("__iter__", make, nb::keep_alive<0, 1>())
      .def("__len__", [](const List& list) { return list.size(); })
      .def("__bool__", [](const List& list) { return list.size() != 0; })
      .def("__getitem__", element, nb::arg("key"), policy)
      .def("__repr__", repr)
      .def("__str__", str)
      .def("_repr_pretty_", [pretty](const List& list, nb::handle p, bool cycle) { pretty(list, PrettyPrinter(p), cycle); });
}

// Records the length at the start. The pointer is not owning, so the binding that returns this
// iterator has to keep the list alive.
template <typename T>
FlattenableListIterator<T> StartOf(const FlattenableList<T>& list) {
  return {&list, 0, list.size()};
}

/// The element at the iterator's position in the list's live active order.
template <typename T>
const T& NextOf(FlattenableListIterator<T>& it) {
  // Both limits matter: `end` stops the walk at the starting length if the list grows, and the
  // live size stops it if the list shrinks. With end = 5 and a list cut to 3 entries, the walk
  // stops at position 3.
  if (it.position >= it.end || it.position >= it.list->size()) throw nb::stop_iteration();
  return (*it.list)[it.position++];
}

}  // namespace

// Stores the filter state next to the size, so a later change of the filter doesn't switch a
// running iteration to the other pair list.
SolutionListIterator StartOf(const SolutionListView& list) { return {&list, list.filter(), 0, list.size()}; }

void DefineSolutionMembers(ResultClasses& classes) {
  // `values` is exposed by reference, so the Python object points into the solution and keeps it
  // alive. The time is converted to a new timedelta at each access.
  classes.solution
      .def_prop_ro(
          "values", [](const Solution& s) -> const Values& { return s.values; }, nb::rv_policy::reference_internal)
      .def_prop_ro("feasible", [](const Solution& s) { return s.feasible; })
      .def_prop_ro("objective", [](const Solution& s) { return s.objective; })
      .def_prop_ro("time", [](const Solution& s) { return TimedeltaFromMilliseconds(s.time.count()); },
                   nb::sig("def time(self) -> datetime.timedelta"))
      .def("__repr__", &SolutionRepr)
      .def("__str__", &SolutionStr)
      .def("_repr_pretty_",
           [](const Solution& s, nb::handle p, bool cycle) { SolutionPretty(s, PrettyPrinter(p), cycle); });
}

void DefineListMembers(ResultClasses& classes) {
  using Values_ = FlattenableList<Values>;
  using Fractions = FlattenableList<double>;
  // The unary plus on the pretty lambda turns it into a plain function pointer; DefineFlatList
  // deduces List from that parameter, which it can't do from a lambda object.
  DefineFlatList(
      classes.solution_list, classes.solution_list_iterator,
      [](const SolutionListView& list) { return StartOf(list); },
      [](SolutionListIterator& it) -> const Solution& {
        // Selected by the flag saved in the iterator, not by the list's current filter, and
        // fetched again at each step so that no reference to a pair list is held between calls.
        const PairList& pairs = it.filtered ? it.list->feasible_pairs() : it.list->all_pairs();
        // The position is checked against the live pair list before it is used, as that list may
        // have become shorter since the iteration began.
        if (it.position >= it.end || it.position >= pairs.size()) throw nb::stop_iteration();
        return it.list->Get(pairs[it.position++]);
      },
      [](const SolutionListView& list, int64_t key) -> const Solution& {
        return list[NormalizeIndex(key, list.size())];
      },
      &SolutionListRepr, &SolutionListStr,
      +[](const SolutionListView& list, const PrettyPrinter& p, bool cycle) {
        p.List(cycle, "SolutionList", "SolutionList([", "])", list.size(),
               [&](std::size_t k) { SolutionPretty(list[k], p, false); });
      },
      nb::rv_policy::reference_internal);
  // Elements are returned by reference into the list, hence reference_internal for both __next__
  // and __getitem__.
  DefineFlatList(
      classes.values_list, classes.values_list_iterator, [](const Values_& list) { return StartOf(list); },
      [](FlattenableListIterator<Values>& it) -> const Values& { return NextOf(it); },
      [](const Values_& list, int64_t key) -> const Values& { return list[NormalizeIndex(key, list.size())]; },
      &ValuesListRepr, &ValuesListStr, &ValuesListPretty, nb::rv_policy::reference_internal);
  // The elements are doubles, returned by value and converted to Python floats, so no element
  // refers back to the list and the automatic policy is enough.
  DefineFlatList(
      classes.fractions, classes.fractions_iterator, [](const Fractions& list) { return StartOf(list); },
      [](FlattenableListIterator<double>& it) { return NextOf(it); },
      [](const Fractions& list, int64_t key) { return list[NormalizeIndex(key, list.size())]; }, &FractionsRepr,
      &FractionsStr, &FractionsPretty, nb::rv_policy::automatic);
}

}  // namespace libzor

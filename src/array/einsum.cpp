/*
 * Checks an einsum expression over polynomial and numeric arrays and turns it into a ProductPlan
 * for EvaluateProduct. The subscripts are parsed into labels, the output labels are checked or
 * derived, and then each operand axis gets a one-byte code: a letter stands for itself, an
 * ellipsis dimension for its broadcast position. The codes index 128-entry tables for sizes and
 * are last mapped to dense label numbers in the plan. The checks run in a fixed order, which
 * decides the message a caller sees when several things are wrong.
 */
#include "array/einsum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "array/ops/contraction_plan.hpp"
#include "core/allocation_error.hpp"
#include "core/term_sink.hpp"

namespace libzor {

namespace {

constexpr const char* kDotMessage =
    "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')";
// Differs from kDotMessage only in the space before the parenthesis; it is used when the output
// repeats the ellipsis.
constexpr const char* kRepeatedEllipsisMessage =
    "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')";
constexpr const char* kRemappedMessage = "operands could not be broadcast together with remapped shapes";
constexpr const char* kOutputWithoutEllipsisMessage =
    "output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to broadcast "
    "the extra dimensions.";
constexpr const char* kOperandWithoutEllipsisMessage =
    "operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to broadcast "
    "the extra dimensions.";
// Plain ranges keep the test to ASCII in any locale, so a label can index the 128-entry tables.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The whole character starting at byte i (one UTF-8 sequence), so the message stays valid text.
[[noreturn]] void ThrowInvalidSubscript(const std::string& text, std::size_t i) {
  // A byte from 0xC0 up starts a longer sequence, whose following bytes have the form 10xxxxxx.
  // For C3 A9 the end moves to i + 2 and both bytes are quoted.
  std::size_t end = i + 1;
  if (static_cast<unsigned char>(text[i]) >= 0xC0) {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  throw std::invalid_argument(fmt::format(
      "invalid subscript '{}' in einstein sum subscripts string, subscripts must be letters", text.substr(i, end - i)));
}

// Reads text[begin, end): "..." is the ellipsis mark, letters are labels; commas split groups where allowed.
std::vector<std::vector<char>> ReadLabels(const std::string& text, std::size_t begin, std::size_t end, bool groups) {
  // Starting with one empty group means that empty text still describes one operand, and "ij,"
  // describes two, the second without labels.
  std::vector<std::vector<char>> result(1);
  // Counts the dots of an unfinished ellipsis, 0 to 2; the third one emits the mark. In "i..j" the
  // letter j arrives with the count at 2 and is refused.
  int dots = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (dots == 2) {
        result.back().push_back(kEinSumEllipsis);
        dots = 0;
      } else {
        ++dots;
      }
      continue;
    }
    if (dots != 0) throw std::invalid_argument(kDotMessage);
    if (groups && c == ',') {
      result.emplace_back();
    } else if (IsLetter(c)) {
      result.back().push_back(c);
    } else {
      ThrowInvalidSubscript(text, i);
    }
  }
  // Catches text that ends within an ellipsis, such as "ij..", which no later character would
  // reveal.
  if (dots != 0) throw std::invalid_argument(kDotMessage);
  return result;
}

bool HasEllipsis(const std::vector<char>& labels) {
  return std::find(labels.begin(), labels.end(), kEinSumEllipsis) != labels.end();
}

// Shape and element strides of an operand as given.
struct OperandShape {
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
};


// "(2,3)" as numpy prints a shape, "(4,)" for one dimension.
std::string ShapeText(const std::vector<uint64_t>& sizes) {
  return fmt::format("({}{})", fmt::join(sizes, ","), sizes.size() == 1 ? "," : "");
}

// numpy's text: each operand's shape (repeated labels merged), then its axes laid along the
// iteration axes (the output's, then the summed labels in code order), "newaxis" where it has
// none, leading ones left out.
std::string RemappedMessage(const std::vector<std::vector<char>>& axis_codes, const std::vector<OperandShape>& shapes,
                            const std::vector<char>& output) {
  // For "ij,jk->ik" with shapes (2,3) and (4,5) the axes are i, k, j. The first operand reads
  // "(2,3)->(2,newaxis,3)"; the second has no i, which is leading and so left out, and reads
  // "(4,5)->(5,4)".
  std::vector<char> axes = output;
  std::array<bool, 128> summed{};
  for (const auto& codes : axis_codes) {
    for (char code : codes) {
      const bool in_output = std::find(output.begin(), output.end(), code) != output.end();
      if (!in_output) summed[static_cast<unsigned char>(code)] = true;
    }
  }
  for (std::size_t code = 0; code < summed.size(); ++code) {
    if (summed[code]) axes.push_back(static_cast<char>(code));
  }
  std::string message = std::string(kRemappedMessage) + " [original->remapped]: ";
  for (std::size_t i = 0; i < axis_codes.size(); ++i) {
    std::vector<char> codes;
    std::vector<uint64_t> sizes;
    for (std::size_t k = 0; k < axis_codes[i].size(); ++k) {
      // Keeping just the first size of a repeated label loses nothing, because CheckCollapsedAxes
      // has already found the sizes equal.
      if (std::find(codes.begin(), codes.end(), axis_codes[i][k]) != codes.end()) continue;
      codes.push_back(axis_codes[i][k]);
      sizes.push_back(shapes[i].shape[k]);
    }
    std::vector<std::string> remapped;
    for (char code : axes) {
      const auto at = std::find(codes.begin(), codes.end(), code);
      if (at == codes.end()) {
        if (!remapped.empty()) remapped.push_back("newaxis");
      } else {
        remapped.push_back(std::to_string(sizes[static_cast<std::size_t>(at - codes.begin())]));
      }
    }
    // A tuple's comma only when the iteration has one axis and the operand lies along it.
    const char* comma = axes.size() == 1 && remapped.size() == 1 ? "," : "";
    message += fmt::format("{}->({}{}) ", ShapeText(sizes), fmt::join(remapped, ","), comma);
  }
  return message;
}

// A label repeated within one operand takes its diagonal: its axes must have one length. numpy
// says "single operand" for one operand while every axis read so far has an output label (its
// path that would return a view).
void CheckCollapsedAxes(const std::vector<std::vector<char>>& axis_codes, const std::vector<OperandShape>& shapes,
                        const std::vector<char>& output) {
  for (std::size_t i = 0; i < axis_codes.size(); ++i) {
    const auto& codes = axis_codes[i];
    const ArrayShape& shape = shapes[i].shape;
    bool single = axis_codes.size() == 1;
    for (std::size_t k = 0; k < codes.size(); ++k) {
      single = single && std::find(output.begin(), output.end(), codes[k]) != output.end();
      // Looks for the label among the earlier axes only; finding nothing there returns position k
      // itself, the first use. For "iij" and shape (2,3,4), axis 1 finds axis 0 and fails with 2
      // != 3. Length 1 does not stretch within one operand, so (1,3,4) fails too.
      const auto first = std::find(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(k), codes[k]);
      if (first == codes.begin() + static_cast<std::ptrdiff_t>(k)) continue;
      const uint64_t d = shape[static_cast<std::size_t>(first - codes.begin())];
      if (d == shape[k]) continue;
      throw std::invalid_argument(fmt::format("dimensions in {} for collapsing index '{}' don't match ({} != {})",
                                              single ? std::string("single operand") : fmt::format("operand {}", i),
                                              codes[k], d, shape[k]));
    }
  }
}

// The length of every code over all operands: equal lengths, or 1 that takes the other length (0
// included); anything else fails with numpy's text.
std::array<uint64_t, 128> BroadcastSizes(const std::vector<std::vector<char>>& axis_codes,
                                         const std::vector<OperandShape>& shapes, const std::vector<char>& output) {
  std::array<uint64_t, 128> sizes{};
  // Kept apart from the sizes because 0 is a valid length and cannot stand for "not seen yet".
  std::array<bool, 128> known{};
  for (std::size_t i = 0; i < axis_codes.size(); ++i) {
    for (std::size_t k = 0; k < axis_codes[i].size(); ++k) {
      const auto code = static_cast<unsigned char>(axis_codes[i][k]);
      const uint64_t d = shapes[i].shape[k];
      if (!known[code]) {
        known[code] = true;
        // Lengths 1, 5, 1 settle on 5, and 1, 0 on 0, but 5 followed by 0 fails.
        sizes[code] = d;
      } else if (sizes[code] == 1) {
        sizes[code] = d;
      } else if (d != 1 && d != sizes[code]) {
        throw std::invalid_argument(RemappedMessage(axis_codes, shapes, output));
      }
    }
  }
  return sizes;
}

// "71.1 PiB": three digits and a binary unit, as numpy says it.
std::string SizeText(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  std::size_t unit = 0;
  // The second condition stops at the last unit, however large the number is. 1536 bytes become
  // 1.5 and print as "1.50 KiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} bytes", bytes);
  return fmt::format("{:.{}f} {}", bytes, bytes < 10 ? 2 : bytes < 100 ? 1 : 0, kUnits[unit]);
}

// The result array, refused as numpy refuses it when its size cannot be held.
PolyArray AllocateOutput(const ArrayShape& shape) {
  uint64_t count = 1;
  uint64_t bytes = 0;
  // A zero extent is settled before multiplying, so a shape such as (2^40, 2^40, 0) counts as
  // empty instead of overflowing.
  for (uint64_t d : shape) count = d == 0 ? 0 : count;
  for (uint64_t d : shape) {
    // On overflow the builtin stores the wrapped product, so the count is set to the maximum,
    // where further extents keep it, and the check below refuses it.
    if (count != 0 && __builtin_mul_overflow(count, d, &count)) count = UINT64_MAX;
  }
  if (count > uint64_t{INT64_MAX} || __builtin_mul_overflow(count, sizeof(Poly), &bytes) ||
      bytes > uint64_t{INT64_MAX}) {
    throw std::invalid_argument(
        "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
  }
  const std::string refusal =
      fmt::format("Unable to allocate {} for an array with shape ({}{}) and data type Poly", SizeText(double(bytes)),
                  fmt::join(shape, ", "), shape.size() == 1 ? "," : "");
  // Past the machine's memory the allocation would only succeed on paper.
  const uint64_t memory = PhysicalMemoryBytes();
  // A memory size of 0 skips this test and leaves the decision to the allocation itself.
  if (memory != 0 && bytes > memory) throw AllocationError(refusal);
  try {
    return MakePolyArray(shape);
  } catch (const std::bad_alloc&) {
    throw AllocationError(refusal);
  }
}

}  // namespace

EinSumSubscripts ParseEinSumSubscripts(const std::string& subscripts) {
  EinSumSubscripts parsed;
  // The first arrow splits the text; a second one fails in ReadLabels, since '-' is no letter.
  // Without an arrow output_labels stays unset, which asks for derived labels, while "ij->" sets
  // it to an empty list, which asks for a full sum.
  const std::size_t arrow = subscripts.find("->");
  const std::size_t input_end = arrow == std::string::npos ? subscripts.size() : arrow;
  parsed.input_labels = ReadLabels(subscripts, 0, input_end, true);
  if (arrow != std::string::npos) {
    // Groups are off here, so a comma in the output is an invalid subscript and the result has
    // exactly one group to take.
    parsed.output_labels = std::move(ReadLabels(subscripts, arrow + 2, subscripts.size(), false).front());
  }
  return parsed;
}

PolyOrPolyArray EinSumPolyArray(const std::string& subscripts, const std::vector<EinSumOperand>& operands) {
  EinSumSubscripts parsed = ParseEinSumSubscripts(subscripts);
  std::vector<std::vector<char>>& groups = parsed.input_labels;
  for (const auto& group : groups) {
    if (std::count(group.begin(), group.end(), kEinSumEllipsis) > 1) throw std::invalid_argument(kDotMessage);
  }
  const bool any_ellipsis = std::any_of(groups.begin(), groups.end(), HasEllipsis);

  std::vector<char> output;
  if (parsed.output_labels) {
    output = *parsed.output_labels;
    for (char code : output) {
      // An ellipsis in the output needs none in the inputs; it then stands for zero dimensions and
      // vanishes when it is expanded below.
      if (code == kEinSumEllipsis) continue;
      const bool found = std::any_of(groups.begin(), groups.end(), [code](const std::vector<char>& g) {
        return std::find(g.begin(), g.end(), code) != g.end();
      });
      if (!found) {
        throw std::invalid_argument(fmt::format(
            "einstein sum subscripts string included output subscript '{}' which never appeared in an input", code));
      }
    }
    // Sorting a copy brings duplicates side by side and leaves the order of the output axes as
    // written.
    std::vector<char> sorted = output;
    std::sort(sorted.begin(), sorted.end());
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated != sorted.end()) {
      if (*repeated == kEinSumEllipsis) throw std::invalid_argument(kRepeatedEllipsisMessage);
      throw std::invalid_argument(
          fmt::format("einstein sum subscripts string includes output subscript '{}' multiple times", *repeated));
    }
    if (any_ellipsis && !HasEllipsis(output)) throw std::invalid_argument(kOutputWithoutEllipsisMessage);
  } else {
    // Without an arrow the output is the ellipsis followed by the labels used exactly once, in
    // code order with capitals first. "ij,jk" gives ik, "ba" gives ab and so transposes, and "ii"
    // gives no labels, a trace.
    std::array<int, 128> counts{};
    for (const auto& group : groups) {
      for (char code : group) ++counts[static_cast<unsigned char>(code)];
    }
    if (any_ellipsis) output.push_back(kEinSumEllipsis);
    for (int code = 'A'; code <= 'z'; ++code) {
      if (counts[code] == 1) output.push_back(static_cast<char>(code));
    }
  }

  if (operands.size() > groups.size()) {
    throw std::invalid_argument(
        "more operands provided to einstein sum function than specified in the subscripts string");
  }
  // Past this point operands and groups have the same length, and one index serves both.
  if (operands.size() < groups.size()) {
    throw std::invalid_argument(
        "fewer operands provided to einstein sum function than specified in the subscripts string");
  }

  // Shapes and strides of the operands in argument order.
  std::vector<OperandShape> shapes;
  shapes.reserve(operands.size());
  for (const EinSumOperand& operand : operands) {
    // Both operand types offer shape() and strides(), so one generic visitor covers them and the
    // rest of the checks need not tell them apart.
    std::visit(
        [&shapes](const auto* array) {
          shapes.push_back({ArrayShape(array->shape().begin(), array->shape().end()),
                            std::vector<std::ptrdiff_t>(array->strides().begin(), array->strides().end())});
        },
        operand);
  }

  // Dimension counts, operand by operand: where each ellipsis stands and for how many dimensions.
  std::vector<std::size_t> ellipsis_at(operands.size(), 0);
  std::vector<std::size_t> ellipsis_dims(operands.size(), 0);
  std::size_t b = 0;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const auto& group = groups[i];
    const std::size_t ndim = shapes[i].shape.size();
    const auto mark = std::find(group.begin(), group.end(), kEinSumEllipsis);
    // The mark itself is not an axis. For "i...j" and five dimensions there are 2 labels, the
    // ellipsis stands at position 1 and covers 3 dimensions; with two dimensions it covers none.
    const std::size_t labels = group.size() - (mark == group.end() ? 0 : 1);
    if (ndim < labels) {
      throw std::invalid_argument(
          fmt::format("einstein sum subscripts string contains too many subscripts for operand {}", i));
    }
    if (mark == group.end()) {
      if (ndim > labels) throw std::invalid_argument(kOperandWithoutEllipsisMessage);
      continue;
    }
    ellipsis_at[i] = static_cast<std::size_t>(mark - group.begin());
    ellipsis_dims[i] = ndim - labels;
    b = std::max(b, ellipsis_dims[i]);
  }
  // This bound keeps the ellipsis codes at 0 to 62, below 'A' (65), so they cannot collide with a
  // letter in the tables.
  if (b > 63) throw std::runtime_error("");

  // Every axis's code, an ellipsis dimension coded by its broadcast position (right-aligned).
  std::vector<std::vector<char>> axis_codes(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    for (char code : groups[i]) {
      if (code != kEinSumEllipsis) {
        axis_codes[i].push_back(code);
        continue;
      }
      for (std::size_t j = 0; j < ellipsis_dims[i]; ++j) {
        // With b = 3, an operand whose ellipsis covers 2 dimensions gets codes 1 and 2, so its
        // last dimensions line up with those of the others.
        axis_codes[i].push_back(static_cast<char>(b - ellipsis_dims[i] + j));
      }
    }
  }
  const auto output_mark = std::find(output.begin(), output.end(), kEinSumEllipsis);
  if (output_mark != output.end()) {
    std::vector<char> codes(b);
    for (std::size_t k = 0; k < b; ++k) codes[k] = static_cast<char>(k);
    // The erase returns the place after the removed mark, which is where the codes go in. The
    // output now uses the same codes as axis_codes, as both checks below expect.
    output.insert(output.erase(output_mark), codes.begin(), codes.end());
  }
  // Must come before BroadcastSizes, which would let a length of 1 stretch to match a repeated
  // label in the same operand.
  CheckCollapsedAxes(axis_codes, shapes, output);
  const std::array<uint64_t, 128> broadcast = BroadcastSizes(axis_codes, shapes, output);

  // The ellipsis mark replaced by broadcast codes (127 where an operand's size differs).
  for (std::size_t i = 0; i < operands.size(); ++i) {
    auto& group = groups[i];
    const auto mark = std::find(group.begin(), group.end(), kEinSumEllipsis);
    if (mark == group.end()) continue;
    const std::size_t p = ellipsis_at[i];
    const std::size_t e = ellipsis_dims[i];
    std::vector<char> codes;
    for (std::size_t j = 0; j < e; ++j) {
      const std::size_t k = b - e + j;
      // For "..." operands of shapes (1,3) and (2,3), the first gets the stretched code and then
      // 1, the second 0 and 1. Only ellipsis dimensions are marked this way; a letter over an axis
      // of length 1 keeps its letter, and the plan carries the operand's own shape beside it.
      codes.push_back(shapes[i].shape[p + j] == broadcast[k] ? static_cast<char>(k) : kEinSumStretched);
    }
    // After this the group has one code for each axis of the operand, so its labels in the plan
    // run parallel to shape and strides.
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(p));
    group.insert(group.begin() + static_cast<std::ptrdiff_t>(p), codes.begin(), codes.end());
  }

  // The plan: the labels in order of first appearance, each with its broadcast size.
  ProductPlan plan;
  plan.order = SumOrder::kTermByTerm;
  // Maps a code to its index in plan.sizes. "ij,jk" numbers i, j, k as 0, 1, 2. The stretched code
  // is skipped, so its entry remains kNoLabel and reaches the plan as an axis without a label.
  std::array<int, 128> label_of;
  label_of.fill(kNoLabel);
  for (const auto& group : groups) {
    for (char code : group) {
      int& label = label_of[static_cast<unsigned char>(code)];
      if (code == kEinSumStretched || label != kNoLabel) continue;
      label = static_cast<int>(plan.sizes.size());
      plan.sizes.push_back(broadcast[static_cast<unsigned char>(code)]);
    }
  }
  // numpy counts the index tuples in a signed 64-bit integer.
  if (TupleCount(plan.sizes) > uint64_t{INT64_MAX}) throw std::invalid_argument("iterator is too large");
  for (std::size_t i = 0; i < operands.size(); ++i) {
    ProductOperand& operand = plan.operands.emplace_back();
    // Tells the evaluator which alternative operands[i] holds, so the plan and the operand list
    // must stay in the same order.
    operand.poly = std::holds_alternative<const PolyArray*>(operands[i]);
    operand.shape = shapes[i].shape;
    operand.strides = shapes[i].strides;
    for (char code : groups[i]) operand.labels.push_back(label_of[static_cast<unsigned char>(code)]);
  }
  // Each code here has a label: letters were found in the inputs, and a broadcast size comes from
  // some operand, whose group therefore kept that ellipsis code.
  for (char code : output) plan.output.push_back(label_of[static_cast<unsigned char>(code)]);
  // With no output axes the result is a single element, as for "i,i->".
  plan.single = output.empty();
  try {
    // AllocateOutput goes in as a callback, so its refusals are thrown from within this call.
    return EvaluateProduct(plan, operands, AllocateOutput);
  } catch (const AllocationError&) {
    // Lets such a refusal through with its own text, which names the size and shape; the handler
    // below gives other failed allocations a general message.
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationError("not enough memory for the terms of the einsum result");
  }
}

}  // namespace libzor


/*
 * Decides whether a pad node can be merged into the padding of the conv that reads it, and
 * performs the merge. The check runs from the conv's op, input and list lengths to the pad's
 * amounts and then its fill, refusing at the first mismatch. The merge is a separate step that
 * rewrites the conv in the graph and repeats none of these checks, so it has to come after them.
 */
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"

#include <vector>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::pad_folding {

namespace {

// The type may be held as a dtype or as its name. An absent type or an unknown name counts as not
// integer, and the pad's zero point is then ignored.
bool is_integer_type(const Record& node) {
  const Value* v = node.get("datatype");
  if (v == nullptr) return false;
  DType t;
  if (v->is_dtype()) {
    t = v->as_dtype();
  } else if (!v->is_text() || !DType::try_from_name(v->as_text(), t)) {
    return false;
  }
  return t.is_integer();
}

// The entries of a zero point: an array, a list or a single number.
std::vector<double> zero_points(const Value& v) {
  if (v.is_array()) return v.as_array().to_doubles();
  if (v.is_number() || v.is_bool()) return {v.to_double()};
  if (v.is_int_list() || v.is_double_list()) return v.to_double_list();
  return {};
}

bool four_entries(const Value* v) {
  return v != nullptr && (v->is_int_list() || v->is_list()) && v->to_int_list().size() == 4;
}

}  // namespace

// A negative zero compares equal to 0.0, so it also becomes the integer 0.
Value float_fill(double value) { return value == 0.0 ? Value(0) : Value(value); }

bool fills_with_zero(const Record& pad) {
  double value = 0.0;
  if (const Value* v = pad.get("value"); v != nullptr && !v->is_none()) {
    if (!v->is_number() && !v->is_bool()) return false;
    value = v->to_double();
  }
  const Value* zero_point = pad.get("zero_point");
  // The fill is compared in stored units: with zero point 128 a fill of 128 passes, while an
  // absent value, read as 0, does not.
  if (zero_point != nullptr && is_integer_type(pad)) {
    const std::vector<double> zeros = zero_points(*zero_point);
    // With no entry to compare, the loop below would accept any fill.
    if (zeros.empty()) return false;
    for (double z : zeros) {
      if (z != value) return false;
    }
    return true;
  }
  return value == 0.0;
}

bool pads_like_a_conv(const Record& pad, std::size_t height_axis) {
  // The limit of 2 keeps the width axis, one further on, inside the four entries.
  if (height_axis > 2 || !four_entries(pad.get("head")) || !four_entries(pad.get("tail"))) {
    return false;
  }
  const IntList head = pad.at("head").to_int_list();
  const IntList tail = pad.at("tail").to_int_list();
  for (std::size_t i = 0; i < 4; ++i) {
    if (head[i] < 0 || tail[i] < 0) return false;
    const bool spatial = i == height_axis || i == height_axis + 1;
    if (!spatial && (head[i] != 0 || tail[i] != 0)) return false;
  }
  return fills_with_zero(pad);
}

bool folds_into_conv(const std::string& pad_name, const Record& pad, const Record& conv) {
  const Value* op = conv.get("op");
  if (op == nullptr || !op->is_text() || op->as_text() != "conv") return false;
  const Value* input = conv.get("input");
  if (input == nullptr || !input->is_text() || input->as_text() != pad_name) return false;
  if (!four_entries(conv.get("head")) || !four_entries(conv.get("tail"))) return false;
  return pads_like_a_conv(pad, 1);
}

void fold_into_conv(Graph& graph, const std::string& pad_name, const std::string& conv_name,
                    std::size_t pad_height_axis, std::size_t conv_height_axis) {
  const Record& pad = graph.node(pad_name);
  Record& conv = graph.node(conv_name);
  const IntList pad_head = pad.at("head").to_int_list();
  const IntList pad_tail = pad.at("tail").to_int_list();
  const std::string padded = pad.at("input").as_text();
  IntList head = conv.at("head").to_int_list();
  IntList tail = conv.at("tail").to_int_list();
  // The two start axes let the layouts differ: an NCHW pad head [0, 0, 1, 2] read from axis 2 adds
  // 1 and 2 to entries 1 and 2 of an NHWC conv head, so [0, 1, 1, 0] becomes [0, 2, 3, 0].
  for (std::size_t i = 0; i < 2; ++i) {
    head.at(conv_height_axis + i) = checked_add(head.at(conv_height_axis + i),
                                                pad_head.at(pad_height_axis + i), "The folded padding");
    tail.at(conv_height_axis + i) = checked_add(tail.at(conv_height_axis + i),
                                                pad_tail.at(pad_height_axis + i), "The folded padding");
  }
  // Both lists are summed in copies first, so an exception during the additions leaves the conv's
  // record as it was.
  conv.set("head", std::move(head));
  conv.set("tail", std::move(tail));
  conv.set("input", padded);
  graph.add_edge(padded, conv_name);
}

}  // namespace kestrova_qnf::pad_folding

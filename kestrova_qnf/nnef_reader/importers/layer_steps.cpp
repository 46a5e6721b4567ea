/*
 * Helpers that read the window attributes of an NNEF operation, check them against shapes, compute
 * one window axis at a time and supply the node name of an operand. The attribute lists and
 * padding pairs read by get_sliding_window_attribs have the form that sliding_window_error_check
 * compares with a shape and window_extent consumes axis by axis. An empty list is legal
 * throughout: it means ones for stride and dilation, and automatic padding. The two shape checks
 * report through raise_shape_propagation_error with the reader's graph, while the other failures
 * are thrown directly as ValueError or TypeError.
 */
#include "kestrova_qnf/nnef_reader/importers/layer_steps.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/nnef_reader/importers/steps.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

// A tensor name is no number, so a bias given by name does not count as zero, whatever its data
// holds.
bool is_zero_literal(const Value& v) { return v.is_number() && v.to_double() == 0.0; }

// A list attribute, or `length` ones when it is absent or empty.
IntList list_or_ones(const nnef::Operation& operation, const char* name, std::int64_t length) {
  if (const Value* v = operation.attribs.get(name)) {
    IntList list = v->to_int_list();
    // An empty list falls through to the ones below, so callers see no difference between an empty
    // and an absent attribute.
    if (!list.empty()) return list;
  }
  // The clamp keeps a negative length from turning into a huge size_t: a length of -1 gives an
  // empty list.
  return IntList(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), 1);
}

// An empty list passes for any rank, which lets automatic padding through. When `expected` is
// negative, for a filtered shape of rank 1, only an empty list fits.
bool length_fits(std::size_t size, std::int64_t expected) {
  return size == 0 || static_cast<std::int64_t>(size) == expected;
}

}  // namespace

bool WindowAttribs::has_bias() const { return !is_zero_literal(bias); }

PadPairs padding_pairs(const Value& padding, const std::string& node_name) {
  PadPairs pairs;
  // An empty integer list is settled before the generic list test and yields no pairs, which
  // stands for automatic padding.
  if (padding.is_int_list() && padding.as_int_list().empty()) return pairs;
  if (!padding.is_list()) {
    throw ValueError(fmt::format("The padding of '{}' is {}, not a list of (head, tail) pairs",
                                 node_name, padding.repr()));
  }
  for (const Value& item : padding.as_list()) {
    // An item that is no list becomes an empty one, so the size test below refuses a bare 1 and a
    // [1, 2, 3] with the same error.
    const IntList pair = item.is_int_list() || item.is_list() ? item.to_int_list() : IntList{};
    if (pair.size() != 2) {
      throw ValueError(fmt::format("The padding of '{}' holds {}, not a (head, tail) pair",
                                   node_name, item.repr()));
    }
    pairs.emplace_back(pair[0], pair[1]);
  }
  return pairs;
}

std::string padding_text(const PadPairs& padding) {
  std::string text;
  // The text is empty only before the first pair, so the separator goes between pairs and not in
  // front.
  for (const auto& [head, tail] : padding) text += fmt::format("{}({}, {})", text.empty() ? "" : ", ", head, tail);
  return "[" + text + "]";
}

WindowAttribs get_sliding_window_attribs(const nnef::Operation& operation, std::int64_t length) {
  WindowAttribs w;
  // A literal zero is skipped, so w.bias keeps its default 0.0 and has_bias gives the same answer
  // as for an operation without a bias.
  if (const Value* bias = operation.inputs.get("bias"); bias && !is_zero_literal(*bias)) w.bias = *bias;
  if (const Value* border = operation.attribs.get("border")) w.border = border->as_text();
  w.dilation = list_or_ones(operation, "dilation", length);
  if (const Value* groups = operation.attribs.get("groups")) w.groups = groups->to_int();
  if (const Value* normalize = operation.attribs.get("normalize")) w.normalize = normalize->truthy();
  if (const Value* padding = operation.attribs.get("padding")) {
    w.padding = padding_pairs(*padding, NNEFImporter::output_name(operation));
  }
  w.stride = list_or_ones(operation, "stride", length);
  return w;
}

void sliding_window_error_check(NNEFImporter& reader, const IntList& output_shape,
                                const PadPairs& padding, const IntList& stride,
                                const IntList& dilation, const std::string& node_name,
                                const std::string& input_name,
                                const std::optional<IntList>& conv_filter) {
  auto fail = [&](const std::string& cause) {
    raise_shape_propagation_error(reader.nxgraph, node_name, {input_name}, cause);
  };
  auto expected = static_cast<std::int64_t>(output_shape.size());
  // An empty filter shape counts as no filter. For an input of rank 4 the lists then need 4
  // entries, where a real filter makes it 2.
  const bool filtered = conv_filter && !conv_filter->empty();
  if (filtered) {
    expected -= 2;
    if (conv_filter->size() != output_shape.size()) {
      fail(fmt::format("Conv filter rank does not match input rank: a filter of shape {} for an input of shape {}",
                       list_text(*conv_filter), list_text(output_shape)));
    }
    for (const std::int64_t d : *conv_filter) {
      if (d <= 0) {
        fail(fmt::format("Dimensions of filter must be strictly positive: the filter has the shape {}",
                         list_text(*conv_filter)));
      }
    }
  }
  // The lists name one entry per window dimension: the input's, less batch and channels
  // for a conv.
  const auto check_length = [&](std::size_t size, const char* what, const std::string& given) {
    if (length_fits(size, expected)) return;
    fail(fmt::format("Length of {} does not equal rank of input and is not zero: {} {} is a list of {}, where an "
                     "input of shape {} takes {}{}",
                     what, what, given, size, list_text(output_shape), expected,
                     filtered ? " (one per dimension after batch and channels)" : ""));
  };
  check_length(padding.size(), "padding", padding_text(padding));
  check_length(stride.size(), "stride", list_text(stride));
  check_length(dilation.size(), "dilation", list_text(dilation));
}

void sample_error_check(NNEFImporter& reader, const IntList& output_shape,
                        const IntList& input_shape, const std::string& node_name,
                        const std::string& input_name) {
  auto fail = [&](const char* rule) {
    raise_shape_propagation_error(reader.nxgraph, node_name, {input_name},
                                  fmt::format("{}: an output of shape {} for an input of shape {}", rule,
                                              list_text(output_shape), list_text(input_shape)));
  };
  // This has to come first: the loop below is bounded by the output's rank but indexes the input's
  // shape too.
  if (output_shape.size() != input_shape.size()) fail("rank of output does not match rank of input");
  // Shapes of fewer than two entries have no batch or channel axis to compare.
  for (std::size_t i = 0; i < 2 && i < output_shape.size(); ++i) {
    if (output_shape[i] != input_shape[i]) {
      fail("batch and/or channel dimensions of input and output do not match");
    }
  }
}

AxisWindow window_extent(std::int64_t in, std::int64_t size, std::int64_t stride,
                         std::int64_t dilation,
                         const std::optional<std::pair<std::int64_t, std::int64_t>>& padding,
                         const std::string& op, const std::string& node_name) {
  // These limits must hold before the window arithmetic, which divides by the stride.
  if (size < 1 || stride < 1 || dilation < 1) {
    throw ValueError(fmt::format("{} '{}': a window of size {}, stride {} and dilation {} is not "
                                 "valid: each must be at least 1",
                                 op, node_name, size, stride, dilation));
  }
  const std::string what = fmt::format("The window of {} '{}'", op, node_name);
  AxisWindow axis;
  // With automatic padding this stays the plain input extent, which the last error then reports.
  std::int64_t padded = in;
  if (padding) {
    // Pads come from the graph file and could overflow a plain sum, hence the checked additions.
    padded = checked_add(in, checked_add(padding->first, padding->second, what), what);
    const std::int64_t extent = dilated_window(size, dilation, what);
    // Below the window extent the output would have no element (or a negative count).
    if (padded >= extent) {
      // The extent passed in already includes the padding, so only the count is taken from the
      // result and the given pair is recorded as it is. For an input of 8, padding (1, 1), size 3
      // and stride 2, padded is 10 and the output floor((10 - 3) / 2) + 1 = 4.
      axis.out = window_axis(padded, size, stride, dilation, false, "NNEF").out;
      axis.head = padding->first;
      axis.tail = padding->second;
    }
  } else {
    // For an input of 8, size 3 and stride 3 the output is ceil(8 / 3) = 3. Three windows cover 9,
    // so one unit of padding is needed and goes to the tail.
    const WindowAxis w = window_axis(in, size, stride, dilation, true, "NNEF");
    axis = {w.out, w.head, w.tail};
  }
  // An explicitly padded input smaller than the window skips the block above, leaves axis.out at 0
  // and is refused here.
  if (axis.out < 1) {
    throw ValueError(fmt::format("{} '{}': a window of size {} (dilation {}) leaves no output on an "
                                 "input extent of {} with padding included",
                                 op, node_name, size, dilation, padded));
  }
  return axis;
}

void unsupported_rank(const std::string& op, const std::string& node_name, std::size_t rank,
                      const char* wanted) {
  throw ValueError(fmt::format("{} '{}': an input of {} dimensions is not supported; {} is needed",
                               op, node_name, rank, wanted));
}

std::string operand_or_constant(NNEFImporter& reader, const Value& operand,
                                const std::string& consumer, const std::string& role,
                                const IntList& shape) {
  // A tensor reference passes through without adding a node, and `shape` plays no part.
  if (operand.is_text()) return operand.as_text();
  if (!operand.is_number()) {
    throw TypeError(fmt::format("The {} of '{}' is {}: a tensor or a number is needed", role,
                                consumer, operand.repr()));
  }
  // The consumer must record the returned name rather than build it again, because "conv1_bias"
  // may already be taken and the constant then gets another one.
  return add_constant_node(reader, consumer + "_" + role,
                           NdArray::full(dtypes::float32, shape, operand.to_double()));
}

std::size_t readers_of(const NNEFImporter& reader, const std::string& tensor) {
  // Tells whether one operand mentions the tensor, either directly or inside a list. Being a yes
  // or no, it counts a list that repeats the tensor once.
  auto names = [&](const Value& v) {
    if (v.is_text()) return v.as_text() == tensor;
    if (v.is_text_list()) {
      const TextList& list = v.as_text_list();
      return std::find(list.begin(), list.end(), tensor) != list.end();
    }
    if (v.is_list()) {
      const ValueList& list = v.as_list();
      return std::any_of(list.begin(), list.end(),
                         [&](const Value& item) { return item.is_text() && item.as_text() == tensor; });
    }
    return false;
  };
  std::size_t count = 0;
  for (const nnef::Operation& op : reader.graph.operations) {
    // Counts parameters, not operations: an add with x on both sides gives 2 for x, and declaring
    // x as an output makes it 3.
    for (const auto& [param, value] : op.inputs) count += names(value) ? 1 : 0;
  }
  const TextList& outputs = reader.graph.outputs;
  return count + static_cast<std::size_t>(std::count(outputs.begin(), outputs.end(), tensor));
}


}  // namespace kestrova_qnf::nnef_reader

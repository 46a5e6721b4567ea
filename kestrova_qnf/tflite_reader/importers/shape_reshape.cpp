// RESHAPE, SQUEEZE and EXPAND_DIMS become "reshape" nodes; TRANSPOSE a "transpose" node.
// A constant data input is reshaped (sharing its storage) or transposed at once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

namespace {

// A "reshape" node named after the output tensor, from the data input, with its constant
// reshaped when it has one. `with_format` gives the node format "none".
void add_reshape_node(TFLiteImporter& reader, const ts::Operator& op, const OutputTensor& out,
                      const DataInput& in, const IntList& shape, bool with_format) {
  const std::optional<Folded> fold =
      fold_moved(reader, op, out, in, [&](const NdArray& value) { return reshape(value, shape); });
  Record keys{{"op", "reshape"},
              {"input", in.name},
              {"datatype", TFLiteImporter::datatype_of(*out.tensor)}};
  if (with_format) keys.set("format", "none");
  keys.set("output_shape", shape);
  add_folded_node(reader, out, keys, {in.name}, fold);
}

// The requested shape with its 0 entries copying the input's entry at the same position and
// its one -1 entry taking what is left of the input's element count. The element count
// must be kept wherever the input shape is fully known. `who` names the operator in the
// refusals.
IntList resolve_reshape(const IntList& in_shape, const IntList& requested, const std::string& who) {
  const auto improper = [&](const std::string& why) {
    throw ValueError(who + ": Improper Reshape of the input " + shape_text(in_shape) + " to " +
                     shape_text(requested) + ": " + why);
  };
  // Entries whose product passes 64 bits describe no tensor.
  const auto times = [&](std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) improper("the product of its entries passes 64 bits");
    return r;
  };
  IntList shape(requested.size());
  std::size_t open = requested.size();
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const std::int64_t d = requested[i];
    if (d == 0) {
      if (i >= in_shape.size()) improper("entry " + std::to_string(i) + " is 0, which copies an entry the input lacks");
      shape[i] = in_shape[i];
    } else if (d == -1 && open == requested.size()) {
      open = i;
      shape[i] = -1;
    } else if (d < 0) {
      improper("more than one entry is open (-1), or an entry is negative");
    } else {
      shape[i] = d;
    }
  }
  // Unknown (negative) input dimensions stay out of the count.
  std::int64_t in_vol = 1;
  bool in_known = true;
  for (const std::int64_t d : in_shape) {
    if (d < 0) {
      in_known = false;
    } else {
      in_vol = times(in_vol, d);
    }
  }
  std::int64_t out_vol = 1;
  for (const std::int64_t d : shape) {
    if (d > 0) out_vol = times(out_vol, d);
  }
  if (out_vol == 0 || in_vol % out_vol != 0) improper("the element counts do not agree");
  if (open < shape.size()) shape[open] = in_vol / out_vol;
  if (in_known) {
    std::int64_t count = 1;
    for (const std::int64_t d : shape) count = times(count, d);
    if (count != in_vol) improper("the element counts do not agree");
  }
  return shape;
}

}  // namespace

void import_RESHAPE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  // The shape operand; an operator without one (its shape only in the options) is read
  // like one whose shape operand is not constant. An empty shape operand (shape [0]) asks
  // for a result of rank 0.
  std::optional<std::string> shape_name;
  const bool has_shape_operand = reader.input_count(op) > 1 && reader.input_index(op, 1) != -1;
  const bool empty_shape = has_shape_operand && reader.empty_input(op, 1);
  if (has_shape_operand && !empty_shape) shape_name = reader.input_name(op, 1);
  const std::string who = reader.describe(op);
  if (empty_shape || (shape_name && TFLiteImporter::is_constant(reader.nxgraph.node(*shape_name)))) {
    add_reshape_node(reader, op, out, in, resolve_reshape(in.shape, list_operand(reader, op, 1), who), true);
    return;
  }
  // The shape is computed by the model (or given only in the options): the recorded shape
  // is taken where it keeps the input's element count; an open entry is computed from it.
  const IntList recorded = reader.recorded_output_shape(op, out, true);
  const bool in_known =
      std::none_of(in.shape.begin(), in.shape.end(), [](std::int64_t d) { return d < 0; });
  if (!in_known && std::find(recorded.begin(), recorded.end(), -1) != recorded.end()) {
    throw ValueError(who + ": the output shape cannot be computed: its shape operand is "
                     "computed by the model, the shape the model records, " + shape_text(recorded) +
                     ", leaves entries open (-1), and the input " + shape_text(in.shape) +
                     " is not fully known");
  }
  const IntList shape = resolve_reshape(in.shape, recorded, who);
  reader.warn_calc(op, shape,
                   std::string(shape_name ? "its shape operand '" + *shape_name +
                                                "' is computed by the model"
                                          : "it has no shape operand") +
                       (in_known ? "; the element count agrees with the input " + shape_text(in.shape)
                                 : "; the input " + shape_text(in.shape) +
                                       " is not fully known, so not even the element count "
                                       "could be checked"));
  add_reshape_node(reader, op, out, in, shape, true);
}

void import_SQUEEZE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  const auto* dims = reader.options<ts::SqueezeOptions>(op).squeeze_dims();
  // No listed dimension squeezes every dimension of size 1; a negative entry counts from
  // the end. A listed dimension must lie inside the shape and have extent 1.
  std::vector<bool> drop(in.shape.size(), false);
  if (dims == nullptr || dims->size() == 0) {
    for (std::size_t i = 0; i < in.shape.size(); ++i) drop[i] = in.shape[i] == 1;
  } else {
    for (const std::int32_t d : *dims) {
      const std::int64_t i = operator_axis(reader, op, "squeeze dimension", d, in.shape);
      if (in.shape[static_cast<std::size_t>(i)] > 1 || in.shape[static_cast<std::size_t>(i)] == 0) {
        throw ValueError(reader.describe(op) + ": squeeze dimension " + std::to_string(d) +
                         " of the input " + shape_text(in.shape) + " has extent " +
                         std::to_string(in.shape[static_cast<std::size_t>(i)]) + ", not 1");
      }
      drop[static_cast<std::size_t>(i)] = true;
    }
  }
  IntList shape;
  for (std::size_t i = 0; i < in.shape.size(); ++i) {
    if (!drop[i]) shape.push_back(in.shape[i]);
  }
  add_reshape_node(reader, op, out, in, shape, false);
}

void import_EXPAND_DIMS(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  const std::string axis_name = constant_operand(
      reader, op, 1, TFLiteImporter::fill("Cannot determine dimension to expand: %s", out.name));
  // The new dimension's position in the result: [-(rank + 1), rank], negative counting from
  // the end of the result.
  const std::int64_t axis = operator_axis(reader, op, "axis", first_int(reader, axis_name), in.shape, "the input", 1);
  IntList shape = in.shape;
  shape.insert(shape.begin() + axis, 1);
  add_reshape_node(reader, op, out, in, shape, true);
}

void import_TRANSPOSE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  // An empty permutation (shape [0]) is the one of a scalar.
  if (!reader.empty_input(op, 1)) {
    constant_operand(reader, op, 1,
                     TFLiteImporter::fill("Unable to retrieve perm values from node %s.", reader.input_name(op, 1)));
  }
  const IntList perms = list_operand(reader, op, 1);
  // Each entry names an input axis (a negative one counting from the end), and each axis is
  // named once: any other list describes no transpose (a runtime refuses it), so a file
  // holding it would compute nothing the model means.
  IntList shape;
  std::vector<bool> named(in.shape.size(), false);
  bool each_once = perms.size() == in.shape.size();
  for (const std::int64_t p : perms) {
    const auto axis = static_cast<std::size_t>(operator_axis(reader, op, "permutation entry", p, in.shape));
    shape.push_back(in.shape[axis]);
    if (named[axis]) each_once = false;
    named[axis] = true;
  }
  if (!each_once) {
    throw ValueError(fmt::format("{}: its permutation [{}] does not name each of the {} axes of its input {} once",
                                 reader.describe(op), fmt::join(perms, ", "), in.shape.size(), shape_text(in.shape)));
  }
  const std::optional<Folded> fold =
      fold_moved(reader, op, out, in, [&](const NdArray& value) { return transpose(value, perms); });
  add_folded_node(reader, out,
                  Record{{"op", "transpose"},
                         {"input", in.name},
                         {"axes", perms},
                         {"datatype", TFLiteImporter::datatype_of(*out.tensor)},
                         {"output_shape", shape}},
                  {in.name}, fold);
}

}  // namespace kestrova_qnf::tflite_reader

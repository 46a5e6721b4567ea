// CONCATENATION and PACK become "concat" nodes (PACK with a "reshape" per distinct input in
// front, scalars and [1] tensors included). All-constant inputs are joined at once.
#include <algorithm>
#include <set>

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

namespace {

// Every operand of a joining operator, in operator order (repeats kept), read before any
// node is added.
struct JoinInputs {
  std::vector<std::string> names;
  std::vector<const Record*> nodes;
  std::vector<IntList> shapes;
};

JoinInputs join_inputs(TFLiteImporter& reader, const ts::Operator& op) {
  JoinInputs in;
  for (std::size_t k = 0; k < reader.input_count(op); ++k) {
    in.names.push_back(reader.input_name(op, k));
    const Record& node = reader.nxgraph.node(in.names.back());
    in.nodes.push_back(&node);
    in.shapes.push_back(output_shape_of(node));
  }
  if (in.names.empty()) {
    throw IndexError("The " + reader.builtin_name(op) + " operator has no inputs");
  }
  return in;
}

// The first operand's shape with its entry at `axis` (negative counts from the end) summed
// over all operands.
IntList summed_shape(const JoinInputs& in, std::int64_t axis) {
  IntList shape = in.shapes.front();
  for (std::size_t i = 1; i < in.shapes.size(); ++i) {
    std::int64_t& entry = checked_at(shape, axis, "output shape");
    entry = add(entry, checked_at(in.shapes[i], axis, "input shape"));
  }
  return shape;
}

Record concat_keys(const std::vector<std::string>& values, std::int64_t axis,
                   const std::string& activation, const OutputTensor& out, const IntList& shape) {
  return Record{{"op", "concat"},
                {"values", TextList(values)},
                {"axis", axis},
                {"activation", activation},
                {"datatype", TFLiteImporter::datatype_of(*out.tensor)},
                {"output_shape", shape}};
}

}  // namespace

void import_CONCATENATION(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const JoinInputs in = join_inputs(reader, op);
  const auto& options = reader.options<ts::ConcatenationOptions>(op);
  const std::string activation =
      reader.fused_activation(op, static_cast<std::int64_t>(options.fused_activation_function()));
  const std::int64_t axis = operator_axis(reader, op, "axis", options.axis(), in.shapes.front(), "input 0");
  // Inputs of one rank, whose extents agree off the axis (an unknown one agrees with any).
  const IntList& first = in.shapes.front();
  for (std::size_t k = 1; k < in.shapes.size(); ++k) {
    const IntList& shape = in.shapes[k];
    bool agree = shape.size() == first.size();
    for (std::size_t d = 0; agree && d < shape.size(); ++d) {
      agree = static_cast<std::int64_t>(d) == axis || shape[d] < 0 || first[d] < 0 || shape[d] == first[d];
    }
    if (!agree) {
      throw ValueError(reader.describe(op) + ": input " + std::to_string(k) + " '" + escape_log_text(in.names[k]) +
                       "' has the shape " + shape_text(shape) + ", input 0 '" + escape_log_text(in.names[0]) +
                       "' the shape " + shape_text(first) + "; CONCATENATION joins inputs of one rank whose extents "
                       "agree off its axis " + std::to_string(axis));
    }
  }
  const IntList shape = summed_shape(in, axis);
  // Inputs on other grids than the result's are requantised onto it, as the operator defines.
  const std::optional<Folded> fold =
      folded_value(reader, op, out, in.nodes, {.quantised = Quantised::requantised, .activation = activation},
                   [&](const Values& v) { return concatenate(v, axis); });
  add_folded_node(reader, out, concat_keys(in.names, axis, activation, out, shape), in.names,
                  fold);
}

namespace {

// Whether input k of an operator is a scalar in the model file (a tensor without
// dimensions). The reader holds a scalar constant as an array of shape [1].
bool scalar_in_file(const TFLiteImporter& reader, const ts::Operator& op, std::size_t k) {
  const auto* shape = reader.tensor(reader.input_index(op, k)).shape();
  return shape == nullptr || shape->size() == 0;
}

}  // namespace

void import_PACK(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  JoinInputs in = join_inputs(reader, op);
  const std::int64_t axis = reader.options<ts::PackOptions>(op).axis();

  // Scalars (the results of a STRIDED_SLICE that shrinks every axis, the constants beside
  // them) are packed into a one-dimensional tensor: every one of them counts as shape [],
  // also a constant that the reader holds as [1].
  std::size_t scalars = 0;
  for (std::size_t k = 0; k < in.names.size(); ++k) {
    const bool scalar = in.shapes[k].empty() ||
                        (in.shapes[k] == IntList{1} && scalar_in_file(reader, op, k));
    if (!scalar) continue;
    ++scalars;
    in.shapes[k] = {};
  }
  if (scalars != 0 && scalars != in.names.size()) {
    throw ValueError("PACK '" + out.name +
                     "' joins scalars and tensors with dimensions; its inputs must all have "
                     "one shape");
  }
  const IntList& first = in.shapes.front();
  // Every input has one shape: an input of shape [1] is a tensor like any other (stacked
  // to [N, 1] along axis 0), not a single value.
  for (std::size_t k = 1; k < in.shapes.size(); ++k) {
    if (in.shapes[k] != first) {
      throw ValueError(reader.describe(op) + ": input " + std::to_string(k) + " '" +
                       in.names[k] + "' has the shape " + shape_text(in.shapes[k]) +
                       ", input 0 '" + in.names[0] + "' the shape " + shape_text(first) +
                       "; PACK stacks inputs of one shape");
    }
  }

  // Stacking: every input gains a dimension of length 1 at the axis and the results are
  // joined along it. A negative axis counts from the end of the stacked shape.
  const std::int64_t at = operator_axis(reader, op, "axis", axis, first, "the inputs", 1);
  IntList shape = first;
  shape.insert(shape.begin() + at, static_cast<std::int64_t>(in.names.size()));
  IntList reshape_shape = first;
  reshape_shape.insert(reshape_shape.begin() + at, 1);

  struct Planned {
    std::string input;
    std::string name;
    Record keys;
  };
  std::vector<Planned> planned;
  std::set<std::string> taken;
  std::vector<std::string> values;
  for (const std::string& input : in.names) {
    auto it = std::find_if(planned.begin(), planned.end(),
                           [&](const Planned& p) { return p.input == input; });
    if (it == planned.end()) {
      const Record& node = reader.nxgraph.node(input);
      Record keys{{"op", "reshape"},
                  {"input", input},
                  {"datatype", node.at("datatype")},
                  {"output_shape", reshape_shape}};
      model_graph::copy_quant_keys(node, keys, {.own_arrays = true});
      // Named after the PACK, the reader of the input: two PACKs of one input each make their
      // own, and the names follow from the graph whichever of them comes first.
      std::string name = reader.unique_name(out.name + "_ks_pack_reshape",
                                            [&](const std::string& n) { return taken.count(n) > 0; });
      taken.insert(name);
      planned.push_back({input, std::move(name), std::move(keys)});
      it = std::prev(planned.end());
    }
    values.push_back(it->name);
  }
  const std::optional<Folded> fold =
      folded_value(reader, op, out, in.nodes, {.quantised = Quantised::moved}, [&](const Values& v) {
        Values stacked;
        for (std::size_t k = 0; k < v.size(); ++k) {
          stacked.push_back(reshape(v[k], Shape(in.shapes[k].begin(), in.shapes[k].end())));
        }
        return stack(stacked, at);
      });
  const Record keys = concat_keys(values, at, "linear", out, shape);

  for (const Planned& p : planned) {
    model_graph::add_node_with_operands(reader.nxgraph, p.name, p.keys, {p.input});
  }
  add_folded_node(reader, out, keys, values, fold);
}

}  // namespace kestrova_qnf::tflite_reader

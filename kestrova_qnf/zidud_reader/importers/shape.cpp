// Importers of the tensor-shape operators: the family's table and the steps they share.
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::zidud_reader {

// Maps operator names to their importers and holds the steps those importers share: reading
// integers from constants, checking and charging for computed outputs, and adding reshape and
// slice nodes. The checks and the charge leave the graph alone, so an importer can run them first
// and fail with nothing added. The adding steps record the shapes they are given, so those must be
// settled beforehand.
ImporterTable shape_importers() {
  return {{"Concat", &import_Concat},   {"Dropout", &import_Dropout},
          {"ExpandDims", &import_ExpandDims}, {"Fill", &import_Fill},
          {"Flatten", &import_Flatten}, {"Pack", &import_Pack},
          {"Pad", &import_Pad},         {"Reshape", &import_Reshape},
          {"Shape", &import_Shape},     {"Slice", &import_Slice},
          {"Split", &import_Split},     {"Squeeze", &import_Squeeze},
          {"StridedSlice", &import_StridedSlice}, {"Transpose", &import_Transpose},
          {"Unpack", &import_Unpack}};
}

namespace shape_steps {

IntList int32_values(const NdArray& array) { return astype(array, dtypes::int32).to_ints(); }

std::int64_t first_int(const NdArray& array, const zidud_ir::NodeDef& dnn_node,
                       std::string_view role) {
  // Element 0 is read below, so an empty array has to be refused first.
  if (array.size() == 0) {
    throw ValueError(fmt::format("{} {}: its {} operand holds no value", dnn_node.op(),
                                 dnn_node.name(), role));
  }
  return array.get_int(0);
}

std::int64_t element_count(const IntList& shape) {
  // Starting from 1 makes a shape of rank 0 count as one element; [2, 20] gives 40.
  std::int64_t n = 1;
  for (const std::int64_t d : shape) n = checked_mul(n, d, "The element count of a shape");
  return n;
}

void check_output_shape(const IntList& shape, const zidud_ir::NodeDef& dnn_node) {
  try {
    // Called for what it throws; the count itself is dropped.
    checked_numel(shape, 1);
  } catch (const ValueError& e) {
    // checked_numel() is not told the node, so its message is wrapped with the node's name and the
    // shape.
    throw ValueError(fmt::format("{} {}: output shape {}: {}", dnn_node.op(), dnn_node.name(),
                                 Value(shape).repr(), e.what()));
  }
}

void charge_nodes(std::int64_t count, std::size_t rank, const zidud_ir::NodeDef& dnn_node) {
  // A node's record, name and edges, and its lists of `rank` entries: a rough upper bound.
  constexpr std::int64_t kNodeBytes = 512;
  // Four lists of 64-bit entries, as a slice node has: axes, begin, end and output_shape. A node
  // of rank 4 is thus charged 512 + 4 * 32 = 640 bytes.
  constexpr std::int64_t kEntryBytes = 4 * sizeof(std::int64_t);
  const std::int64_t per_node =
      checked_add(kNodeBytes, checked_mul(static_cast<std::int64_t>(rank), kEntryBytes));
  // A negative count is charged as zero, since the cast below would turn a negative total into a
  // huge one. Refusing such a count is left to the caller.
  const std::int64_t total = checked_mul(std::max<std::int64_t>(count, 0), per_node,
                                         "The size of a node's outputs");
  charge_allocation(static_cast<std::uint64_t>(total), [&] {
    return fmt::format("{} nodes for the outputs of {} {}", count, dnn_node.op(), dnn_node.name());
  });
}

void add_reshape_node(Graph& graph, const std::string& name, const std::string& input,
                      const IntList& shape, bool maintain_format) {
  // `input` is passed both as a field and as the operand that makes the edge; the two must name
  // the same node.
  model_graph::add_node_with_operands(graph, name,
                                      Record{{"op", "reshape"},
                                             {"input", input},
                                             {"shape", shape},
                                             {"output_shape", shape},
                                             {"maintain_format", maintain_format}},
                                      {input});
}

void add_slice_node(Graph& graph, const std::string& name, const std::string& input,
                    const IntList& axes, const IntList& begin, const IntList& end,
                    const IntList& output_shape) {
  // Entry k of axes, begin and end belong together, and output_shape is not derived from them
  // here.
  model_graph::add_node_with_operands(graph, name,
                                      Record{{"op", "slice"},
                                             {"input", input},
                                             {"axes", axes},
                                             {"begin", begin},
                                             {"end", end},
                                             {"output_shape", output_shape}},
                                      {input});
}

std::string output_name(const Graph& graph, const zidud_ir::NodeDef& dnn_node, std::int64_t i,
                        const std::string& input) {
  if (i == 0) return dnn_node.name();
  std::string name = fmt::format("{}:{}", dnn_node.name(), i);
  if (graph.has_node(name)) {
    const Record& record = graph.node(name);
    const Value* op = record.get("op");
    const Value* in = record.get("input");
    // For a Split "s" of "v", output 1 is "s:1". A slice or reshape of "v" under that name may be
    // reused; a node of another op or with another input is a clash.
    const bool ours = op != nullptr && op->is_text() && (op->as_text() == "slice" || op->as_text() == "reshape") &&
                      in != nullptr && in->is_text() && in->as_text() == input;
    if (!ours) {
      throw ValueError(fmt::format("{} {}: its output {} would be the node {}, which another node "
                                   "already is",
                                   dnn_node.op(), dnn_node.name(), i, name));
    }
  }
  return name;
}

}  // namespace shape_steps

}  // namespace kestrova_qnf::zidud_reader

// MatMul: one "matmul" node with numpy's matmul shape rule: the last two axes of A and B
// are the matrices (swapped where transpose_a or transpose_b says so), the axes in front of
// them broadcast. A constant B marked as transposed is transposed into a new constant of
// this node's own, so the flag can be dropped; B itself stays as the model holds it, for
// its other consumers and for a second import of this node.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

std::string shape_text(const IntList& shape) { return Value(shape).repr(); }

// The permutation that swaps the last two of `rank` axes.
IntList last_two_swapped(std::size_t rank) {
  IntList perm;
  for (std::size_t d = 0; d < rank; ++d) perm.push_back(static_cast<std::int64_t>(d));
  std::swap(perm[rank - 2], perm[rank - 1]);
  return perm;
}

// numpy's matmul shape of A and B (each of two or more dimensions, the flags applied), or
// nothing when the inner dimensions disagree or the batch axes do not broadcast.
std::optional<IntList> matmul_shape(const IntList& a, const IntList& b, bool ta, bool tb) {
  if (a.size() < 2 || b.size() < 2) return std::nullopt;
  const std::int64_t a_rows = a[a.size() - (ta ? 1 : 2)];
  const std::int64_t a_inner = a[a.size() - (ta ? 2 : 1)];
  const std::int64_t b_inner = b[b.size() - (tb ? 1 : 2)];
  const std::int64_t b_cols = b[b.size() - (tb ? 2 : 1)];
  if (a_inner != b_inner) return std::nullopt;
  std::optional<IntList> out =
      broadcast_shape(IntList(a.begin(), a.end() - 2), IntList(b.begin(), b.end() - 2), kNumpyBroadcast);
  if (!out) return std::nullopt;
  out->push_back(a_rows);
  out->push_back(b_cols);
  return out;
}

void import_MatMul(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  // A's shape is copied before B's import, which may change the graph.
  const IntList a_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string a = reader.gen_name(dnn_node.input(0));
  const Record& b_node = reader.get_node_from_graph(dnn_node, 1);
  std::string b = reader.gen_name(dnn_node.input(1));
  IntList b_shape = model_graph::output_shape_of(b_node);
  const bool ta = attr_flag(dnn_node, {"transpose_a"}).value_or(false);
  bool tb = attr_flag(dnn_node, {"transpose_b"}).value_or(false);

  // The transposed copy of a constant B, added only once the checks have passed.
  std::optional<NdArray> folded;
  const Value* b_op = b_node.get("op");
  if (tb && b_op != nullptr && b_op->is_text() && b_op->as_text() == "constant") {
    const NdArray& value = constant_operand(b_node, dnn_node, "B");
    if (value.ndim() < 2) {
      throw ValueError(fmt::format("MatMul {}: a transposed constant B needs two or more dimensions, not the shape {}",
                                   name, shape_text(value.shape())));
    }
    folded = transpose(value, last_two_swapped(static_cast<std::size_t>(value.ndim())));
    b_shape = folded->shape();
    tb = false;
  }
  const std::optional<IntList> output_shape = matmul_shape(a_shape, b_shape, ta, tb);
  if (!output_shape) {
    raise_shape_propagation_error(
        reader.nxgraph, name, {a, b},
        fmt::format("MatMul {}: A of shape {}{} and B of shape {}{} do not multiply (the inner dimensions differ, or "
                    "the batch dimensions do not broadcast)",
                    name, shape_text(a_shape), ta ? " (transposed)" : "", shape_text(b_shape),
                    tb ? " (transposed)" : ""));
  }

  if (folded) {
    const std::string transposed = reader.derived_node_name(name, name + "_b_transposed");
    Record record = b_node;
    record.set("np_tensor", *folded);
    record.set("output_shape", b_shape);
    record.set("shape", b_shape);
    reader.nxgraph.add_node(transposed, record);
    b = transposed;
  }
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "matmul"},
                                             {"A", a},
                                             {"B", b},
                                             {"transposeA", ta},
                                             {"transposeB", tb},
                                             {"output_shape", *output_shape}},
                                      {a, b});
}

}  // namespace

ImporterTable matmul_layer_importers() { return {{"MatMul", &import_MatMul}}; }

}  // namespace kestrova_qnf::zidud_reader

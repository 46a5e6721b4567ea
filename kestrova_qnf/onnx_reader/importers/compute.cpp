// Compute operators: convolutions, pooling, dense, normalisation, clip, pad, cast, GRU, ...
#include "kestrova_qnf/onnx_reader/importers/compute.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova_qnf::onnx_reader {

// Maps ONNX operator names to their importers and holds steps that importers share: adding
// constant nodes, looking up operands that may be left out, and broadcasting shapes. Where two
// operators share an importer, as the pools do, it gets only the reader and the node.
ImporterTable compute_importers() {
  return {
      {"LeakyRelu", &import_LeakyRelu},
      {"Softmax", &import_Softmax},
      {"ReduceMean", &import_ReduceMean},
      {"TFL_HARD_SWISH", &import_TFL_HARD_SWISH},
      {"Conv", &import_Conv},
      {"ConvTranspose", &import_ConvTranspose},
      {"AveragePool", &import_pool},
      {"MaxPool", &import_pool},
      {"GlobalAveragePool", &import_global_pool},
      {"GlobalMaxPool", &import_global_pool},
      {"Gemm", &import_Gemm},
      {"MatMul", &import_MatMul},
      {"BatchNormalization", &import_BatchNormalization},
      {"Clip", &import_Clip},
      {"Pad", &import_Pad},
      {"Cast", &import_Cast},
      {"Expand", &import_Expand},
      {"Mod", &import_Mod},
      {"GRU", &import_GRU},
      {"Resize", &import_Resize},
  };
}

// A given datatype only labels the node; the array is stored without a cast.
void add_constant(ONNXImporter& reader, const std::string& name, const NdArray& value,
                  std::optional<DType> datatype) {
  reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                       {"datatype", datatype ? *datatype : value.dtype()},
                                       {"format", "none"},
                                       {"output_shape", IntList(value.shape())},
                                       {"np_tensor", value}});
}

Record* optional_operand(ONNXImporter& reader, const onnx::NodeProto& node, int k) {
  return has_input(node, k) ? &operand(reader, node, k) : nullptr;
}

IntList broadcast_dims(const onnx::NodeProto& node, const IntList& a, const IntList& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  IntList out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Shapes align at their last dimension, and the shorter one counts as 1 in front: [3, 1, 5]
    // with [4, 1] gives [3, 4, 5]. The test comes first because the unsigned index would wrap
    // otherwise.
    const std::int64_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (x == y || y == 1) {
      out[i] = x;
    } else if (x == 1) {
      out[i] = y;
    } else if (x < 0 || y < 0) {
      // Neither entry is 1 here, so -1 against 8 gives 8. The tests for 1 must come earlier: -1
      // against 1 would otherwise become 1.
      out[i] = x < 0 ? y : x;
    } else {
      throw ValueError(fmt::format("{}: shapes [{}] and [{}] do not broadcast", node_label(node),
                                   fmt::join(a, ", "), fmt::join(b, ", ")));
    }
  }
  return out;
}

}  // namespace kestrova_qnf::onnx_reader

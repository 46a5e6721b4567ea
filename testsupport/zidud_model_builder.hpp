#pragma once
// Builds ZIdud IR models for tests: the graph file (prefix + ".pb") and the weights file
// (prefix + ".npy"), the latter written as NumPy's np.save writes a dictionary of arrays,
// under pickle protocol 2 (a Python 3 writer), 3 (NumPy 1.17 to 1.26) or 4 (NumPy 2, whose
// module names the numpy2_names option gives). testdata/zidud/ holds files made by the real
// NumPy that the tests hold these against.
//
//   ZIdudModelBuilder b;
//   b.data_input("x", {1, 8, 8, 3});
//   b.op("r", "Relu", {"x"}, {1, 8, 8, 3});
//   b.weight("conv", "weights", filter);
//   b.write(dir + "/m");   // m.pb, and m.npy when weights were given

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "zidud_graph.pb.h"

namespace kestrova_qnf::testsupport {

// What a weights file holds: IR node name -> weight role ("weights", "bias", ...) -> array;
// the same type as the reader's ZIdudWeights.
using ZIdudWeights = std::map<std::string, std::map<std::string, NdArray>>;

struct NpyOptions {
  int protocol = 3;           // 2, 3 or 4
  bool numpy2_names = false;  // numpy._core.multiarray instead of numpy.core.multiarray
};

// The bytes of a weights file holding `weights` (nodes and roles in the map's order).
std::vector<std::uint8_t> npy_weights_bytes(const ZIdudWeights& weights,
                                            const NpyOptions& options = {});

// Attribute setters of an IR node.
void set_output_shapes(zidud_ir::NodeDef& node, const std::vector<IntList>& shapes);
// One recorded output, of unknown rank (no dimensions, unknown_rank set).
void set_output_shape_of_unknown_rank(zidud_ir::NodeDef& node);
void set_attr_int(zidud_ir::NodeDef& node, const std::string& key, std::int64_t value);
void set_attr_float(zidud_ir::NodeDef& node, const std::string& key, float value);
void set_attr_bool(zidud_ir::NodeDef& node, const std::string& key, bool value);
void set_attr_string(zidud_ir::NodeDef& node, const std::string& key, const std::string& value);
void set_attr_ints(zidud_ir::NodeDef& node, const std::string& key, const IntList& values);
void set_attr_floats(zidud_ir::NodeDef& node, const std::string& key, const std::vector<float>& values);
void set_attr_shape(zidud_ir::NodeDef& node, const std::string& key, const IntList& dims);
void set_attr_type(zidud_ir::NodeDef& node, const std::string& key, int code);
// The tensor of attribute `key`, to fill.
zidud_ir::LiteralTensor& attr_tensor(zidud_ir::NodeDef& node, const std::string& key);
void set_tensor_shape(zidud_ir::TensorShape& shape, const IntList& dims);

class ZIdudModelBuilder {
 public:
  // A node with the given operator and inputs, appended to the graph in call order.
  zidud_ir::NodeDef& node(const std::string& name, const std::string& op,
                          const TextList& inputs = {});
  // A node with its recorded output shape (entry 0 of "_output_shapes").
  zidud_ir::NodeDef& op(const std::string& name, const std::string& op, const TextList& inputs,
                        const IntList& output_shape);
  // A model input as the IR's writers record it: "shape" = `shape`, and "_output_shapes"
  // with the first dimension -1.
  zidud_ir::NodeDef& data_input(const std::string& name, const IntList& shape);
  // A Const holding `values` as raw content of a float32 (code 1) or int32 (code 3) tensor.
  zidud_ir::NodeDef& const_float(const std::string& name, const IntList& shape,
                                 const std::vector<float>& values, int code = 1);
  zidud_ir::NodeDef& const_int(const std::string& name, const IntList& shape,
                               const std::vector<std::int32_t>& values);
  // A Const holding `values` as raw content of a float64 tensor (DT_FLOAT64, code 11).
  zidud_ir::NodeDef& const_double(const std::string& name, const IntList& shape,
                                  const std::vector<double>& values);

  // An entry of the weights file.
  void weight(const std::string& node, const std::string& role, NdArray array);

  zidud_ir::GraphDef& graph() { return graph_; }
  const ZIdudWeights& weights() const { return weights_; }
  std::string graph_bytes() const;
  // Writes prefix + ".pb", and prefix + ".npy" when there are weights.
  void write(const std::string& prefix, const NpyOptions& options = {}) const;

 private:
  zidud_ir::GraphDef graph_;
  ZIdudWeights weights_;
};

}  // namespace kestrova_qnf::testsupport

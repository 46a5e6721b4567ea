// Fuzz target: a ZIdud weights file (prefix + ".npy") beside a fixed small graph, through the
// driver (which reads the weights when it constructs the reader), the layer importers that
// take their weights from it, the passes and the writer.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "zidud_graph.pb.h"

namespace {
namespace ir = kestrova_qnf::zidud_ir;

ir::NodeDef* add_node(ir::GraphDef& g, const char* name, const char* op, std::initializer_list<const char*> inputs,
                      std::initializer_list<std::int64_t> shape) {
  auto* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const char* input : inputs) n->add_input(input);
  auto* recorded = (*n->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  for (const auto d : shape) recorded->add_dim()->set_size(d);
  return n;
}

void set_ints(ir::NodeDef* n, const char* key, std::initializer_list<std::int64_t> values) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (const auto v : values) list->add_i(v);
}

// DataInput "x" [1, 2] -> Identity "y", and layers whose weights come from the file:
// DataInput "image" [1, 4, 4, 2] -> Conv "conv" (3x3, 4 channels, bias) -> BatchNorm "bn" ->
// FullyConnected "fc" (3 units, bias).
std::string graph_bytes() {
  ir::GraphDef g;
  add_node(g, "x", "DataInput", {}, {1, 2});
  add_node(g, "y", "Identity", {"x"}, {1, 2});
  add_node(g, "image", "DataInput", {}, {1, 4, 4, 2});
  auto* conv = add_node(g, "conv", "Conv", {"image"}, {1, 4, 4, 4});
  set_ints(conv, "strides", {1, 1, 1, 1});
  set_ints(conv, "pads", {0, 1, 1, 0, 0, 1, 1, 0});
  (*conv->mutable_attr())["use_bias"].set_b(true);
  auto* bn = add_node(g, "bn", "BatchNorm", {"conv"}, {1, 4, 4, 4});
  (*bn->mutable_attr())["scale"].set_b(true);
  (*bn->mutable_attr())["bias"].set_b(true);
  auto* fc = add_node(g, "fc", "FullyConnected", {"bn"}, {1, 3});
  (*fc->mutable_attr())["units"].set_i(3);
  (*fc->mutable_attr())["use_bias"].set_b(true);
  return g.SerializeAsString();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova_qnf;
  static const std::string graph = [] {
    const std::string bytes = graph_bytes();
    return fuzz::scratch_file("weights.pb", reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              bytes.size());
  }();
  fuzz::scratch_file("weights.npy", data, size);
  const std::string prefix = graph.substr(0, graph.size() - 3);
  return fuzz::convert_and_check(
      [&] { return std::make_unique<KestrovaOptimizer>(ModelArgument(prefix)); });
}

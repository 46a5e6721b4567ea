// Fuzz target: a ZIdud weights file (prefix + ".npy") beside a fixed small graph, through the
// driver (which reads the weights when it constructs the reader), the passes and the writer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "zidud_graph.pb.h"

namespace {
// DataInput "x" [1, 2] -> Identity "y".
std::string graph_bytes() {
  kestrova_qnf::zidud_ir::GraphDef g;
  auto* x = g.add_node();
  x->set_name("x");
  x->set_op("DataInput");
  auto* shape = (*x->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  shape->add_dim()->set_size(1);
  shape->add_dim()->set_size(2);
  auto* y = g.add_node();
  y->set_name("y");
  y->set_op("Identity");
  y->add_input("x");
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

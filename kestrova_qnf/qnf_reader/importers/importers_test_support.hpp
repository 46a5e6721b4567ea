#pragma once
// The layer importers' tests read one layer at a time: three external layers "a", "b", "c"
// (indices 0 to 2), then the layer under test (index 3), named "n" unless it has a name.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"

namespace kestrova_qnf::qnf_test {

using U32 = std::vector<std::uint32_t>;

inline std::unique_ptr<QNFImporter> read_layer(Layer layer) {
  layer.name = layer.name.value_or("n");
  return walked({.layers = std::vector<Layer>{{.type = 1, .name = "a", .shape = Ints{1, 2, 2, 3}},
                                              {.type = 1, .name = "b", .shape = Ints{3}},
                                              {.type = 1, .name = "c", .shape = Ints{3}},
                                              layer}});
}
inline const Record& node_of(const std::unique_ptr<QNFImporter>& r) { return r->nx_graph.node("n"); }
inline std::vector<std::string> producers(const std::unique_ptr<QNFImporter>& r) {
  return r->nx_graph.predecessors("n");
}
inline std::string read_error(Layer layer) {
  try {
    read_layer(std::move(layer));
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace kestrova_qnf::qnf_test

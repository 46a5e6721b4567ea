#pragma once
// Everything a pass of the pipeline may change in a driver (the graph's records and edges, the
// constant store, the model outputs), to tell whether a pass changed anything: the
// differential checks of the passes and the end-to-end check's count of the passes that fire.
// Only tests include it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::testsupport {

// Each constant array is kept as a digest of its element type, shape and bytes.
struct DriverFingerprint {
  std::vector<std::pair<std::string, Record>> nodes;
  std::vector<Graph::Edge> edges;
  std::vector<std::pair<std::string, std::uint64_t>> arrays;
  std::vector<std::string> outputs;
  explicit DriverFingerprint(DriverInterface& d) : outputs(d.orig_outputs) {
    for (auto& [name, r] : d.kx_nx_graph.nodes_with_data()) nodes.emplace_back(name, *r);
    edges = d.kx_nx_graph.edges();
    for (const auto& [name, a] : d.tensor_dict) arrays.emplace_back(name, digest(a));
    std::sort(arrays.begin(), arrays.end());
  }
  bool operator==(const DriverFingerprint&) const = default;

  static std::uint64_t digest(const NdArray& a) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    const auto mix = [&h](std::uint64_t v) {
      h ^= v;
      h *= 0x100000001B3ull;
    };
    for (const char c : a.dtype().name()) mix(static_cast<unsigned char>(c));
    for (const auto extent : a.shape()) mix(static_cast<std::uint64_t>(extent));
    for (const std::byte b : a.bytes()) mix(static_cast<std::uint64_t>(b));
    return h;
  }
};

}  // namespace kestrova_qnf::testsupport

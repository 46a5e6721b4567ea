#pragma once
// The tensor dependency graph a reader builds before it imports anything: an edge u -> v
// says that tensor v is computed from tensor u. Its size is bounded, so that a small file
// cannot ask for a graph far larger than itself.

#include <cstdint>
#include <span>
#include <string>

#include "kestrova_qnf/core/graph.hpp"

namespace kestrova_qnf {

class TensorDependencyGraph {
 public:
  // Dependencies (input, output) of all operators together; real models stay far below.
  static constexpr std::uint64_t kMaxDependencies = 16'000'000;

  // Adds to `graph`. `operators` starts the error text, e.g. "The ONNX model's nodes".
  TensorDependencyGraph(Graph& graph, std::string operators,
                        std::uint64_t max_dependencies = kMaxDependencies);

  // One operator: each output becomes a node and each distinct input is joined to each
  // output, inputs in their first order. The empty name is no tensor (a format's mark for an
  // omitted optional input or output): it becomes no node and joins nothing, but an omitted
  // output still counts towards the bound. Once all operators so far would join more than
  // the bound, a ValueError "<operators> join more than 16000000 pairs of tensors" (the
  // bound's number) is raised before this operator adds anything.
  void add_operator(std::span<const std::string* const> inputs,
                    std::span<const std::string* const> outputs);

 private:
  Graph& graph_;
  std::string operators_;
  std::uint64_t max_dependencies_;
  std::uint64_t pairs_ = 0;
};

}  // namespace kestrova_qnf

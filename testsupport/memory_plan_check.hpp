#pragma once
// An independent check of an activation memory plan: the `block` attributes that the
// writer's planner left on a model graph are tested against the liveness that the graph's
// edges imply, not against the planner's own step lists.
//
// A planned layer (any node but constants, copy nodes and reshapes, in the file's layer order,
// model_graph::layer_order)
// is alive from its own step to the last step of a layer that reads it, directly or through
// a chain of reshapes; a copy node reads its source right after the planned layer before
// it; a layer that delivers a model output (or the source of an output reshape) lives to the
// last step, and a save layer and a variable (state kept between runs) live at every step.
// `outputs` are the nodes whose layers deliver the file's outputs (the writer's
// KestrovaExporter::output_layers, which may differ from the model's output names).

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"

namespace kestrova_qnf::testsupport {

struct PlanCheck {
  std::vector<std::string> faults;  // empty: the plan is valid
  std::int64_t min_blocks = 0;      // the most blocks that the layers of one step need
  std::size_t layers = 0;           // planned layers checked
};

// `block_count` is the plan's count without the leading reserve of
// ceil((nodes + 1) * 128 / block_size) blocks that every `block` includes.
PlanCheck check_memory_plan(const Graph& graph, const std::vector<std::string>& outputs,
                            const std::vector<std::string>& save_layers,
                            std::int64_t block_count, std::int64_t block_size = 1024);

}  // namespace kestrova_qnf::testsupport

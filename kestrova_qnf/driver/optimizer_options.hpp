#pragma once
// The driver's constructor options: the pass pipeline's own (PipelineOptions, which the
// passes see) and those of the route choice and the readers (RouteOptions, which only the
// driver reads).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

// Options of the route choice and of the reader it runs, with their defaults. Options that
// default to "absent" are std::optional / a none Value.
struct RouteOptions {
  std::string nnef_format = "nhwc";
  std::optional<IntList> default_shape{};  // absent -> [1, 224, 224, 3]
  UserOps user_ops{};
  bool quantize = false;
  Value samples{};  // calibration samples for the quantising routes; absent -> none
  std::int64_t num_samples = 10;
  DType model_input_type = dtypes::float32;
  // (input names, output names) to trim the model to; both empty = the whole model.
  SubgraphNames subgraph_names{};
  std::string quant_norm = "unsigned";
  std::string onnx_input_format = "none";
  // The names the host will ask the file's inputs and outputs and its extra constants to take
  // (the writer's alternative names and ext_constants): no node the reader makes up takes one
  // of them.
  std::unordered_set<std::string> names_asked{};
  // The layers the host asks the writer to copy into and from and to save (its copy_layers
  // and save_layers), by the model's names: the reader keeps each under its name, and a copy's
  // target as the model's state (LayersAsked).
  LayersAsked layers_asked{};
};

// Every option of the driver, reachable by name (options.quantize, options.panel_shuffle).
struct OptimizerOptions : PipelineOptions, RouteOptions {};

}  // namespace kestrova_qnf

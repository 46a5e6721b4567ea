#pragma once
// The model file writer: turns the conversion driver's model graph into one QNF file.
//
// The host constructs KestrovaExporter with the driver (seen only through DriverInterface)
// and the export options, then calls run(), which returns the file's bytes. run() has the
// driver run its pass pipeline, adds the copy layers, refuses invalid quantisation scales,
// settles the input and output names (an identity copy for an output whose tensor's layer is
// named otherwise), plans activation memory, writes the extra constants, hands every node in the layer order (topological, each copy behind the readers of its target) to the encoder of its op (a plug-in
// handler's first, else the writer's own, from the one table in encoders/encoder_table.hpp),
// appends the SVM head and writes the Model table, finished with the identifier "QNFx".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/model_writer/better_builder.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"
#include "kestrova_qnf/model_writer/writer_types.hpp"

namespace kestrova_qnf {

// Export options and their defaults. Options that default to "absent" are std::optional.
struct ExporterOptions {
  bool mem_map = true;
  bool opt_map = true;
  std::optional<std::string> save_map;
  std::optional<TextList> save_layers;                // absent -> a new empty list
  std::optional<std::vector<TextList>> copy_layers;   // (source, target) pairs; absent -> []
  std::optional<std::string> svm;                     // SVM parameter directory
  std::optional<std::vector<std::pair<std::string, NdArray>>> ext_constants;
  std::optional<TextList> labels;
  std::optional<TextList> input_names;
  std::optional<TextList> output_names;
  UserOps user_ops;
  std::string normalization = "none";
};

// The signature of every layer encoder, the writer's own and a plug-in handler's method
// named "export_" + op: builder, driver, layer indices written so far, node name, the
// node's live record, and the alternative name (only for a model input or output that has
// one). Returns the offset of one finished Layer table; leaves nothing open in the builder.
using EncoderSignature = LayerOffset(BetterBuilder& builder, DriverInterface& graph,
                                     const LayersMap& layers, const std::string& name,
                                     Record& node, const AltName& alt_name);

class KestrovaExporter {
 public:
  KestrovaExporter(DriverInterface& graph, std::string name, ExporterOptions options = {});
  virtual ~KestrovaExporter() = default;
  KestrovaExporter(const KestrovaExporter&) = delete;
  KestrovaExporter& operator=(const KestrovaExporter&) = delete;

  // Writes the whole file and returns its bytes.
  FileBytes run();

  // Turns each usable (source, target) pair of copy_layers into a copy node reading the
  // source, and the target into a zero variable kept alive at every step.
  void add_copy();
  // Refuses a graph whose quantisation scales are not finite or are negative.
  void validate_model() const;
  // Gives each constant and variable in tensor_dict the array its layer stores (float64 as
  // float32 and integers that no data field holds as int32, each refused naming the tensor
  // where the narrower type does not hold a value), and its node that element type
  // where it records one, before any layer is named: the identity copy that delivers such
  // an output under another name then declares the type the constant stores.
  void settle_stored_arrays();

  // ---- shared Tensor and Layer writers ----
  // One Tensor: Name, Shape (the given shape, or the one the data implies) and at most one
  // data field chosen by the kind of `data` (none: no data field).
  static TensorOffset export_tensor(BetterBuilder& builder, std::string_view name,
                                    const std::optional<IntList>& shape = std::nullopt,
                                    const Value& data = Value());
  // Finishes one Layer: Type, Name, Shape, Inputs and Params when given, then Block,
  // Datatype, Scale/Zero and Axis as the node carries them.
  static LayerOffset generate_layer(BetterBuilder& builder, const Record& node, qnfx::Op op,
                                    StringOffset name, Int32VectorOffset shape,
                                    std::optional<UInt32VectorOffset> inputs = std::nullopt,
                                    std::optional<ParamsOffset> params = std::nullopt);

  // ---- layer encoders (one per op of the writer's vocabulary) ----
  // All are declared here; each encoder family defines its members in its own file under
  // encoders/ and lists them in its table function (see encoders/encoder_table.hpp).
#define KQ_WRITER_ENCODER(op)                                                           \
  LayerOffset export_##op(BetterBuilder& builder, DriverInterface& graph,              \
                          const LayersMap& layers, const std::string& name, Record& node, \
                          const AltName& alt_name = std::nullopt)
  KQ_WRITER_ENCODER(copy);
  // Weight and window layers.
  KQ_WRITER_ENCODER(external);
  KQ_WRITER_ENCODER(constant);  // always writes the graph name, whatever alt_name holds
  KQ_WRITER_ENCODER(variable);
  KQ_WRITER_ENCODER(conv);
  KQ_WRITER_ENCODER(transpose_conv);
  KQ_WRITER_ENCODER(avg_pool);
  KQ_WRITER_ENCODER(max_pool);
  KQ_WRITER_ENCODER(dense);
  KQ_WRITER_ENCODER(linear);
  KQ_WRITER_ENCODER(matmul);
  KQ_WRITER_ENCODER(batch_normalization);
  KQ_WRITER_ENCODER(cudnn_gru);
  KQ_WRITER_ENCODER(max_reduce);
  KQ_WRITER_ENCODER(mean_reduce);
  KQ_WRITER_ENCODER(min_reduce);
  KQ_WRITER_ENCODER(prod_reduce);
  KQ_WRITER_ENCODER(sum_reduce);
  // Elementwise and shape layers.
  KQ_WRITER_ENCODER(abs);
  KQ_WRITER_ENCODER(add);
  KQ_WRITER_ENCODER(add_n);
  KQ_WRITER_ENCODER(concat);
  KQ_WRITER_ENCODER(cos);
  KQ_WRITER_ENCODER(dequant);
  KQ_WRITER_ENCODER(div);
  KQ_WRITER_ENCODER(elu);
  KQ_WRITER_ENCODER(exp);
  KQ_WRITER_ENCODER(log);
  KQ_WRITER_ENCODER(leaky_relu);
  KQ_WRITER_ENCODER(mul);
  KQ_WRITER_ENCODER(neg);
  KQ_WRITER_ENCODER(pad);
  KQ_WRITER_ENCODER(pow);
  KQ_WRITER_ENCODER(prelu);
  KQ_WRITER_ENCODER(quant);
  KQ_WRITER_ENCODER(relu);
  KQ_WRITER_ENCODER(relu6);
  KQ_WRITER_ENCODER(reshape);
  KQ_WRITER_ENCODER(resize);
  KQ_WRITER_ENCODER(rsqrt);
  KQ_WRITER_ENCODER(sigmoid);
  KQ_WRITER_ENCODER(sin);
  KQ_WRITER_ENCODER(slice);
  KQ_WRITER_ENCODER(softmax);
  KQ_WRITER_ENCODER(sqr);
  KQ_WRITER_ENCODER(sqrt);
  KQ_WRITER_ENCODER(sub);
  KQ_WRITER_ENCODER(swish);
  KQ_WRITER_ENCODER(tanh);
  KQ_WRITER_ENCODER(transpose);
#undef KQ_WRITER_ENCODER

  // Layers the writer adds itself (not encoders: no graph op is named after them).
  // One constant layer for an extra constant (run() step for ext_constants).
  virtual LayerOffset export_external_constant(BetterBuilder& builder, const std::string& name,
                                               const NdArray& np_array);
  // Appends the ten SVM head layers to `layers`, entering each into `layers_map` with the
  // next value of `layer_index`.
  virtual void export_svm(BetterBuilder& builder, DriverInterface& graph, LayersMap& layers_map,
                          LayerCounter& layer_index, std::vector<LayerOffset>& layers,
                          const std::string& svm);

  // ---- activation memory planner ----
  // Plans the outputs of the graph's layers in blocks of `block_size` bytes, sets `block` on
  // every placed node (planned start plus a leading reserve) and returns the number of
  // blocks the plan uses without the reserve. `output_layers` are the nodes whose layers
  // deliver the model's outputs (name_boundary_layers), alive to the end of the run.
  // `layer_order` (when given) receives the order of the graph's layers the plan walked
  // (model_graph::layer_order), which the layers are written in.
  std::int64_t memory_map(Graph& graph, std::int64_t block_size, bool opt_map,
                          const std::optional<std::string>& save_map,
                          const TextList& save_layers, const TextList& output_layers,
                          TextList* layer_order = nullptr);
  // The two strategies on layer names. memory_map runs them on live intervals
  // (memory/placement.hpp), which give the same placement; the placement tests call these.
  static PlacementMap greedy_step_map(const LayerSteps& layer_steps,
                                      const LayerBlocks& layer_blocks,
                                      std::int64_t total_blocks);
  static PlacementMap largest_first_map(const LayerSteps& layer_steps,
                                        const LayerBlocks& layer_blocks,
                                        std::int64_t total_blocks);

  // ---- attributes ----
  DriverInterface& graph;
  std::string name;
  bool mem_map;
  bool opt_map;
  std::optional<std::string> save_map;
  TextList save_layers;  // add_copy appends the copy targets; the host reads them here
  std::vector<TextList> copy_layers;
  // The pairs of copy_layers whose target was a model input, which add_copy made the state.
  std::vector<TextList> input_states;
  std::optional<std::string> svm;
  std::optional<std::vector<std::pair<std::string, NdArray>>> ext_constants;
  std::optional<TextList> labels;
  // After run(): the names in force (the alternative names of an accepted list, else the
  // graph's names).
  std::optional<TextList> input_names;
  std::optional<TextList> output_names;
  // After run(): by output position, the node whose layer delivers the output (the node
  // itself, or a layer of its own under the output's name).
  TextList output_layers;
  std::string normalization;
  std::string alternate_input_error_message;
  // The writer plug-in handlers, in the order of the host's plug-ins that offer one.
  std::vector<std::shared_ptr<UserOpHandler>> user_ops;

 private:
  // Checks one list of alternative names against the model's list ("input" or "output" in
  // the messages): `node_names` are the nodes that deliver them, `own_names` the names the
  // model gives them. An absent or empty list becomes the model's own names. Returns whether
  // the host gave names.
  bool settle_alternative_names(std::optional<TextList>& alt_names, const TextList& node_names,
                                const TextList& own_names, std::string_view kind);
  // Which lists the host gave: messages quote only those.
  bool input_names_given = false;
  bool output_names_given = false;
  // Gives each model input and output its layer under the name in force (input_names,
  // output_names) and returns, by output position, the node whose layer delivers the output;
  // rename_map receives each node whose layer takes another name than the node's. Where an
  // output's tensor is named otherwise (a model input, an output listed before it, or a
  // constant, whose layer keeps the node's name) and the output asks for another name, an
  // identity copy of the tensor delivers it under that name. Two layers of one name (an
  // input and an output given the same one) are refused naming both.
  TextList name_boundary_layers(std::unordered_map<std::string, std::string>& rename_map);
  // A model output delivered from a copy target's memory (the target read through reshapes)
  // would be read, when the run ends, as the copy left it: the reshapes read the state from a
  // layer of its own instead, `<state>_ks_read` (a concat of the one part; a state of rank 0
  // is that part through a reshape to [1], `<state>_ks_rank1`), which the copy follows. An
  // output that is the target itself, under the target's name, is refused naming the pair
  // (copy_layers.cpp writes the copies; see docs/qnf-layers.md, "State").
  void deliver_outputs_apart_from_states(const TextList& output_layers);
};

}  // namespace kestrova_qnf

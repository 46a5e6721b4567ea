#pragma once
// The NNEF reader: reads an NNEF model (a folder with graph.nnef and its weight files, or
// a graph file alone, whose variables then get random data) into the model graph.
//
// The constructor loads the whole model through our parser (parser/nnef_parser.hpp);
// run() hands each operation, in file order, to a plug-in handler, to the reader's own
// importer (importer_table.hpp) or to import_unknown, then brings the graph from the NNEF
// layout (NCHW) into NHWC with convert_operations() and returns it with the graph's
// declared input and output names and which of them hold the model's NCHW tensor in NHWC
// order. Operations passed through by import_unknown are said on standard error, one
// warning each and a closing one (conversion_rules/unsupported_operations.hpp).
//
// Importers write shapes in the NNEF order; only the post-pass converts them. See
// importer_table.hpp for how to add an importer and the steps they share.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/convert_format.hpp"
#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/nnef_reader/parser/document.hpp"

namespace kestrova_qnf {

// What get_node_from_graph gives for one operand: the live record of the node that a
// tensor reference names, or the literal (a number, a boolean or a list) itself.
class Operand {
 public:
  // `reader`: who reads it, for messages ("reshape 'y': its operand 'input'").
  Operand(const Value& value, Record* node, std::string reader = {})
      : value_(&value), node_(node), reader_(std::move(reader)) {}

  bool is_node() const { return node_ != nullptr; }
  // The operand as the operation holds it (a tensor name, or the literal).
  const Value& value() const { return *value_; }
  // The node's record; TypeError naming the reader when the operand is a literal.
  Record& node() const;
  // The tensor name; TypeError naming the reader when the operand is a literal.
  const std::string& name() const;

 private:
  const Value* value_;
  Record* node_;
  std::string reader_;
};

class NNEFImporter {
 public:
  // Signature of a plug-in's "import_<operation>" methods.
  using PluginImporter = void(const nnef::Operation& operation);

  // Collects the plug-in handlers (each factory, then its process_graph, before the next
  // plug-in's), replaces backslashes in the path by "/", loads the model and sets up the
  // log. FileNotFoundError "Could not find input model." when nothing is at the path;
  // a syntax error in the graph file, and variables of a folder without weight file, are
  // ValueErrors that name the file or folder (nnef::load_graph); any other load failure is
  // a ValueError "failed to open <path>: <reason>"; an nnef_format other
  // than "nchw" and "nhwc" is a ValueError naming the option.
  NNEFImporter(std::string input_model, std::string nnef_format, const UserOps& user_ops = {});

  // Imports the model: (graph, the graph's declared inputs, its declared outputs).
  ReaderResult run();
  ReaderResult create_nodes();
  // create_nodes()'s first step: every operation through its importer, shapes and keys in
  // the NNEF layout (the graph before the layout post-pass). A number the graph file gives an
  // operation of the reader's own table (a constant's values, a literal operand, an
  // attribute) beyond float32's range is refused first, naming the operation's result.
  void import_operations();
  // After an importer of the table: the nodes of the operation's results that the model
  // declares integer, and that hold no constant, take the datatype int32.
  void keep_integer_results(const nnef::Operation& op);

  // ---- operand lookup shared by the importers ----
  // The operand under `param` of the operation's inputs (KeyError when the operation has
  // no such parameter; KeyError naming the tensor when no node has its name).
  Operand get_node_from_graph(const nnef::Operation& operation, std::string_view param);
  // The tensor name of a single result (KeyError when absent, TypeError for an array).
  static const std::string& output_name(const nnef::Operation& operation,
                                        std::string_view result = "output");

  // A name for a node an importer adds beside the one named after a result: the unique
  // node name for `base` (model_graph::unique_node_name), passing over names of the graph's
  // tensors too, so that a node added now never takes the name of a tensor that a later
  // operation assigns.
  std::string new_node_name(std::string_view base) const;

  // The fallback for operations without a handler: records the operation (a warning on
  // standard error naming it and its node, and the log) and puts a pass-through reshape of
  // its "input" operand in its place, named after its first result. An operation without
  // an "input" tensor operand, or one of whose further results the model reads, is a
  // ValueError naming it.
  void import_unknown(const nnef::Operation& operation);

  // One warning on standard error naming every operation of the model (type, result and
  // place) whose node the writer writes as a layer of type none (add_n, elu, neg): such a
  // file computes only with the runtime's own handling of those operations. Nothing when
  // there is none. Called by create_nodes() at the end of the import.
  void warn_layers_of_type_none() const;

  // ---- the layout post-pass (cleanup/convert_operations.cpp) ----
  // Brings the graph to NHWC and fills nhwc_tensors, after fold_computed_filters().
  void convert_operations();
  // The filters of conv and separable operations that the model computes from variables and
  // constants alone become constants holding their values (cleanup/computed_filters.cpp);
  // any other computed filter is a ValueError naming the operation and its filter.
  void fold_computed_filters();
  // The conv node `name`: its output shape to NHWC, its filter laid out in place by the
  // permutation conv_filter_permutation gives (once, where several convs share it: the
  // layout pass gives a conv that needs another layout a filter array of its own), and its
  // `groups` the count conv_groups gives.
  void convert_conv(const std::string& name);
  // The number of groups of a conv node on an input of `channels` channels: its `groups`, where
  // NNEF's 0 stands for one group per input channel (a plain conv on a one-channel input).
  static std::int64_t conv_groups(const Record& node, std::int64_t channels);
  // The permutation that takes the filter of the conv `name` (record `node`) from the NNEF
  // order [O, I, H, W] to the layer's: (H, W, I, O), or (H, W, O, 1) for a depthwise conv,
  // given the filter's extents `h_w_i_o` in that order and the input's channels: depthwise
  // where the conv has as many groups (conv_groups) as output channels, and more than one.
  // AssertionFailure naming the conv for a grouped conv that is not depthwise and for a
  // depthwise conv with a channel multiplier above 1.
  static const IntList& conv_filter_permutation(const std::string& name, const Record& node,
                                                const IntList& h_w_i_o, std::int64_t channels);
  static void convert_variable(Record& node);
  template <class T>
  static std::vector<T> convert_format(const std::vector<T>& convert_list,
                                       std::string in_format = "nhwc",
                                       std::string out_format = "nchw") {
    return kestrova_qnf::convert_format(convert_list, std::move(in_format), std::move(out_format));
  }

  // ---- graph helpers that the import itself does not call ----
  // Renames the declared inputs to "input" (or input1, input2, ...) and the outputs to
  // "output" (or output1, ...); returns (input map, output map).
  std::pair<Graph::NameMap, Graph::NameMap> relabel_input_output();
  // Puts a transpose from NHWC to NCHW between a 4-D tensor and the reshape that reads it;
  // the transpose's `output_shape` is the NCHW shape it gives.
  void matmul_transpose(Record& node_reshape, const std::string& reshape_name);

  // ---- reader state ----
  std::vector<std::shared_ptr<UserOpHandler>> user_ops;
  bool with_weights = false;
  nnef::NNEFGraph graph;
  Graph nxgraph;
  std::string nnef_format;
  std::optional<TextList> input_labels;
  std::optional<TextList> output_labels;
  std::string log_path;
  // After convert_operations(): the nodes whose result is the model's NCHW tensor in NHWC
  // order; every other node holds its tensor as the model defines it.
  std::unordered_set<std::string> nhwc_tensors;
  // The operations passed through by import_unknown.
  UnsupportedOperations unsupported;

 private:
  // Filters already laid out by convert_conv, with the permutation each got.
  ConvFilterLayout converted_filters_;
};

}  // namespace kestrova_qnf

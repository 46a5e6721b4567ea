#pragma once
// How to add an importer: NNEF reader
// -----------------------------------
// (Every reader's how-to header has this outline; docs/architecture.md lists them.)
// 1. Write it as a free function in your family's own files under nnef_reader/importers/:
//        void import_conv(NNEFImporter& reader, const nnef::Operation& op);
//    named "import_" followed by the NNEF operation name.
// 2. List it in your family's table function, each defined in its own file:
//        importers/sources_external_constant_variable.cpp
//                                  source_importers()       external, constant, variable
//        importers/spatial_conv_pool_sample.cpp
//                                  spatial_importers()      conv, box, pools, sample, separable
//        importers/layer_linear_matmul_pad_batchnorm.cpp
//                                  layer_importers()        pad, linear, matmul, batch norm
//        importers/elementwise.cpp elementwise_importers()  element-wise operations
//        importers/shape.cpp       shape_importers()        tensor-shape operations
//    e.g.  return {{"conv", &import_conv}, {"box", &import_box}};
//    The reader joins the lists into one table, once. A name listed twice, or a name that
//    is no standard NNEF operation, is an AssertionFailure on first use. An operation
//    without an entry (and without a plug-in handler) goes to import_unknown.
// 3. Build it from the reader's shared steps (nnef_importer.hpp):
//        NNEFImporter::output_name(op)        the result tensor: the node's name
//        reader.get_node_from_graph(op, p)    the operand: a node's live record and name,
//                                             or a literal
//        reader.new_node_name(base)           every further node you add: never merges into
//                                             a node, never takes a later tensor's name
//    Operation records hold every parameter (the parser fills in defaults): tensor
//    parameters under op.inputs, the others under op.attribs (parser/document.hpp).
//    Read and check everything you need before you add a node.
// 4. Where the node's layout matters: write shapes in the NNEF order (NCHW);
//    convert_operations() converts them after the walk, and the layout-dependent keys of
//    each operation are converted by its row in the layout rule table, nnef_rules() in
//    conversion_rules/nhwc_layout.cpp (an operation without a row keeps the NCHW order,
//    with transposes where it meets an NHWC tensor).
// 5. Test it through the reader on graph text (nnef_test_support.hpp).

#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "kestrova_qnf/nnef_reader/parser/document.hpp"

namespace kestrova_qnf::nnef_reader {

using Importer = void (*)(NNEFImporter& reader, const nnef::Operation& op);

struct ImporterEntry {
  std::string_view operation;  // "conv"
  Importer importer;
};
using ImporterTable = std::vector<ImporterEntry>;

// One list per family, each defined in its own file.
ImporterTable source_importers();
ImporterTable spatial_importers();
ImporterTable layer_importers();
ImporterTable elementwise_importers();
ImporterTable shape_importers();

// Operation name -> importer: the five lists joined and checked once.
const std::unordered_map<std::string_view, Importer>& importer_table();

// The graph's inputs, constants and variables.
void import_external(NNEFImporter& reader, const nnef::Operation& op);
void import_constant(NNEFImporter& reader, const nnef::Operation& op);
void import_variable(NNEFImporter& reader, const nnef::Operation& op);

}  // namespace kestrova_qnf::nnef_reader

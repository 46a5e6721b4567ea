#pragma once
// How to add an importer: QNF reader
// ----------------------------------
// (Every reader's how-to header has this outline; docs/architecture.md lists them.)
// 1. Write it as a free function in its family's file under importers/:
//        void import_conv(QNFImporter& reader, const qnf_reader::LayerView& layer);
//    named "import_" followed by the op name that layer_types() gives for the layer-type code.
// 2. List it in its family's table function below (each defined in its family's file under
//    importers/; the table itself is importer_table.cpp). The reader joins the lists into
//    one table once; an op name listed twice, an importer for no op name of layer_types(), or
//    an op name without importer is an AssertionFailure on first use. There is no fallback: a
//    code outside layer_types() ends the read with a ValueError naming the layer (index,
//    name) and its type.
// 3. Build it from the checked accessors (LayerView, ParamView) and the reader's shared
//    steps: reader.operand(layer, j) for an operand, reader.add_layer_node(layer, keys,
//    operands) to add the node and its in-edges. Read everything first, so that a layer that
//    fails leaves the graph as it was.
// 4. Where the node's layout matters: nothing to add; a QNF file is NHWC already.
// 5. Test it in importers/<family>_layers_test.cpp beside its file, on one stored layer
//    (importers_test_support.hpp).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/qnf_reader/qnf_importer.hpp"

namespace kestrova_qnf::qnf_reader {

using Importer = void (*)(QNFImporter& reader, const LayerView& layer);

struct ImporterEntry {
  std::string_view op;     // "conv"
  Importer importer;
  bool makes_node = true;  // false: the layer is skipped and makes no node
};
using ImporterTable = std::vector<ImporterEntry>;

// The layer-type codes the reader reads and their op names (36 entries).
const std::map<std::int64_t, std::string>& layer_types();

// One list per family, each in its own file.
ImporterTable source_importers();       // external, constant, variable
ImporterTable layout_importers();       // pad, concat, slice, transpose, reshape
ImporterTable elementwise_importers();  // add ... softmax
ImporterTable window_importers();       // matmul, conv, pool
ImporterTable reduction_importers();    // the five reductions, batch_normalization
ImporterTable skipped_importers();      // the layers that make no node

// Op name -> entry: the lists above, joined and checked against layer_types() once.
const std::unordered_map<std::string_view, ImporterEntry>& importer_table();

}  // namespace kestrova_qnf::qnf_reader

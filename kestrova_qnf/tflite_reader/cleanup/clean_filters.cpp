// Constant conv and transpose_conv filters take the graph's filter layout: (output channels,
// height, width, input channels) becomes (height, width, input channels, output channels).
// A filter that is not a constant (computed by the model, or a model input) is refused: it
// would reach the layer in TFLite's order, and the layer would compute with its axes mixed.
#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

void TFLiteImporter::clean_filters() {
  static const IntList perm = {1, 2, 3, 0};
  ConvFilterLayout layout;
  layout.for_each_conv_layer(
      nxgraph, [&](const std::string& layer, Record&, const std::string& filter) {
        if (!model_graph::op_is(nxgraph.node(filter), "constant")) {
          throw ValueError("The " + model_graph::op_of(nxgraph.node(layer)) + " layer '" + layer +
                           "' reads the filter '" + filter +
                           "', which is computed by the model, not a constant: the converter "
                           "lays out only constant filters from TFLite's [output channels, "
                           "height, width, input channels] into the layer's [height, width, "
                           "input channels, output channels]");
        }
        layout.lay_out_filter(nxgraph, filter, filter, perm);
      });
}

}  // namespace kestrova_qnf

// Layout layers: pad, concat, slice, transpose and reshape. Their parameters are found by
// position, in the order the writer stores them; integer lists travel in a parameter's
// Shape.
//
// pad [head, tail, value, and the "fusible" marker when the node had that key]; the value
// comes back in the field it was stored in (float32, or int16 for an integer).
// concat [axis]; slice [axes, begin, end, strides]; transpose [axes]; reshape [shape],
// whose target is the layer's own Shape.
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

void import_pad(QNFImporter& reader, const LayerView& layer) {
  Record keys{{"op", "pad"},
              {"input", reader.operand(layer, 0)},
              {"head", layer.Params(0).Shape()},
              {"tail", layer.Params(1).Shape()},
              {"value", layer.Params(2).number()},
              {"output_shape", layer.Shape()}};
  if (layer.ParamsLength() == 4) keys.set("fusible", 1);
  reader.add_layer_node(layer, keys, {keys.at("input").as_text()});
}

void import_concat(QNFImporter& reader, const LayerView& layer) {
  TextList values;
  for (std::size_t j = 0; j < layer.InputsLength(); ++j) values.push_back(reader.operand(layer, j));
  const Record keys{{"op", "concat"},
                    {"values", values},
                    {"axis", layer.Params(0).DataI16(0)},
                    {"output_shape", layer.Shape()}};
  reader.add_layer_node(layer, keys, values);
}

void import_slice(QNFImporter& reader, const LayerView& layer) {
  Record keys{{"op", "slice"},
              {"input", reader.operand(layer, 0)},
              {"axes", layer.Params(0).Shape()},
              {"begin", layer.Params(1).Shape()},
              {"end", layer.Params(2).Shape()},
              {"output_shape", layer.Shape()}};
  if (layer.ParamsLength() > 3) keys.set("strides", layer.Params(3).Shape());
  reader.add_layer_node(layer, keys, {keys.at("input").as_text()});
}

void import_transpose(QNFImporter& reader, const LayerView& layer) {
  const Record keys{{"op", "transpose"},
                    {"input", reader.operand(layer, 0)},
                    {"axes", layer.Params(0).Shape()},
                    {"output_shape", layer.Shape()}};
  reader.add_layer_node(layer, keys, {keys.at("input").as_text()});
}

void import_reshape(QNFImporter& reader, const LayerView& layer) {
  const IntList shape = layer.Shape();
  const Record keys{{"op", "reshape"},
                    {"input", reader.operand(layer, 0)},
                    {"shape", shape},
                    {"output_shape", shape}};
  reader.add_layer_node(layer, keys, {keys.at("input").as_text()});
}

}  // namespace

ImporterTable layout_importers() {
  return {{"pad", &import_pad},
          {"concat", &import_concat},
          {"slice", &import_slice},
          {"transpose", &import_transpose},
          {"reshape", &import_reshape}};
}

}  // namespace kestrova_qnf::qnf_reader

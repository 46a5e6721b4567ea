// Element-wise and activation layers: the operands come back under x (and y), in stored
// order; rsqrt takes its epsilon from its first parameter (float32, or int16 where the
// writer stored an integer) and softmax its axes from that parameter's Shape.
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

// What the one-operand layers read besides x: nothing, or their one parameter.
enum class Extra { none, epsilon, axes };

void import_unary(QNFImporter& reader, const LayerView& layer, const char* op, Extra extra) {
  Record keys{{"op", op}, {"x", reader.operand(layer, 0)}};
  if (extra == Extra::epsilon) keys.set("epsilon", layer.Params(0).number());
  if (extra == Extra::axes) keys.set("axes", layer.Params(0).Shape());
  keys.set("output_shape", layer.Shape());
  reader.add_layer_node(layer, keys, {keys.at("x").as_text()});
}

void import_binary(QNFImporter& reader, const LayerView& layer, const char* op) {
  const std::string& x = reader.operand(layer, 0);
  const std::string& y = reader.operand(layer, 1);
  reader.add_layer_node(layer, Record{{"op", op}, {"x", x}, {"y", y}, {"output_shape", layer.Shape()}},
                        {x, y});
}

#define KQ_UNARY_HANDLER(op, extra) \
  void import_##op(QNFImporter& reader, const LayerView& layer) { \
    import_unary(reader, layer, #op, extra);                       \
  }
#define KQ_BINARY_HANDLER(op) \
  void import_##op(QNFImporter& reader, const LayerView& layer) { import_binary(reader, layer, #op); }

KQ_BINARY_HANDLER(add)
KQ_BINARY_HANDLER(sub)
KQ_BINARY_HANDLER(mul)
KQ_BINARY_HANDLER(div)
KQ_UNARY_HANDLER(abs, Extra::none)
KQ_UNARY_HANDLER(sqrt, Extra::none)
KQ_UNARY_HANDLER(rsqrt, Extra::epsilon)
KQ_UNARY_HANDLER(sigmoid, Extra::none)
KQ_UNARY_HANDLER(tanh, Extra::none)
KQ_UNARY_HANDLER(relu, Extra::none)
KQ_UNARY_HANDLER(relu6, Extra::none)
KQ_UNARY_HANDLER(softmax, Extra::axes)

#undef KQ_UNARY_HANDLER
#undef KQ_BINARY_HANDLER

}  // namespace

ImporterTable elementwise_importers() {
  return {{"add", &import_add},         {"sub", &import_sub},       {"mul", &import_mul},
          {"div", &import_div},         {"abs", &import_abs},       {"sqrt", &import_sqrt},
          {"rsqrt", &import_rsqrt},     {"sigmoid", &import_sigmoid}, {"tanh", &import_tanh},
          {"relu", &import_relu},       {"relu6", &import_relu6},   {"softmax", &import_softmax}};
}

}  // namespace kestrova_qnf::qnf_reader

/*
 * Turns entries of a layer's node record into the shapes, parameters and operand roles that window
 * and weight layers are written with. The functions share no state: each reads the node it is
 * given, and append_pad_params also grows the caller's list. Required keys are read with at(),
 * optional ones with get() or get_or(), so an absent key is either an error or a chosen default.
 */
#include "kestrova_qnf/model_writer/encoders/window_steps.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"

namespace kestrova_qnf::window_steps {

using encoder_steps::Operands;
using encoder_steps::Param;

IntList output_shape(const Record& node) { return node.at("output_shape").to_int_list(); }

Param activation_param(const Record& node) {
  return Param::as_data("activation", node.get_or("activation", "linear"));
}

IntList conv_window(const Record& node, std::string_view key, std::size_t output_rank) {
  IntList values = node.at(key).to_int_list();
  if (values.size() == output_rank) return values;
  // With output_rank 4, [2, 3] becomes [1, 2, 3, 1]; entries after the second are not carried
  // over.
  return {1, checked_at(values, 0, key), checked_at(values, 1, key), 1};
}

IntList pool_window(const Record& node, std::string_view key, std::size_t output_rank) {
  IntList values = node.at(key).to_int_list();
  if (values.size() == output_rank) return values;
  // With output_rank 4, [3, 2] becomes [1, 3, 2, 1].
  values.insert(values.begin(), 1);
  values.push_back(1);
  return values;
}

void append_pad_params(std::vector<Param>& params, const Record& node) {
  const Value* head = node.get("head");
  const Value* tail = node.get("tail");
  if (!head || !tail) return;
  params.push_back(Param::in_shape("tail", tail->to_int_list()));
  params.push_back(Param::in_shape("head", head->to_int_list()));
}

Operands operands_with_optional_bias(const Record& node, const LayersMap& layers) {
  const Value* bias = node.get("bias");
  if (bias) {
    switch (bias->kind()) {
      case Value::Kind::int_list:
      case Value::Kind::double_list:
      case Value::Kind::text_list:
      case Value::Kind::list:
      case Value::Kind::array:
        throw TypeError("bias must name a node, not hold " + bias->repr());
      default:
        break;
    }
    // as_text() runs only for a text, so a numeric bias goes straight to the two-operand form.
    if (bias->is_text() && layers.contains(bias->as_text())) {
      return Operands::roles({"input", "filter", "bias"});
    }
  }
  return Operands::roles({"input", "filter"});
}

}  // namespace kestrova_qnf::window_steps

#pragma once
// The one routine behind the element-wise and shape layer encoders.
//
// Each of these encoders is a row of a member table: its layer type, its operand keys
// (role keys, or the operand list `values`), and optionally a reader that takes its named
// parameters from the node. write_member runs the shared encoder steps: name, Shape, then
// the parameters and the Inputs in the encoder's own order, then generate_layer. The
// parameters are read from the node only at their step, so the first missing key in the
// encoder's reading order is the one a KeyError names.

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf::layer_family {

// Reads an encoder's parameters from the node, in stored order.
using ParamReader = std::vector<encoder_steps::Param> (*)(const Record& node);

// Whether the parameters are written (and their keys read) before or after the operands.
enum class Order { params_first, inputs_first };

struct Member {
  qnfx::Op op;
  encoder_steps::Operands operands;
  ParamReader params = nullptr;  // none: the layer has no Params field
  Order order = Order::params_first;
};

LayerOffset write_member(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                         const Record& node, const AltName& alt_name, const Member& member);

// A parameter value carried as data, as the node holds it, except that an array of no
// dimensions (a single array element) counts as the number it holds: an integer for
// integer element types, a boolean for bool, a floating-point number otherwise.
Value scalar_data(const Value& value);

// The integer reading of a value: an integer as it is, a boolean as 1 or 0, a
// floating-point number truncated toward zero, a text that spells an integer, a
// one-element array as its element. `what` names the value in the error: TypeError for a
// kind with no integer reading (none, a list), ValueError for a text that is no integer
// or a number that is not finite or beyond 64 bits.
std::int64_t integer_reading(const Value& value, std::string_view what);

// 1 when the value tests true, else 0.
Value flag(const Value& value);

// The node's `axes` list as one parameter "axes" in the Tensor's Shape (softmax axes,
// transpose permutation).
std::vector<encoder_steps::Param> axes_params(const Record& node);

}  // namespace kestrova_qnf::layer_family

// Defines KestrovaExporter::export_<op> as one member of the family: the arguments after
// the op name initialise its layer_family::Member.
#define KQ_FAMILY_ENCODER(op_name, ...)                                                         \
  LayerOffset KestrovaExporter::export_##op_name(BetterBuilder& builder, DriverInterface&,     \
                                                 const LayersMap& layers,                      \
                                                 const std::string& name, Record& node,        \
                                                 const AltName& alt_name) {                    \
    static const layer_family::Member member{__VA_ARGS__};                                     \
    return layer_family::write_member(builder, layers, name, node, alt_name, member);          \
  }

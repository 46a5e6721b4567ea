/*
 * Compares the channel counts collected for one layer and throws at the first disagreement.
 * check_layer_channels() tests the recorded output count, then the bias, then the input channels.
 * The first two end in a plain ValueError and the last in an OperandShapeError, with the same
 * message frame. dim_or_unknown() gives -1 for an axis that does not exist, which makes the
 * matching comparison drop out.
 */
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"

#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"

namespace kestrova_qnf::weight_shapes {

namespace {

std::string inconsistent(const LayerChannels& layer, const std::string& why) {
  return fmt::format("{} '{}': {}; the model file is inconsistent", layer.op, layer.node, why);
}

[[noreturn]] void mismatch(const LayerChannels& layer, const std::string& why) {
  throw ValueError(inconsistent(layer, why));
}

// The number of values a shape holds, or -1 when a dimension is unknown.
std::int64_t known_size(const Shape& shape) {
  // Starting at 1 makes a bias without dimensions count as one value. All dimensions are
  // multiplied, so [1, 8] holds 8 values, and a 0 among them gives 0.
  std::int64_t n = 1;
  for (const std::int64_t d : shape) {
    if (d < 0) return -1;
    n = checked_mul(n, d, "Bias size");
  }
  return n;
}

}  // namespace

std::int64_t dim_or_unknown(const Shape& shape, std::int64_t axis) {
  const auto rank = static_cast<std::int64_t>(shape.size());
  // For rank 4, axis -1 reads entry 3, while -5 becomes -1 and is reported as unknown.
  const std::int64_t at = axis < 0 ? axis + rank : axis;
  return at < 0 || at >= rank ? -1 : shape[static_cast<std::size_t>(at)];
}

void check_layer_channels(const LayerChannels& layer) {
  const std::int64_t out = layer.weights_out;
  if (out >= 0 && layer.recorded_out >= 0 && layer.recorded_out != out) {
    mismatch(layer, fmt::format("the output shape gives {} channels, but the weights hold {} "
                                "output channels",
                                layer.recorded_out, out));
  }
  if (layer.bias) {
    const std::int64_t values = known_size(*layer.bias);
    // The weights take precedence, and the recorded count steps in when theirs is unknown. If both
    // are known they are equal by now.
    const std::int64_t expected = out >= 0 ? out : layer.recorded_out;
    if (values >= 0 && expected >= 0 && values != expected) {
      mismatch(layer, fmt::format("the bias holds {} values, but the layer has {} output "
                                  "channels",
                                  values, expected));
    }
  }
  // A group count below 1 skips the comparison, like an unknown count.
  if (layer.weights_in >= 0 && layer.data_in >= 0 && layer.groups >= 1) {
    // Weights with 4 input channels in each of 3 groups need an operand of 12 channels.
    const std::int64_t expected = checked_mul(layer.weights_in, layer.groups, "Input channels");
    if (expected != layer.data_in) {
      // The input's channels: a shape the operand arrives with.
      const std::string why =
          layer.groups == 1
              ? fmt::format("the input has {} channels, but the weights expect {}", layer.data_in, expected)
              : fmt::format("the input has {} channels, but the weights expect {} ({} groups of {})",
                            layer.data_in, expected, layer.groups, layer.weights_in);
      throw OperandShapeError(inconsistent(layer, why));
    }
  }
}

}  // namespace kestrova_qnf::weight_shapes

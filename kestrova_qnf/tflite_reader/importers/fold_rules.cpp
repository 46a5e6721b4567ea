#include "kestrova_qnf/tflite_reader/importers/fold_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf::tflite_reader {

namespace {

// A grid's vectors laid over an array: the channel of each flat position (all positions in
// channel 0 when both vectors hold one entry).
struct GridLayout {
  std::vector<double> scale;
  std::vector<std::int64_t> zero_point;
  std::int64_t channels = 1;  // entries along the grid's axis
  std::int64_t inner = 1;     // positions per step along it

  GridLayout(const Record& grid, const Shape& shape, const std::string& what) {
    const auto fail = [&](const std::string& why) {
      return ValueError("The grid of " + what + " does not fit its values: " + why);
    };
    scale = grid.at("quant_scale").to_double_list();
    zero_point = grid.at("zero_point").to_int_list();
    if (scale.empty() || zero_point.empty()) throw fail("a scale or zero-point vector is empty");
    if (std::max(scale.size(), zero_point.size()) == 1) return;
    const std::int64_t axis = grid.get_or("quant_axis", Value(0)).to_int();
    const std::size_t at = checked_index(axis, shape.size(), "quantized dimension");
    channels = shape[at];
    for (std::size_t i = at + 1; i < shape.size(); ++i) inner *= shape[i];
    for (const std::size_t n : {scale.size(), zero_point.size()}) {
      if (n != 1 && static_cast<std::int64_t>(n) != channels) {
        throw fail(std::to_string(n) + " values for the " + std::to_string(channels) + " channels of axis " +
                   std::to_string(axis));
      }
    }
  }
  // Scale and zero point of flat position i.
  std::size_t channel(std::int64_t i) const {
    return channels > 1 ? static_cast<std::size_t>((i / inner) % channels) : 0;
  }
  double scale_at(std::int64_t i) const { return scale.size() == 1 ? scale[0] : scale[channel(i)]; }
  std::int64_t zero_at(std::int64_t i) const { return zero_point.size() == 1 ? zero_point[0] : zero_point[channel(i)]; }
};

// Whether a result of `datatype` with `grid` stores integers on that grid.
bool stores_on_grid(DType datatype, const Record& grid) {
  return datatype.is_integer() && has_quant_grid(grid) && !grid.at("quant_scale").to_double_list().empty();
}

// The stored integers of `real` on `grid`: round(real / scale) + zero point, rounded half away
// from zero as TFLite's kernels round, converted to `datatype` (which saturates at its range).
NdArray on_grid(const NdArray& real, const Record& grid, DType datatype, const std::string& node) {
  const GridLayout layout(grid, real.shape(), "'" + node + "'");
  const NdArray values = astype(real, dtypes::float64);
  const double* v = values.data<double>();
  NdArray stored = NdArray::empty(dtypes::float64, real.shape());
  double* q = stored.data<double>();
  for (std::int64_t i = 0; i < stored.size(); ++i) {
    const double scale = layout.scale_at(i);
    if (!(scale > 0) || !std::isfinite(scale)) {
      throw ValueError("The values of '" + node + "' cannot be stored on their grid: its scale " +
                       std::to_string(scale) + " is not a positive number");
    }
    q[i] = std::round(v[i] / scale) + static_cast<double>(layout.zero_at(i));
  }
  return astype(stored, datatype);
}

}  // namespace

bool holds_quantized_integers(const Record& node) {
  const Value* value = node.get("np_tensor");
  const Value* scale = node.get("quant_scale");
  if (value == nullptr || scale == nullptr || !node.contains("zero_point")) return false;
  return value->is_array() && value->as_array().dtype().is_integer() &&
         !scale->to_double_list().empty();
}

NdArray stored_as(const NdArray& value, DType datatype) {
  if (value.dtype() == datatype || !datatype.is_numeric()) return value;
  return astype(value, datatype);
}

NdArray apply_activation(const NdArray& value, const std::string& activation) {
  if (activation == "relu") return clip(value, 0.0, std::numeric_limits<double>::infinity());
  if (activation == "relu6") return clip(value, 0.0, 6.0);
  if (activation == "tanh") return tanh(value);
  return value;
}

NdArray real_values(const NdArray& stored, const Record& grid, const std::string& what) {
  const GridLayout layout(grid, stored.shape(), what);
  NdArray real = astype(stored, dtypes::float64).copy();
  double* v = real.data<double>();
  const bool integral = stored.dtype().is_integer() || stored.dtype().is_bool();
  for (std::int64_t i = 0; i < real.size(); ++i) {
    // An integer minus its zero point exactly where int64 holds the difference.
    const std::int64_t z = layout.zero_at(i);
    std::int64_t d = 0;
    const double diff = integral && !__builtin_sub_overflow(stored.get_int(i), z, &d)
                            ? static_cast<double>(d)
                            : v[i] - static_cast<double>(z);
    v[i] = diff * layout.scale_at(i);
  }
  return real;
}

FoldResult fold_result(const TFLiteImporter& reader, const OutputTensor& out) {
  return FoldResult{out.name, TFLiteImporter::datatype_of(*out.tensor),
                    reader.quantization_keys(*out.tensor, out.name)};
}

std::optional<FoldInputs> fold_inputs(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                                      const FoldResult& result, std::span<const Record* const> operands,
                                      const FoldRule& rule) {
  bool quantised = false;  // an operand holds quantised integers
  bool one_grid = true;    // every operand stores on the result's grid
  bool shared = true;      // every operand stores on the first one's grid, of one scale
  for (const Record* operand : operands) {
    if (!TFLiteImporter::is_constant(*operand)) return std::nullopt;
    const bool q = holds_quantized_integers(*operand);
    quantised = quantised || q;
    one_grid = one_grid && q && same_quant_grid(*operand, result.grid);
    shared = shared && q && same_quant_grid(*operand, *operands[0]) &&
             operand->at("quant_scale").to_double_list().size() == 1 &&
             operand->at("zero_point").to_int_list().size() == 1;
  }
  const bool on_result_grid = stores_on_grid(result.datatype, result.grid);
  const bool linear = rule.activation == "linear";
  bool real = false;
  switch (rule.quantised) {
    case Quantised::moved:
      real = quantised && !linear;
      break;
    case Quantised::converted:
      break;
    case Quantised::requantised:
      real = (quantised || on_result_grid) && !(one_grid && linear);
      break;
    case Quantised::computed:
      real = quantised || on_result_grid;
      break;
  }
  // Stored integers moved into a result without a grid keep theirs where they share one.
  const bool moved = quantised && !real && rule.quantised == Quantised::moved && !on_result_grid;
  // Real values an integer result without a grid cannot hold, and integers moved from several
  // grids into a result without one: the layer computes it.
  if ((real && quantised && !on_result_grid && !result.datatype.is_float()) || (moved && !shared)) {
    reader.report_not_implemented(op);
    return std::nullopt;
  }
  FoldInputs in{{}, real, {}};
  if (moved) model_graph::copy_quant_keys(*operands[0], in.moved_grid, {.own_arrays = true});
  for (const Record* operand : operands) {
    const NdArray& stored = operand->at("np_tensor").as_array();
    const bool read_real = real && holds_quantized_integers(*operand);
    in.values.push_back(read_real ? real_values(stored, *operand, "an operand of '" + result.name + "'") : stored);
  }
  return in;
}

Folded fold_output(const NdArray& computed, const FoldResult& result, const FoldInputs& in, const FoldRule& rule) {
  const NdArray activated = apply_activation(computed, rule.activation);
  if (in.real && stores_on_grid(result.datatype, result.grid)) {
    return {on_grid(activated, result.grid, result.datatype, result.name), {}};
  }
  // Moved values keep their stored type, whatever type the model declares for the result.
  if (!in.real && rule.quantised == Quantised::moved) return {activated, in.moved_grid};
  return {stored_as(activated, result.datatype), {}};
}

void Folded::store_on(Record& node) const {
  node.set("np_tensor", value);
  node.update(grid);
}

}  // namespace kestrova_qnf::tflite_reader

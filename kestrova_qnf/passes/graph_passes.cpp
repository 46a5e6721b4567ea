/*
 * Turns a reader's result into the state that the passes work on. The constructor takes over the
 * graph, the boundary names and the layouts, then populate_tensors moves array payloads out of the
 * node records into tensor_dict, with PayloadArray converting plain numbers and nested lists on
 * the way. The options are copied in next, and the size of the collected constants is reported to
 * a new allocation budget last.
 */
#include "kestrova_qnf/passes/graph_passes.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

GraphPasses::GraphPasses(FromReaderResult, ReaderResult result, PipelineOptions options) {
  kx_nx_graph = std::move(result.graph);
  orig_inputs = std::move(result.inputs);
  orig_outputs = std::move(result.outputs);
  orig_input_layouts = std::move(result.input_layouts);
  orig_output_layouts = std::move(result.output_layouts);
  // Needs the graph moved in above, and must run before the byte count below, which reads
  // tensor_dict.
  populate_tensors();
  store_pipeline_options(options);
  // The reader ran outside the driver: the constants it returned stand for the model input.
  budget = std::make_shared<AllocationBudget>();
  std::uint64_t constant_bytes = 0;
  // Counts converted payloads at their array size: a list of two integers, stored as int64, adds
  // 16 bytes.
  for (const auto& [name, array] : tensor_dict) constant_bytes += array.nbytes();
  budget->note_input(constant_bytes);
}

void GraphPasses::store_pipeline_options(const PipelineOptions& options) {
  input_type = options.input_type;
  output_type = options.output_type;
  // A given list replaces the default instead of extending it, so an empty list skips nothing, not
  // even conv_mul4.
  skip_optimizations =
      options.skip_optimizations ? *options.skip_optimizations : TextList{"conv_mul4"};
  panel_shuffle = options.panel_shuffle;
  quant_tensor = options.quant_tensor;
  quant_channel = options.quant_channel;
  force_quant_tensor = options.force_quant_tensor;
  activation_datatype = options.activation_datatype;
  transpose_conv_filter_datatype = options.transpose_conv_filter_datatype;
}

namespace {
// A payload as an array: arrays as they are; numbers, booleans and (nested) lists of them
// as arrays of int64, float64 or bool, as the array facility builds them. Anything else is
// a TypeError naming the node.
class PayloadArray {
 public:
  // One object converts one payload: the shape, the entries and the flags accumulate and are not
  // reset, so each payload needs a fresh object.
  explicit PayloadArray(const std::string& node) : node_(node) {}

  NdArray operator()(const Value& payload) {
    if (payload.is_array()) return payload.as_array();
    measure(payload);
    collect(payload, 0);
    // The widest kind seen decides the type: [1, 2.5] gives float64, [true, 2] gives int64 {1, 2},
    // and [true, false] gives bool. An empty list has no entry to judge by and becomes a float64
    // array of shape {0}.
    if (has_double_ || doubles_.empty()) {
      return NdArray::from_doubles(dtypes::float64, doubles_, shape_);
    }
    const NdArray ints = NdArray::from_ints(dtypes::int64, ints_, shape_);
    return has_int_ ? ints : astype(ints, dtypes::bool_);
  }

 private:
  static constexpr std::size_t kMaxDepth = 32;

  [[noreturn]] void refuse(const std::string& why) const {
    throw TypeError("np_tensor of node " + node_ + " " + why);
  }

  static std::size_t list_size(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::int_list: return v.as_int_list().size();
      case Value::Kind::double_list: return v.as_double_list().size();
      case Value::Kind::list: return v.as_list().size();
      default: return 0;
    }
  }
  static bool is_list(const Value& v) {
    return v.is_int_list() || v.is_double_list() || v.is_list();
  }
  static Value entry(const Value& v, std::size_t i) {
    if (v.is_int_list()) return Value(v.as_int_list()[i]);
    if (v.is_double_list()) return Value(v.as_double_list()[i]);
    return v.as_list()[i];
  }

  // The shape, read along the first entries.
  void measure(const Value& v) {
    for (Value cur = v; is_list(cur);) {
      // The limit also bounds the recursion in collect, which refuses any list deeper than the
      // measured shape.
      if (shape_.size() == kMaxDepth) refuse("is nested too deeply");
      const std::size_t n = list_size(cur);
      shape_.push_back(static_cast<std::int64_t>(n));
      // An empty list has no first entry to descend into; [[], []] ends with shape {2, 0}.
      if (n == 0) break;
      cur = entry(cur, 0);
    }
  }

  void collect(const Value& v, std::size_t depth) {
    if (is_list(v)) {
      const std::size_t n = list_size(v);
      // Checks every list against the shape from the first entries. [[1, 2], [3]] measures {2, 2}
      // and fails at the second inner list; [1, [2]] measures {2} and fails because the inner list
      // lies too deep.
      if (depth >= shape_.size() || shape_[depth] != static_cast<std::int64_t>(n)) {
        refuse("is a ragged list");
      }
      for (std::size_t i = 0; i < n; ++i) collect(entry(v, i), depth + 1);
      return;
    }
    // Catches a number where a list is due: [[1], 2] measures {2, 1}, but the 2 sits at depth 1.
    if (depth != shape_.size()) refuse("is a ragged list");
    switch (v.kind()) {
      // Leaves has_int_ unset, which is how a payload of booleans alone is told apart later.
      case Value::Kind::boolean: push_int(v.as_bool() ? 1 : 0); return;
      case Value::Kind::integer:
        has_int_ = true;
        push_int(v.as_int());
        return;
      case Value::Kind::number:
        has_double_ = true;
        doubles_.push_back(v.to_double());
        return;
      default: refuse(std::string("holds a ") + v.kind_name() + ", not numbers");
    }
  }

  void push_int(std::int64_t x) {
    // Integers go into both vectors because a double may still follow. doubles_ therefore holds
    // every entry in order, while ints_ is complete only as long as no double was seen.
    ints_.push_back(x);
    doubles_.push_back(static_cast<double>(x));
  }

  std::string node_;
  Shape shape_;
  std::vector<std::int64_t> ints_;
  std::vector<double> doubles_;
  bool has_int_ = false;
  bool has_double_ = false;
};
}  // namespace

void GraphPasses::populate_tensors() {
  tensor_dict.reserve(kx_nx_graph.number_of_nodes());
  constexpr std::string_view kPayloads[] = {"np_tensor", "state_values"};
  for (auto& [name, record] : kx_nx_graph.nodes_with_data()) {
    // One walk over the keys of each node finds which payloads it holds, if any.
    bool holds[2] = {false, false};
    for (const auto& entry : *record) {
      // Comparing lengths first means that the text is compared only for keys of 9 or 12
      // characters.
      if (entry.first.size() == kPayloads[0].size()) {
        holds[0] = holds[0] || entry.first == kPayloads[0];
      } else if (entry.first.size() == kPayloads[1].size()) {
        holds[1] = holds[1] || entry.first == kPayloads[1];
      }
    }
    // A state's values (reader_common's hold_as_state) are its variable's array.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!holds[i]) continue;
      tensor_dict.set(name, PayloadArray(name)(record->at(kPayloads[i])));
      // The key goes only after the conversion has read it, and outside the walk over the record's
      // entries, which erasing would disturb.
      record->erase(kPayloads[i]);
    }
  }
}

}  // namespace kestrova_qnf

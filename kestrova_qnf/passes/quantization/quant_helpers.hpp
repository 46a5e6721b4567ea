#pragma once
// Small helpers shared by the quantisation and datatype passes (beside the driver-wide ones
// of pass_helpers.hpp): quantisation-parameter arrays, the zero-point shift between int8
// and uint8, the checks on the boundary-type options and the boundary nodes they add.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {
class GraphPasses;
}

namespace kestrova_qnf::quant {

// Whether the node has a `datatype` equal to `type` (a node without one never has).
bool has_datatype(const Record& node, DType type);
// int8 or uint8: the two types that move into each other by a zero-point shift.
bool is_int8_or_uint8_type(DType type);
// The node's element type; float32 when it has no `datatype` (or none that names a type).
DType datatype_or_float32(const Record& node);

// The array under a quantisation key (`quant_scale`, `zero_point`); KeyError when the key
// is missing, TypeError when it holds no array.
const NdArray& param_array(const Record& node, std::string_view key);

// The filter of a conv when it is an int8 constant with `quant_scale` and `zero_point`
// that convs alone read, each as its filter, and that is no model output (the filters whose
// quantisation the filter passes convert in place), else nullptr.
Record* int8_constant_filter(const GraphPasses& driver, Graph& graph, const Record& conv);

// The bias that the convs of `filter` read as `bias`, for a filter pass that has just changed
// the filter's grid to requantise along with it: `bias` itself where those convs are its only
// readers and it is no model output; otherwise a copy of it (fusion::add_constant_copy) that
// those convs read from now on, while every other reader (a model output, another node, a conv
// of another filter, a conv of the filter that reads it in another role too) keeps `bias` and
// the model's values. Called only once the pass changes the filter: a filter it leaves as it is
// leaves its biases shared.
std::string bias_of_filter(GraphPasses& driver, const std::string& filter, const std::string& bias);

// The conv layers of `graph` in the order of their names: the requantisation passes take the
// filters in that order, so which convs read a copy of a bias that convs of two filters share
// (bias_of_filter) follows from the graph, not from the order of its nodes.
std::vector<std::string> convs_by_name(Graph& graph);

// What a node is, as an operand's cause is said: "a model input", "a float32 constant" (its
// element type), or "computed by the model (op add)".
std::string operand_kind(const Record& node);

// Why a float conv computes in float where the filter passes would take its filter: it reads
// an int8 constant filter with `quant_scale` (one scale where `one_scale`, several otherwise)
// through a dequant and its input through a dequant, yet float values are read from it (a
// float node reads its result, more nodes than one quant do, or the model delivers it as an
// output), where a quantised conv gives its result to one quant alone; or its result goes to
// one quant alone, yet its bias is no dequant of int32 values (a model input, a float constant
// or a computed tensor), which a quantised conv needs on the grid of its input and filter.
// The text names the conv, the filter and what keeps it in float; nothing for any other conv.
std::optional<std::string> float_conv_cause(const GraphPasses& driver, const std::string& conv_name,
                                            const Record& conv, bool one_scale);

// The zero point of a tensor that moves from int8 to uint8 (+128) or from uint8 to int8
// (-128), stored in the target type: the represented real values stay the same. Only
// these two moves exist; anything else, or a zero point that leaves the target's range,
// is a ValueError naming `node`.
NdArray shift_zero_point(const NdArray& zero_point, DType from, DType to, std::string_view node);

// The element type that the option `input_type` / `output_type` requests: "float32",
// "int8" or "uint8"; empty for "none". Any other text is a ValueError (the passes would
// loop on it).
std::optional<DType> requested_boundary_type(std::string_view option, std::string_view value);

// Says on standard error that the option `option` (input_type or output_type) changes
// nothing when every model input or output (`role`) in `names` has the element type
// `target` already; returns whether it did.
bool note_boundary_types_kept(const Graph& graph, const std::vector<std::string>& names, DType target,
                              std::string_view option, std::string_view role);

// Checks that a model input or output `node` (`role`: "input" or "output", which names the
// option input_type or output_type) can be moved to `target`: a float32 tensor can, and so can
// one on a quantisation grid of int8 or uint8 (to the other one, by a shift of the zero point) or
// of any integer type (to float32). A ValueError names the option, the tensor and the cause
// otherwise: integers of another type (int32, say, which int8 values cannot hold), plain integers
// without a grid (an output of them may still become float32: their values as they are), and a
// float16, float64 or bool tensor, which carries no quantisation.
void check_boundary_move(std::string_view role, const std::string& name, const Record& node, DType target);

// Replaces every entry equal to `from` (an output the model lists twice is handed over in
// both places); returns whether one was found.
bool replace_each(std::vector<std::string>& names, const std::string& from,
                  const std::string& to);

// Adds `name` as a float32 dequant of `source` with a copy of `shape` (no other keys).
void add_dequant_node(Graph& graph, const std::string& name, const std::string& source,
                      const Value& shape);

// Moves every consumer of `from` except those in `keep` to `to` (edges and operand
// references); the kept ones go on reading `from`.
void move_consumers_except(GraphPasses& opt, const std::string& from,
                           const std::string& to, const std::vector<std::string>& keep);

}  // namespace kestrova_qnf::quant

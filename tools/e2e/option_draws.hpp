#pragma once
// Options of the end-to-end check that change what a conversion is asked for, drawn per
// network beside the generator's own (onnx_generator.hpp), and what each asks of the file:
//
// - --subgraph-outputs at inner tensors: now and then one that is a model output already, one
//   whose cut leaves a model input unneeded, one inside a pattern the converter folds (a
//   result a QuantizeLinear reads, a convolution result a Relu or Clip reads, a Pad in front
//   of a window); --subgraph-inputs at an inner tensor (now and then one output of a Split,
//   the node kept for the other where the outputs need it). The reference is ONNX Runtime on the
//   network's own cut (cut_network: the cut outputs as its outputs; the cut inputs as its
//   inputs, fed values of their own, the part in front of them gone and the model inputs
//   nothing behind the cut reads with it). The TFLite and ONNX forms convert the network with
//   the options (the ONNX form records the shape of a cut input, as exporters do, or now and
//   then leaves it to --default-shape); the NNEF and ZIdud forms, whose routes refuse the
//   options by name, convert the cut network without them; the QNF form reads back the file
//   the ONNX form converts to, without them.
// - --output-names (now and then with --input-names), also on networks that list one tensor
//   twice among their outputs or list a model input as an output: the file's inputs and
//   outputs carry the requested names, each with the model's values, shape and type. Where
//   --quant-channel or --quant-tensor requantises a conv whose int32 bias is read elsewhere too,
//   now and then an output or input named '<bias>_of_<filter>' (the stored constants' names),
//   the name the converter gives that conv's own copy of the bias: the copy takes another; so,
//   where convs alone share a float filter, '<filter>_copy1' (the copy the second conv reads), and
//   where a Concat joins more than 16 operands, '<concat>_split_0' (its first part).
// - ONNX model inputs whose shape is not recorded, or recorded with open dimensions (named or
//   unknown, the batch among them), with the --default-shape that closes them as the README
//   reads it: N,H,W,C, laid out as N,C,H,W for an input that reaches a window (Conv, pooling,
//   BatchNormalization, Resize) through operations that keep the layout. Now and then a
//   --default-shape that gives such an input one open extent one larger than its own, where a
//   node reading it, directly or through operations that keep its extents, cannot take that
//   (an Add, Sub, Mul, Div or Pow beside an operand of that extent, a Concat beside one along
//   another axis, a Conv's or BatchNormalization's channels, a MatMul's or Gemm's inner
//   extent, a Reshape to fixed sizes): refused, and the refusal must name the input
//   (unfit_default_shape_input), unless the model is refused with the shape that fits as well.
//   An extent that operands alone do not take is drawn first; where none is, the draw now and
//   then adds such an operand: an Add or Mul of the input and a constant of that extent, read
//   first, its result a model output of its own. Now and then an input of other than four
//   dimensions with an open dimension (refused naming it).
// - --quant-channel where a quantised convolution (one the converter folds: its input on one
//   scale, its result read by one QuantizeLinear alone) reads an int8 filter of one scale (and
//   now and then where none does: said, the file as without it): the reference is the network
//   with that filter's integers stretched per output channel as the option does (each channel
//   about its zero point to the int8 range, its scale shrunk by the same factor, the int32
//   bias following; below operator set 13, whose DequantizeLinear has one scale, the stretched
//   filter and bias as float constants of their real values). --quant-tensor on int8 filters
//   of one scale per channel likewise (each channel requantised onto the largest scale). A
//   filter several such convs read is requantised for each (each bias onto its own conv's
//   grid); --quant-tensor is then drawn more often, and most often with --skip-optimizations
//   shared_const_split, so that the pass meets the one filter for all of them. An int32 bias
//   that another node reads too, or that the model delivers, is requantised in a copy the conv
//   reads: every other reader keeps the model's integers and grid (the options are drawn more
//   often where there is one). Networks that hold a quantised conv of one input channel (the
//   TFLite form writes it on stored int8 integers without these options) leave both options out
//   most of the time, but where such a bias is. Only the forms whose model holds those filters
//   take that reference (FormRequest::requantised: ONNX, QNF, and TFLite where it writes every
//   such conv on stored int8 integers, tflite_holds_requantised_convs); the others are compared
//   with the network as it is, and the converter must say that the option changes nothing
//   there, and change something exactly where the reference requantises a filter. --activation-datatype uint8 and
//   --transpose-conv-filter-datatype uint8 keep every real value: an int8 output may come as
//   uint8 with its zero point moved up by 128. --output-type and --input-type: every output
//   (input) of that element type, holding the model's real values on the grid of the
//   model's quantised tensor (within a step; an input on the grid of the QuantizeLinear that
//   reads it, input_quantizer); model inputs are then fed values on their grid. --input-type is
//   drawn more often where an input is read by a QuantizeLinear and another node, or reaches a
//   QuantizeLinear through a chain of nodes that only move its values (Transpose, Reshape, ...).
//   In half of the networks whose model inputs that are not float are int8 or uint8 inputs on a
//   stored grid (stored_input_grid: DequantizeLinears or QLinear operators of one grid read them,
//   directly or through moves), drawn on a stream of its own, --input-type int8, uint8 or
//   float32: the file's input is fed the same integers, those moved by 128, or their real values
//   (file_input_values) while ONNX Runtime takes the model's integers, and a refusal calling
//   such an input plain integers is a failure.
//   Both also where a model input is listed as an output: such an output keeps the model's
//   type and values under --input-type (a dequant of the input), takes the type --output-type
//   asks (on the input's grid), and where it so ends up of another type than the input, needs
//   a name of its own from --output-names (without one, or with the input's, the conversion is
//   refused: own_name_refusal); now and then drawn so on purpose in QDQ networks, with and
//   without --output-names, now and then with the outputs kept to the input and those on grids
//   (the others dropped), most often then under both options of one type (the TFLite form then
//   has the model take the input's stored integers: an int8 or uint8 model input that is an
//   output too). --output-type is not drawn where an output holds int64 values (int64_delivery
//   says what is asked of those).
//
// The options are recorded in Network::options (and the open shapes in
// Network::recorded_shapes), so that a failure prints them and a finding replays them; the
// shrinker keeps them meaningful (keep_options_meaningful).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "tools/e2e/forms.hpp"
#include "tools/e2e/network.hpp"

namespace kestrova_qnf::e2e {

// The form Network::must_convert names for a model output that nodes only moving values make of
// a model input that --input-type puts on a grid, under --output-type int8 or uint8: the
// converter refuses such an output naming it unquoted, a refusal the check holds against it alone.
inline constexpr const char* kOutputMovedFromATypedInput =
    "an output that moves make of a model input on the grid --input-type gives it";

// Draws the options above for a generated network (from a stream of its own, so that the
// generator's draws stay as they are) and records them.
void draw_request_options(Network& network);

// The value of an option in a list of qnf-convert's words (nothing when it is not given),
// and the names of a list option.
std::optional<std::string> option_value(const std::vector<std::string>& options, const std::string& flag);
std::vector<std::string> option_names(const std::vector<std::string>& options, const std::string& flag);

// The network with the cut that --subgraph-outputs and --subgraph-inputs ask for.
Network cut_network(const Network& network);
// What ONNX Runtime computes the reference on: the cut network, with the filters that
// --quant-channel and --quant-tensor requantise requantised as they do (where `requantised`:
// for a form whose model holds those filters, FormRequest::requantised).
// With `--copy-layers SRC:TGT` into a constant, the file holds TGT as its state: the reference
// is the network run kCopyRuns times on the same inputs, TGT zeros in the first run and SRC of the
// run before in each later one, in one network; the outputs of the runs before the last are named
// copy_run_name(run, output), run counted from 1, ahead of the last run's, which keep their names.
// TGT delivered as an output gives in each run the state that run's layers read (an Identity of it).
Network reference_network(const Network& network, bool requantised = true);
constexpr int kCopyRuns = 3;
std::string copy_run_name(int run, const std::string& tensor);
// The convolutions of the request's cut whose filters `flag` (--quant-channel or
// --quant-tensor) requantises in the reference (none where the option is not given).
std::vector<std::string> requantised_convs(const Network& network, const std::string& flag);
// Whether the values of `tensor` reach a model output of `network`: a Shape reads only its
// input's extents, which the converter knows, so what the outputs see only through Shape
// nodes leaves the converted model with the Shape's constant.
bool values_reach_an_output(const Network& network, const std::string& tensor);

// The model input whose default shape, as the request gives it (--default-shape, or the
// built-in 1,224,224,3), does not fit a node that reads it (an extent the ONNX form leaves open
// that an operand beside it or the node itself does not take: the conversion must be refused
// naming the input), or nothing.
std::optional<std::string> unfit_default_shape_input(const Network& network);
// `options` (a form's share of the network's) with the --default-shape that gives that input
// its own shape, where there is one.
std::vector<std::string> with_fitting_default_shape(const Network& network, std::vector<std::string> options);

// Whether a cut option names the tensor (a form keeps such a tensor under its name).
bool named_by_cut(const Network& network, const std::string& tensor);
// The tensors that --subgraph-inputs names and whose shape the ONNX form records.
std::vector<std::string> recorded_cut_inputs(const Network& network);

// What one form is given: the network it writes (with the options its writer reads), the
// options of its conversion, and why it cannot take the request ("" when it can).
struct FormRequest {
  Network network;
  std::vector<std::string> options;
  std::string skip;
  // Whether the form's model holds the int8 filters of the quantised convolutions, which
  // --quant-channel and --quant-tensor requantise (the ONNX form; the QNF form's file holds
  // them requantised by its first conversion; the TFLite form where it writes each of them on
  // stored int8 integers, tflite_holds_requantised_convs): the reference requantises them.
  // Otherwise the TFLite form writes each stored filter read by a DEQUANTIZE, which the
  // converter reads as float values, and the NNEF and ZIdud forms are float: the options
  // change nothing there.
  bool requantised = true;
};
FormRequest form_request(const Network& network, const ModelForm& form);
// The form's model of the request, with the layouts of the cut tensors it holds NHWC.
WrittenModel write_request(const ModelForm& form, const FormRequest& request, const std::filesystem::path& dir);

// What the options of a conversion promise at the file's boundary, for a reference whose
// inputs and outputs are `inputs` and `outputs` (in order).
struct BoundaryRequest {
  std::map<std::string, std::string> input_names;  // reference input -> the file's name
  std::vector<std::string> output_names;           // per reference output: the file's name
  std::string input_type, output_type;             // "" where the model's types stay
  bool uint8_activations = false;  // an int8 output may come as uint8 (zero point + 128)
};
BoundaryRequest boundary_request(const std::vector<std::string>& options, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs);

// The grid of a model output's values in the reference network (the QuantizeLinear that
// makes it, or the DequantizeLinear that makes a float one, also behind nodes that move the
// values: transposes, and reshapes and the like of a grid of one scale or of one that keeps
// the axis of its scales whole; of an output that is
// a model input, the input's grid under --input-type; of a constant of stored integers, the grid
// of the DequantizeLinears that read it where they share one: one that several grids read has
// none of its own, and is delivered as the model's integers): scales and zero points, per entry
// of `axis` or one.
struct OutputGrid {
  std::vector<double> scale;
  std::vector<double> zero;
  std::optional<std::int64_t> axis;
  std::string type;  // "int8" or "uint8"
};
std::optional<OutputGrid> output_grid(const Network& reference, const std::string& output);

// The QuantizeLinears whose grid a float model input may take under --input-type: each reads the
// input, directly or through nodes that only move its values (Identity, Reshape, Flatten,
// Squeeze, Unsqueeze, Transpose, each reading the one before as its data operand), to whatever
// shape and whatever else reads those nodes; one whose values reach no output does not count.
std::vector<const Node*> input_quantizers(const Network& reference, const std::string& input);
// Of those, the QuantizeLinear whose grid the input takes, whatever the order of the input's
// readers: the one of the largest scale (the widest range of values), of two with that scale the
// one whose result's name sorts first. Nothing where none reads it. (--input-type is drawn only
// where each of them has one scale: a grid of several scales passes only through moves that keep
// its axis whole.)
const Node* input_quantizer(const Network& reference, const std::string& input);
// The grid of a model input's values where --input-type asks quantised inputs: the grid the
// input takes (that of input_quantizer, else 1/128 about 0 or 128; its type the stored type of
// that grid), or nothing. on_input_grid returns `values` on that grid (as they are without
// one), the values the input is then fed.
std::optional<OutputGrid> input_grid(const Network& reference, const std::string& input);
NdArray on_input_grid(const Network& reference, const std::string& input, NdArray values);

// The grid of an int8 or uint8 model input's stored integers: where every node that reads them,
// directly or through nodes that only move them (Identity, Reshape, Flatten, Squeeze, Unsqueeze,
// Transpose, Slice, a Concat of one tensor with itself), is a DequantizeLinear or a QLinear
// operator reading them as its first operand, all on one grid (one of several scales only where
// the moves are transposes, unsqueezes, slices and concats, which keep its axis whole), and none
// of those tensors is a model output: the converter makes the input a quantised input on that
// grid, which --input-type int8, uint8 and float32 take. Nothing otherwise.
std::optional<OutputGrid> stored_input_grid(const Network& reference, const std::string& input);
// What the file's input is fed for the reference's values `given` of `input` under `--input-type
// asked` ("" where none is asked): an int8 or uint8 input on a stored grid takes the same
// integers (its own type), those integers moved by 128 (the other integer type, its zero point
// moved so), or their real values scale * (q - zero) (float32); anything else as given.
NdArray file_input_values(const Network& reference, const std::string& input, const NdArray& given,
                          const std::string& asked);

// Why the conversion must be refused ("" where it converts): a model output that is a model
// input too and ends up of another element type than the input (--input-type int8 or uint8
// leaves a float one float32, and any --input-type an int8 or uint8 one of its own type, float32
// too; --output-type asks another type than the input's; the real values of an int8 or uint8
// input under --input-type float32 and --output-type float32 are two tensors) needs a layer of its
// own, and so a name of its own: --output-names gives it one (a name other than the
// input's), or --input-names leaves it the model's by renaming the input. Where the input and the output end up of one type, on one grid, the output is
// the input itself and keeps its name.
std::string own_name_refusal(const Network& reference, const std::vector<std::string>& options);

// What a file holds for a model output of int64 elements (the one place this is said): a
// constant, or a tensor whose values the model fixes (a Shape result), whose values int32 holds
// is delivered as int32 with the same values; a model input of int64 is delivered by the input
// itself (int64), or refused naming it; anything else (a value int32 does not hold, a tensor
// the model computes otherwise) is refused naming the tensor. Nothing for an output of another
// type.
struct Int64Delivery {
  std::string type;     // the element type the file delivers it in; "" where it must be refused
  std::string refusal;  // why it may be refused (must be, where `type` is ""), naming the tensor
};
std::optional<Int64Delivery> int64_delivery(const Network& reference, const std::string& output);

// What the network draws, for the totals: each option drawn and each form of a request
// ("--subgraph-outputs at a model output", "an output listed twice", ...), and the draws of
// docs/e2e-check.md's table that it holds ("drawn: ...", held_draws).
std::vector<std::string> drawn_features(const Network& network);

// After a shrinking step from `before` to `after`: the options of `after` fitted to it (a cut
// whose tensor went is dropped, names follow the outputs and inputs that stay, the default
// shape follows the open input).
void keep_options_meaningful(const Network& before, Network& after);
// Smaller requests of the same network: one option (or one name of a cut) fewer.
std::vector<Network> with_fewer_options(const Network& network);

}  // namespace kestrova_qnf::e2e

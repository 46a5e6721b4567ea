#pragma once
// Seeded random networks for the end-to-end check, in ONNX terms (network.hpp).
//
// What a network may hold:
// - operator sets 11 to 17 (18 where a Split into num_outputs parts is drawn, below); one to three float model inputs of rank 1 to 4 with odd and
//   even extents (and now and then one or two more of a form drawn at the end, below),
//   sometimes one that no node reads; 4-D inputs are NCHW and may reach both
//   layout-sensitive nodes (Conv, pooling, BatchNormalization, Resize, Pad) and layout-free
//   ones (element-wise, Reshape, Transpose, ReduceMean, Softmax, Concat, Slice, ...);
// - float networks, and QDQ networks (QuantizeLinear / DequantizeLinear around each
//   operation, as exporters write them: int8 and uint8, zero points other than 0, per tensor
//   and per axis on filters, on Gemm/MatMul weights and on activations along axis 1; int32
//   biases on the product of the input and filter scales);
// - the operators: Conv (grouped, depthwise, strided, dilated, explicit, SAME and VALID
//   padding), ConvTranspose, MaxPool, AveragePool (ceil_mode, count_include_pad),
//   GlobalAveragePool, GlobalMaxPool, BatchNormalization, Resize (nearest and linear, integer
//   scales), Pad, Relu, LeakyRelu, Sigmoid, Tanh, Exp, Log, Clip (0 and 6), Identity, Add, Sub,
//   Mul, Div, Pow, Softmax, Gemm, MatMul, Reshape, Flatten, Transpose, Squeeze, Unsqueeze,
//   Concat, Slice, Split, Gather, Expand, ReduceMean (axes of every kind: none given, all,
//   some, negative, the spatial ones, one; keepdims given or left to its default), and in
//   portable networks (below) ReduceMax, ReduceMin and ReduceSum, which the ONNX reader does
//   not import (the ONNX and TFLite forms are refused by the README's row);
// - broadcast operands that are constants (scalars, per-channel, last-axis, whole) or
//   computed (a ReduceMean of the same tensor), tensors read by several nodes, constants
//   shared by consumers of different kinds (a conv bias that is also an Add operand), and
//   intermediate tensors (float and quantised) that are model outputs too, most often a
//   float result that a QuantizeLinear also reads (above all of Exp, ReduceMean and pooling,
//   and of Conv, ConvTranspose, Add and Sub), a QuantizeLinear right behind such an operator,
//   a mean over H and W down to [N, C] that other nodes read, a dequantised weight, and the
//   result of a transpose pair that cancels (of a model input or of a tensor read elsewhere);
// - in QDQ networks, convs whose filter or bias a DequantizeLinear computes and whose result
//   a float node reads right away (an Add or Mul of a constant, Softmax, Flatten,
//   GlobalAveragePool), convs of an input quantised per channel (most often without a bias),
//   and Clips of stored integers; Pow of a tensor of rank 0 by an exponent of shape [1];
// - a Relu or Clip (0, 6) right behind convolutions, products, windows and element-wise
//   sums; convs of 12 or 24 output channels (several panels of --panel-shuffle); a
//   ConvTranspose that reads the filter of a Conv (the transposed values: the same tensor
//   in TFLite's layout); stacks (Unsqueezes on one new axis joined by a Concat), those of
//   4-D tensors (5-D) read at once by a mean over the new axis or a reshape back to four
//   dimensions;
// - networks of int32 tensors (about one in twelve): int32 model inputs through Add, Sub,
//   Mul and Div (truncating) with int32 constants and each other, ReduceMean and Transpose;
// - about one network in two (kPortableShare) kept to what NNEF and the ZIdud IR write as
//   well: float tensors, ungrouped convolutions, no Clip, Resize or ConvTranspose, pooling
//   without ceil_mode, pads of zeros, unit slice steps, 2-D matmuls, normalisations of 2-D
//   and 4-D tensors, no input that nothing reads;
// - among the random steps (kAimedShare), forms that random steps make too rarely, each what
//   a pass folds or a format writes in a way of its own: Conv -> BatchNormalization and Conv
//   -> Mul -> Add (one factor or value per channel, or one) of square outputs, with filters
//   and biases of their own (the folds into a conv); ConvTranspose padded as TFLite's SAME
//   (the pads of a SAME conv from the output back to the input, the odd one behind); dilated
//   convs of stride 1 (TFLite's SPACE_TO_BATCH_ND form); MatMul -> Reshape ->
//   BatchNormalization -> Reshape (the fold into a matmul, now and then of a computed
//   right-hand operand); a QDQ conv of an int8 filter of one scale on an input of one
//   scale, its result quantised (what --quant-channel and --quant-tensor requantise);
//   concats of more than 16 operands; outside QDQ networks, a Conv that reads one constant as
//   its input and its filter (NNEF's conv(w, w));
// - in networks of float tensors, now and then a constant (an initializer) as a model output:
//   one nothing reads, most often of [1, C] ([1, 1] too) and of ranks 0 to 4, one of [1, C]
//   holding a conv bias's values (the NNEF form has the conv read it as its bias), or a
//   constant that nodes read (a filter, an operand, a scalar); now and then through an
//   Identity;
// - among the random steps (kPassPatternShare), the forms of rewrites that only some readers
//   leave to the passes: arithmetic of constants (Add, Sub or Mul of two, now and then times a
//   third, a Reshape of one, a Pow of one by -0.5) that an element-wise node reads, which NNEF
//   and the ZIdud IR keep for the constant folding (the power as rsqrt); a PRelu of one slope
//   per channel or one for all, all 0 about half the time (a relu to the converter), else all
//   0 but one or of both signs, which TFLite and NNEF carry (the ONNX reader imports no
//   PRelu: that form is refused by the README's row);
//   a nearest Resize by 2 that reads entry i / 2, which the TFLite form writes now and then as
//   the concatenations and reshapes of either upsampling chain the converter makes one
//   resize; a Sigmoid between a DequantizeLinear and a QuantizeLinear of one scale and one
//   integer type, which the TFLite form writes now and then as one LOGISTIC of stored
//   integers (a quantised sigmoid, which the converter expands);
// - a network ends now and then in a form of its own (drawn from a stream of its own, so that
//   the steps before it stay as they are): most networks of operator set 13 or later that are
//   not kept portable in a QDQ conv of one input channel quantised to int8 on one scale, by an
//   int8 filter of zero points 0, most often of one scale per output channel (TFLite int8
//   models hold it as a depthwise conv), or in two QDQ convs reading one int8 filter of one
//   scale per output channel, each with an int32 bias of its own (what --quant-tensor
//   requantises once for both), a quantised island in a float network; a portable network
//   now and then in a stack of fewer than four dimensions (the ZIdud IR's Pack);
// - the filter of a conv that --quant-channel requantises, now and then a model output too, and
//   now and then its int32 bias too, or another node reading that bias (below);
// - drawn once the random steps are done, from a stream of their own (so that the steps of a
//   network stay as they are), in networks not kept portable one of: a quantised conv whose
//   filter --quant-channel (one scale) or --quant-tensor (one scale per output channel)
//   requantises, on an int8 input of one scale, whose int32 bias another node reads too (the
//   model's outputs, most often the bias itself; an Identity or a Reshape to [1, C] delivered as
//   one; a Mul by a constant), now and then with a second conv of the same input and bias, by
//   another filter on the same grid or by the same one; a dilated conv of stride 1 (dilation 2
//   or 3, ungrouped or depthwise, explicit pads) whose result only a Slice of its height and
//   width reads (unit steps, starts and ends from the front), most often starting past the
//   top or left pad or ending before the bottom or right one by more than that pad (the TFLite
//   form folds it into the BATCH_TO_SPACE_ND's crops, which then pass the pads), its result
//   going on as any other; an operator on int8 operands of one
//   scale (Add, Sub, Mul, Div by an int8 constant, Concat, MaxPool, AveragePool, Gemm, Conv,
//   depthwise Conv, ConvTranspose; weights int8 of zero points 0, one scale per output channel
//   most often from operator set 13, biases int32) with one of the activations TFLite fuses
//   behind it (Relu, Clip to [0, 6] or to [-1, 1], Tanh, the sign bit as Relu(Sign(Neg(x))), or
//   none; those the converter refuses least often), its result quantised to int8 on one scale by
//   a QuantizeLinear that alone reads it; a float operator TFLite fuses an activation into with
//   one of those activations right behind it; int64 tensors as model outputs (an int64
//   constant a node reads, one that nothing reads and now and then holds a value int32 does not,
//   the Shape of a computed tensor, an int64 model input that nothing reads); or, in operator
//   set 13 or later (the network's set raised to 13 where lower), two pools (MaxPool,
//   AveragePool or their global forms) of 4-D tensors on stored int8 or uint8 integers of one
//   scale (a model input of their own where no tensor fits), C channels down to [1, C, 1, 1] or
//   one channel to [1, 1, H, W] (results NHWC holds in the same element order), each result moved
//   by a Reshape to a QuantizeLinear of one scale per entry of an axis: one reshape keeps the
//   grid's axis whole ([C], [1, C], [1, 1, C], [1, H, W], ...), where the pool may take the
//   grid, the other splits it ([1, C / 2, 2]) or merges it ([1, H * W]), where it may not; in
//   networks kept portable, tensors of rank 0 read further (reductions over every axis stacked
//   by Unsqueezes and a Concat and read by a Softmax, a Mul or Add of a constant, or a Concat;
//   one widened by an Unsqueeze to [1], or to [1, 1], beside a tensor; element-wise operations
//   of one or two; a constant of rank 0 read by a Relu or an Unsqueeze), from operator set 13 a
//   ReduceSum over no axes (an empty axes operand, noop_with_empty_axes 1: the input itself),
//   and now and then the sliced dilated conv above (ungrouped);
// - drawn after those, from the same stream: in networks kept portable now and then one of a
//   Softmax (over any axis) whose result a Log alone reads most often (the IR's Log_softmax), a
//   pick of one entry of each axis down to rank 0 (Gathers of scalar indices: the IR's
//   StridedSlice shrinking every axis) read by a Relu, a Mul, an Unsqueeze beside a tensor or a
//   stack of two, a constant delivered through two or three Identities, an int64 constant at or
//   past the int32 bounds as a model output, a stack of 4-D tensors read by one or two Reshapes,
//   a tensor of rank 0 through an Identity or a PRelu of one slope of rank 0; in any network
//   now and then a PRelu whose slopes widen its result beyond its input's shape (of fewer than
//   four dimensions; the ONNX form expands the input first, as ONNX's PRelu broadcasts the slope
//   to the input), and a Split into num_outputs parts that do not divide its axis (the network
//   raised to operator set 18); in QDQ networks a float model input of its own that a
//   QuantizeLinear and a float node read, in either order (now and then of four dimensions, a
//   conv reading the dequantised tensor); in networks not kept portable now and then a QLinearAdd
//   or QLinearMul (ONNX Runtime's com.microsoft operators on int8 or uint8 integers, grids of
//   rank 0) of a tensor quantised by a QuantizeLinear (often one of rank 0) and an integer
//   constant (often of rank 0, else of a shape that broadcasts) or another quantised tensor,
//   either operand first, its result dequantised (the other formats skip such networks);
// - drawn after those, from the same stream: in networks kept portable now and then a Pad of height and width (now and then of the channels too) that fills with a value
//   other than 0 (now and then a whole one), its result now and then read by a conv or a pool, and
//   a LeakyRelu of a whole alpha or a BatchNormalization of a whole epsilon; in any network rarely a
//   Pad of the reflect or edge mode, which the converter must refuse (Network::must_refuse); in
//   networks not kept portable now and then an int8 or uint8 scalar constant expanded to a shape
//   (given as a constant, computed by a Shape, or empty) and dequantised, read by a Mul (TFLite's
//   FILL of a quantised value), and an int8 constant delivered as a model output that two
//   DequantizeLinears on grids of different scales read; in any network now and then a model
//   input of five dimensions (now and then six) whose first extent is 1, read by an Add, Sub, Mul,
//   Div or Pow (beside a constant or a second such input), a Concat, a Slice, a Split or a
//   Transpose (now and then one that moves the first axis), each result reshaped to four
//   dimensions; a result of five or six dimensions whose first extent is 1 made inside the graph
//   (an Unsqueeze of a 4-D tensor, a Squeeze, a Gather or a ReduceMean of a 6-D input, an Expand
//   to five dimensions, a Transpose that moves the first axis and brings an axis of 1 in front; in
//   networks not kept portable a MatMul of a 6-D input, a Constant node or a ConstantOfShape),
//   now and then (from operator set 13, not portable) quantised on one scale per entry of an axis
//   besides the first, its stored integers now and then an output, now and then a model output
//   itself, reshaped to four dimensions; and a 4-D model input through a Relu, an Add or a Pad
//   whose result a Transpose and a Conv read. Each of these must convert (Network::must_convert: a
//   refusal that names one of them fails), but the Pad of another mode;
// - in QDQ networks now and then a float model input quantised (one scale) behind a chain of one
//   or two Transposes, Reshapes or Identities (now and then back to the input's shape), now and
//   then read by a QuantizeLinear of another grid directly too, now and then a model output (what
//   --input-type gives such an input; option_draws.hpp draws it more often there);
// - drawn last, from a stream of their own, in networks not kept portable now and then: float64
//   data (a float64 model input of its own through an Add, Sub, Mul or Div by a DOUBLE initializer
//   of values float32 holds once rounded, tiny ones such as 1e-300 beside a sum among them, a Cast to
//   DOUBLE of a float initializer or a second float64 input, now and then twice, delivered as a
//   float64 output; a Cast of a computed tensor has no layer, the README's row), now and then with
//   a DOUBLE initializer holding a value beyond float32's range (1e300, -3.5e38), which must be
//   refused naming the tensor and the value (Network::must_refuse, refusal_holds); a QLinearMatMul
//   (int8 or uint8, grids of rank 0) of a tensor of the pool quantised by a QuantizeLinear, or now
//   and then of a model input of its own of five or six dimensions whose first extent is 1, by an
//   integer constant [K, N] or now and then a vector [K], its result dequantised; and a MatMul of a
//   tensor of three dimensions by a constant -> Reshape -> BatchNormalization -> Reshape (the form
//   the fold into the matmul takes, which the random steps seldom reach); after those, from a
//   stream of their own, an int8 model input on a grid whose zero point is not 0 read by a
//   DequantizeLinear and by a Relu of its integers (dequantised), and a QLinearConcat of two or
//   three computed operands on grids of their own onto another grid, dequantised;
// - a Pad that fills with a value other than 0 now and then fills beyond what 16 bits hold (40000,
//   -1e9, 70000, -40000.5), delivered as an output; in int32 networks most often a Pad of int32
//   data filling with 7 or -300, or with 100000 or -100000 (beyond 16 bits, written as the 32-bit
//   float equal to it), which must convert, or with 2^24 + 1 or int32's largest, which no 32-bit
//   float equals: it must be refused naming the node and the value;
// - drawn after the options, from a stream of its own, where they neither cut the network, name or
//   type its inputs or outputs, give a default shape nor copy layers: now and then a GRU of one
//   direction over a model input [T, 1, I] of its own, its initial state a constant of values other
//   than zeros, the reset gate after the recurrent product (linear_before_reset 1, what the ZIdud
//   IR's CudnnRNN computes), its states squeezed to [T, 1, H] and its last state model outputs;
// - options drawn per network: --skip-optimizations sets ("" turns conv_mul4 on, most often
//   where a conv reads a computed filter or bias) and --panel-shuffle (more often where a conv
//   has output channels that a panel divides); then, from a stream of their own
//   (option_draws.hpp), the options that change what is asked of the file: cuts
//   (--subgraph-outputs at inner tensors, model outputs and tensors inside folded patterns,
//   --subgraph-inputs at inner tensors, whose reference is the network's own cut),
//   --output-names and --input-names (also where an output is listed twice or is a model
//   input), ONNX inputs whose shape is not recorded or left open with the --default-shape
//   that closes them, --quant-channel and --quant-tensor where a quantised conv's filter takes
//   them, --activation-datatype uint8, --transpose-conv-filter-datatype uint8, --output-type
//   and --input-type.
//
// Left out, because ONNX Runtime departs from the ONNX definition there: Resize with
// align_corners or pytorch_half_pixel and a fractional output extent (only integer scales
// are drawn); ConvTranspose with SAME padding and a stride above its kernel (ConvTranspose
// takes explicit padding only); dilated SAME Conv (refused by the converter) and dilated
// SAME MaxPool; SAME pooling with a stride above its kernel; ConvTranspose with an
// output_padding of at least its stride and dilation 2 (output_padding stays below the
// stride); ceil_mode whose last window starts past the input.
// Also left out: the QLinear* operators but QLinearAdd, QLinearMul, QLinearMatMul and
// QLinearConcat, GRU but the one above, Mod, ConstantOfShape but of the five dimensions above, Cast but to DOUBLE of a float initializer, and
// TFL_HARD_SWISH (the reference fixtures cover them),
// and Shape but as a model output; integer tensors other than quantised data, the int32 networks
// and the int64 outputs above. (A model input or output of five or more dimensions whose first
// extent is 1 is compared as the ONNX reader holds it: as four.)

#include <cstdint>
#include <string>
#include <vector>

#include "tools/e2e/network.hpp"

namespace kestrova_qnf::e2e {

// The network of a seed: the same network for the same seed on every machine.
Network generate_onnx_network(std::uint64_t seed);

// The draws the check makes, one row each in the table of docs/e2e-check.md, in that table's
// words: the forms above a network holds (Network::draws, held_draws). The rules tests see that
// the seeds of the CI budget draw each, holding what the row says.
const std::vector<std::string>& listed_draws();
bool is_listed_draw(const std::string& key);

}  // namespace kestrova_qnf::e2e

#pragma once
// Small networks described once and written in three formats with the same weights: as an
// ONNX model, as an NNEF model folder and as a ZIdud IR model. The ONNX forms are checked-in
// fixtures (cross_format_fixtures(), folders "xf_" + network name) whose outputs ONNX
// Runtime computed; the NNEF and ZIdud forms must give the same numbers once converted.
//
// A network is a list of layers in NCHW terms, each with its result's shape and its weights
// (seeded, deterministic). Each writer lays the network out as that format's own writers do:
// - ONNX: NCHW, as PyTorch exports it (Flatten + Gemm for a dense layer, Slice bounds and
//   Pad amounts as int64 initializers, a per-channel constant as a [C, 1, 1] initializer);
// - NNEF: NCHW as NNEF defines it (conv filters [O, I, kh, kw], biases and per-channel
//   constants with a leading 1, pool windows over every axis, padded cells of pools left
//   out with border 'ignore', reshape + linear for a dense layer, an `end` of 0 for "to the
//   end of the axis");
// - ZIdud IR: NHWC, as the IR's producer writes a TensorFlow-like graph (inputs and every
//   activation NHWC, conv filters [kh, kw, I, O] in the weights file, strides, windows and
//   pads over N, H, W, C, a dense layer's weights [features, units] over the features
//   flattened in H, W, C order, per-channel constants [C], shape operands as int32 Const
//   nodes, recorded output shapes with the batch as -1).

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::testsupport::xf {

using testsupport::SeededValues;

enum class LayerKind {
  conv,             // weights [O, I, k, k], bias [O]; window
  relu,
  max_pool,         // window; padded cells never win
  avg_pool,         // window; padded cells left out of the average
  dense,            // flattens its input (C, H, W order); weights [O, C·H·W], bias [O]
  concat,           // its inputs' channels
  slice,            // axes, begin, end (NCHW axes; an end of 0: to the end of the axis)
  add_constant,     // + weights (broadcast: [C, 1, 1] per channel, or [1, C, H, W])
  mul_constant,     // · weights (same)
  add,              // the sum of its two inputs, broadcast
  channel_shuffle,  // groups: [N, g, C/g, H, W] -> transpose -> [N, C, H, W]
  transpose,        // perm (NCHW axes)
  pad,              // window.pads of height and width, filled with value
  softmax,          // over the channels
  matmul,           // a 2-D input [M, K] times weights [K, N]
};

struct Pads {
  std::int64_t top = 0, left = 0, bottom = 0, right = 0;
};

struct Window {
  std::int64_t kernel = 1;  // square
  std::int64_t stride = 1;
  Pads pads;
};

struct Layer {
  LayerKind kind;
  std::string name;  // also its result's name
  std::vector<std::string> inputs;
  Shape shape;       // the result's shape (NCHW for four dimensions)
  NdArray weights;
  NdArray bias;
  Window window;
  std::vector<std::int64_t> axes, begin, end;  // slice
  std::vector<std::int64_t> perm;              // transpose
  std::int64_t groups = 1;                     // channel_shuffle
  float value = 0;                             // pad
};

struct Input {
  std::string name;
  Shape shape;  // NCHW for four dimensions
};

struct Network {
  std::string name;     // "xf_" + name is its fixture folder
  std::string pattern;  // what it stands for, in a sentence
  std::vector<Input> inputs;
  std::vector<Layer> layers;  // in order; the last one's result is the only output
  bool has_nnef = true;
  bool has_zidud = true;
  std::uint64_t seed = 0;  // of the weights; the inputs take another sequence from it

  const Layer& output() const { return layers.back(); }
};

// Every network, in a fixed order, names unique.
const std::vector<Network>& networks();

// The fixture name of a network: "xf_" + its name.
std::string fixture_name(const Network& network);

// The three forms. The ZIdud model is written as prefix + ".pb" and prefix + ".npy" (when a
// layer has weights); the NNEF folder is created.
ModelBytes onnx_model(const Network& network);
std::vector<onnx::TensorProto> onnx_inputs(const Network& network);
std::string nnef_graph_text(const Network& network);
void write_nnef_model(const Network& network, const std::string& dir);
void write_zidud_model(const Network& network, const std::string& prefix);

// The NHWC order of an NCHW array of four dimensions; other arrays as they are.
NdArray nhwc_of_nchw(const NdArray& array);

}  // namespace kestrova_qnf::testsupport::xf

#pragma once
// The description of one random network of the end-to-end check, written once by the
// generator and laid out in each model format by that format's writer (forms.hpp).
//
// It follows the ONNX operator definitions (op types, operand order, NCHW tensors, numpy
// broadcasting), because ONNX Runtime computes the reference on the ONNX form; a writer of
// another format translates each node or says that it cannot. Where ONNX encodes an operand
// differently by operator set (the axes of Squeeze and Unsqueeze, the parts of Split), the
// description holds it as an attribute and the ONNX writer encodes it for the network's set.
// Constants (initializers) are tensors with values; quantised data is a QuantizeLinear /
// DequantizeLinear pair, or an int8/uint8/int32 constant read by a DequantizeLinear. A tensor
// attribute is held as an operand, a constant: the value of a Constant node (its one operand) and
// the fill of a ConstantOfShape (its second), which the ONNX writer writes as the attribute.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova_qnf::e2e {

enum class ElemType { float32, int8, uint8, int32, int64, float64 };

const char* elem_type_name(ElemType type);

struct Tensor {
  std::string name;
  ElemType type = ElemType::float32;
  std::vector<std::int64_t> shape;
  // A constant's values (row-major, converted to `type` when written); empty for computed
  // tensors and model inputs.
  std::vector<double> values;
  bool constant = false;
  // Bounds of the real values this tensor may hold (for a quantised tensor, of the real
  // values it stands for): the generator picks grids and safe operands from them.
  double lo = -1, hi = 1;
};

struct Attribute {
  enum class Kind { integer, integers, real, reals, text } kind = Kind::integer;
  std::vector<std::int64_t> ints;
  std::vector<float> reals;
  std::string text;

  static Attribute integer(std::int64_t v) { return {Kind::integer, {v}, {}, {}}; }
  static Attribute integers(std::vector<std::int64_t> v) { return {Kind::integers, std::move(v), {}, {}}; }
  static Attribute real(float v) { return {Kind::real, {}, {v}, {}}; }
  static Attribute reals_of(std::vector<float> v) { return {Kind::reals, {}, std::move(v), {}}; }
  static Attribute string(std::string v) { return {Kind::text, {}, {}, std::move(v)}; }
};

struct Node {
  std::string op;    // ONNX op type
  std::string name;  // unique
  std::vector<std::string> inputs;   // "" for an operand left out
  std::vector<std::string> outputs;
  std::map<std::string, Attribute> attributes;
  // The operator's domain: "" for ONNX's own, "com.microsoft" for ONNX Runtime's operators on
  // stored integers (QLinearAdd, QLinearMul), which the other formats do not write.
  std::string domain = {};

  const Attribute* attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
  }
};

// How the ONNX form records a model input whose shape it leaves (partly) open: no shape at
// all, or some dimensions without an extent.
struct RecordedShape {
  bool has_shape = true;  // false: the input's type holds no shape field
  // Per dimension: "" where the extent is recorded, "?" where the dimension is left
  // unknown, else the symbolic name it is given.
  std::vector<std::string> dims;
};

struct Network {
  std::uint64_t seed = 0;
  int opset = 13;
  std::vector<std::string> inputs;   // model inputs, in order (float32)
  std::vector<std::string> outputs;  // model outputs, in order
  std::map<std::string, Tensor> tensors;
  std::vector<Node> nodes;  // in an order where each reads only what comes before it
  // Options of the conversion drawn for this network (qnf-convert's words).
  std::vector<std::string> options;
  // Model inputs whose ONNX form records less than their shape (option_draws.hpp); the
  // other forms give every shape.
  std::map<std::string, RecordedShape> recorded_shapes;
  // What the network holds, in a few words (for the report).
  std::string summary;
  // Nodes and tensors of the forms drawn to convert (onnx_generator.hpp), by name, with the form in
  // a few words: a refusal that names one of them fails, whatever row of the README its words
  // match.
  std::map<std::string, std::string> must_convert;
  // Nodes of the forms drawn to be refused (a Pad of the reflect mode, ...), by name, with why: a
  // model whose request holds one must be refused; of some, the words the refusal must hold (the
  // node, quoted, and the value it refuses: WrittenModel::refusal_holds).
  std::map<std::string, std::string> must_refuse;
  std::map<std::string, std::vector<std::string>> refusal_holds;
  // The draws of docs/e2e-check.md's table (listed_draws) that the generator made, each with the tensor that
  // holds it ("" for the whole network): the network holds those whose tensor it keeps.
  std::vector<std::pair<std::string, std::string>> draws;
  // Inputs of a cut network that reach a window as the network is written, through nodes whose
  // results only Shapes read (the cut computes those Shapes, and drops the nodes): an input
  // takes the default shape in the layout the written network gives it (option_draws.hpp).
  std::set<std::string> windows_behind_shapes;

  const Tensor& tensor(const std::string& name) const;
  // Nodes reading `name`.
  std::vector<const Node*> readers(const std::string& name) const;
};

// The network less what no output needs: nodes whose results nothing reads, constants no
// node reads. Model inputs stay (an input nothing reads is part of a model's interface).
Network pruned(Network network);

// The listed draws the network holds (Network::draws whose tensor it keeps), each once.
std::set<std::string> held_draws(const Network& network);

// A short text of the network (one line per node), for reports.
std::string describe(const Network& network);

// The network with its nodes in another topological order drawn from `seed` (each node still
// after the nodes whose results it reads): most often, of the nodes that may come next, the one
// that comes last in the network's own order, so that readers of one tensor, and nodes of
// branches that do not meet, change places wherever they can. Nothing where the graph allows no
// other order.
std::optional<Network> in_another_order(const Network& network, std::uint64_t seed);

}  // namespace kestrova_qnf::e2e

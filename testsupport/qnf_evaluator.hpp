#pragma once
// A reference evaluator of QNF files, for the tests: what a written file computes, layer
// by layer, as docs/qnf-layers.md defines each layer type.
//
// The file passes the QNF verifier first. Every layer is then evaluated in stored order in
// float64. A tensor is held by its real values; a quantised tensor (a layer or constant
// with Scale and Zero and an integer Datatype) also keeps its grid, and a layer that
// quantises its result rounds each value onto that grid (half to even, clamped to the
// type's range) before its consumers read it. Every layer type the writer can emit is
// either evaluated or refused by name with the reason; a layer whose parameters contradict
// its operands (a Shape that its computation does not give, a window that leaves no
// output, a bound outside its axis) is refused the same way: EvaluationError, naming the
// layer's index, name and type.
//
//   QnfEvaluator model(bytes);
//   auto outputs = model.run({{"x", input}});       // by input layer name
//   outputs.at("y").real;                             // float64 values
//   model.value("conv_1").real;                       // any layer of the last run
//
// On planned memory (QnfEvaluator::Memory::planned) the runs hold the results as a runtime
// does: in one activation memory laid out by the file's plan, which each run takes over from
// the run before.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::testsupport {

class EvaluationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The grid of a quantised tensor: real = scale * (stored - zero), per tensor or along
// `axis` (one scale and zero point per entry of that axis).
struct QuantGrid {
  std::string type;  // "int8", "uint8", "int16", "uint16", "int32", "uint32"
  std::vector<double> scale;
  std::vector<std::int64_t> zero;
  std::optional<std::int64_t> axis;  // non-negative; empty for one scale per tensor

  // The distance between neighbouring values (the largest scale).
  double step() const;
};

struct EvalValue {
  NdArray real;  // float64
  std::optional<QuantGrid> grid;

  // The stored integers of a value on a grid (float64 holding whole numbers); the real
  // values when there is no grid.
  NdArray stored() const;
};

class QnfEvaluator {
 public:
  // Where the runs hold the layers' results.
  //  - by_name: each layer's value on its own, as the layer contract defines it.
  //  - planned: one activation memory laid out by the file's plan (docs/qnf-layers.md, "Model
  //    table": the reserve at the start, each layer's Block, BlockSize, BlockCount), used by
  //    every run of this evaluator in turn. A layer reads its operands' bytes from their
  //    blocks (a reshape's are its operand's; a constant holds none) and writes its result into
  //    its own, in its Datatype (stored integers on its grid; 1 byte for int8 and uint8, 4 for
  //    float32 and the other types of up to 4 bytes, 8 for the wider ones). A variable's data
  //    is loaded into its blocks once, before the first run, and a copy writes into its
  //    target's blocks; the outputs are read from their blocks when the run ends. Bytes that
  //    a layer finds written by another layer are read as its own: the wrong numbers a
  //    runtime gives on that plan (where a layer's blocks overlap an operand's, the operand is
  //    read again after the result is written, as a runtime writing its result before it has
  //    read its operands would). Values of bytes no other layer wrote are the exact values
  //    the layer computed. A file without a plan, or a plan outside the memory it counts (a
  //    layer's blocks in the reserve or past BlockCount), is refused: EvaluationError.
  enum class Memory { by_name, planned };
  explicit QnfEvaluator(std::vector<std::uint8_t> file, Memory memory = Memory::by_name);

  struct Port {
    std::string name;
    std::uint32_t layer;
    std::vector<std::int64_t> shape;  // as stored (a dimension may be -1)
    std::optional<QuantGrid> grid;    // model inputs only
  };
  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& outputs() const { return outputs_; }

  // Evaluates the model. A floating-point input array holds real values (snapped to the
  // input's grid when the input is quantised); an integer array on a quantised input holds
  // stored values. Every input must be given, with the input's shape. Returns the outputs
  // by output layer name. Variables keep their values from one run to the next; a copy layer
  // writes its target, whose new value the layers stored after it read (through a reshape of
  // the target too, which uses its memory), the outputs (read when the run ends) and the
  // next run (docs/qnf-layers.md, "State").
  std::map<std::string, EvalValue> run(const std::map<std::string, NdArray>& inputs);

  // What a runtime's own handling computes for a layer of type none (which names no
  // computation), given by a test for the layer of that name: the function gets the
  // operands' real values in Inputs order, and its result is checked against the layer's
  // Shape as any layer's is. A none layer without one is refused.
  using NoneHandling = std::function<NdArray(const std::vector<NdArray>& operands)>;
  void handle_none(const std::string& layer, NoneHandling compute);

  // Whether the file holds copy layers: its variables then change from run to run, and what
  // a run computes depends on the runs before it.
  bool carries_state() const;
  // Whether the file holds a variable (a copy target, or a recurrent layer's initial state):
  // on planned memory, a run reads what the runs before left in its blocks.
  bool holds_variables() const;
  // Whether the file has a memory plan (BlockSize and BlockCount), which Memory::planned needs.
  bool has_memory_plan() const { return has_memory_plan_; }

  // A layer's value in the last run, by name or index.
  const EvalValue& value(const std::string& layer) const;
  const EvalValue& value(std::uint32_t layer) const;
  // The number of layers, and "layer 3 'conv_1' (conv2d)" for one of them.
  std::size_t layer_count() const;
  std::string describe(std::uint32_t layer) const;
  // The first layer of the last run whose value holds a NaN or an infinity, if any.
  std::optional<std::uint32_t> first_non_finite() const;

  ~QnfEvaluator();
  QnfEvaluator(QnfEvaluator&&) noexcept;
  QnfEvaluator& operator=(QnfEvaluator&&) noexcept;

  struct Model;    // the decoded file
  struct Planned;  // the activation memory of Memory::planned

 private:
  // On planned memory: layer k's value as its blocks (or its operand's, for a reshape) hold
  // it now; a layer without blocks (a constant) gives its value of this run.
  EvalValue read_planned(std::uint32_t k) const;

  std::vector<std::uint8_t> file_;
  std::unique_ptr<Model> model_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  std::vector<std::optional<EvalValue>> values_;
  std::map<std::uint32_t, EvalValue> variables_;
  std::map<std::string, NoneHandling> none_handling_;
  bool has_memory_plan_ = false;
  std::unique_ptr<Planned> planned_;
};

}  // namespace kestrova_qnf::testsupport

// The ZIdud IR form of a network: a TensorFlow-like graph as the IR's producer writes it.
//
// - Every 4-D tensor is held NHWC (data inputs, activations, windows over N, H, W, C; conv
//   filters [kh, kw, I, O] and dense weights [K, units] in the weights file); a node whose
//   meaning depends on the element order reads a Transpose back to NCHW, and its 4-D result
//   is transposed to NHWC after it (the same rule as the TFLite form). Shape operands
//   (reshape shapes, permutations, axes, paddings, slice bounds) are int32 Const nodes, other
//   constant operands float32 Const nodes; every node records its output shape. A Pow by
//   -0.5 is an Rsqrt.
// - The IR lists no outputs: a model's outputs are the nodes nothing reads. A network output
//   that other nodes read is computed under another name and passed through an Identity of
//   its own name; every other node is read.
// - A Concat of Unsqueezes that stacks tensors along a new axis is a Pack, and so, now and
//   then, is an Unsqueeze of fewer than four dimensions (a Pack of one); a Pack's axis now and
//   then counted from the back (negative). A reduction spells its keep-dims attribute
//   keep_dims or keepdims, as the IR's producers do; one over no axes (an empty axes constant)
//   is a Sum, Mean, Max, Min or Prod, each the input itself.
// - Drawn on a stream of their own (plan): a Softmax whose result a Log alone reads is a
//   Log_softmax; a Softmax or Log_softmax now and then carries its "axis" attribute on the
//   held tensor (the last axis as -1, as its index, as a list of one, or left out; now and then
//   another axis, which the converter must refuse naming the node and the axis, in a model
//   holding no other form it refuses); an Identity is an Identity node (of a constant most
//   often: a Const delivered through a chain of them) or a Reshape; a pick of one entry that
//   drops its axis is now and then a StridedSlice shrinking it, and a chain of such picks, each
//   read by the next alone, one StridedSlice shrinking each axis (down to rank 0).
// - Drawn per node on a stream of their own (kinds_): a Pad's fill value as a third operand or
//   the attribute constant_values; constant_values, Leaky_relu's alpha and BatchNorm's epsilon
//   now and then as a list of one float, or an int where the value is whole; an Identity now and
//   then as a Dropout; the record of a Reshape's or Dropout's result now and then left open (two
//   or more -1 entries, or of unknown rank), and a DataInput's of unknown rank (its "shape"
//   attribute gives the shape). A Pad of the reflect or edge mode is written with the mode
//   REFLECT or SYMMETRIC (the model must be refused: its values are never compared).
// - A GRU of one direction (the reset gate after the recurrent product) is a CudnnRNN of rnn_mode
//   gru: its weights one parameter blob in the layer's gate order (cudnn_gru_blob), its initial
//   state a Const (now and then listed after it), which the converter makes the file's variable;
//   its squeezed states and its last state ("<node>:1") reach the outputs through Identities.
// - What the IR (as the converter reads it) has no form for throws NotExpressible: quantised
//   data and integer tensors (model outputs of integers among them), Clip, Resize,
//   ConvTranspose, pooling with ceil_mode, a Pad of other than four dimensions, an input nothing
//   reads (it would be an output). Forms the converter refuses (grouped convolutions, strided
//   StridedSlice) are written all the same: their refusal is the README's.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "testsupport/seeded_values.hpp"
#include "testsupport/zidud_model_builder.hpp"
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {

namespace {

namespace fs = std::filesystem;
using testsupport::ZIdudModelBuilder;

std::vector<std::int32_t> int32s(const Dims& v) { return {v.begin(), v.end()}; }
std::vector<float> floats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// The parameter blob of a CudnnRNN (one layer, one direction) of a GRU of ONNX's W [1, 3H, I],
// R [1, 3H, H] and B [1, 6H] (gates z, r, h; B the input biases, then the recurrent ones): the
// layer's gate order is reset, update, new; the blob holds the three input matrices [H, I], the
// three recurrent ones [H, H], then the input biases and the recurrent ones [H], each in that
// order, row-major.
std::vector<double> cudnn_gru_blob(const std::vector<double>& w, const std::vector<double>& r,
                                   const std::vector<double>& b, std::int64_t hidden, std::int64_t features) {
  const std::int64_t onnx_gate[3] = {1, 0, 2};  // reset, update, new in ONNX's order z, r, h
  std::vector<double> blob;
  const auto rows = [&](const std::vector<double>& from, std::int64_t width) {
    for (const std::int64_t g : onnx_gate) {
      const auto first = from.begin() + g * hidden * width;
      blob.insert(blob.end(), first, first + hidden * width);
    }
  };
  rows(w, features);
  rows(r, hidden);
  for (const std::int64_t part : {0, 1}) {
    for (const std::int64_t g : onnx_gate) {
      const auto first = b.begin() + (part * 3 + g) * hidden;
      blob.insert(blob.end(), first, first + hidden);
    }
  }
  return blob;
}

NdArray float_array(const std::vector<double>& values, const Dims& dims) {
  return NdArray::from_doubles(dtypes::float32, values, Shape(dims.begin(), dims.end()));
}

class Writer {
 public:
  explicit Writer(const Network& net) : net_(net), rng_(net.seed ^ 0x21D0DEEDull), more_(net.seed ^ 0x5F0A11E5ull) {}

  WrittenModel write(const fs::path& dir) {
    WrittenModel written;
    for (const auto& name : net_.inputs) {
      const Tensor& t = net_.tensor(name);
      if (t.type != ElemType::float32) {
        throw NotExpressible(t.type == ElemType::float64 ? "a model input of float64" : "a model input of integers");
      }
      if (net_.readers(name).empty()) {
        throw NotExpressible("the input '" + name + "' that nothing reads (the IR's outputs are the nodes nothing reads)");
      }
      // The IR's producers record the batch as open (-1); a batch other than 1 is recorded; now and
      // then the record is of unknown rank (the "shape" attribute gives the shape).
      auto& input = b_.data_input(name, nhwc_dims(t.shape));
      if (t.shape.at(0) != 1) testsupport::set_output_shapes(input, {nhwc_dims(t.shape)});
      if (node_draws(net_, name, 0x2A77ull).uniform(0, 1) < 0.2f) {
        unknown_rank(input);
      }
      held_[name] = name;
      if (t.shape.size() == 4) written.nhwc_inputs.insert(name);
    }
    for (const auto& name : net_.outputs) {
      // (The IR's Const nodes here hold float32 or int32 values.)
      if (const ElemType type = net_.tensor(name).type; type != ElemType::float32) {
        throw NotExpressible("the output '" + name + "' of " + (type == ElemType::float64 ? "float64" : "integers"));
      }
    }
    plan();
    for (const Node& n : net_.nodes) {
      const Scope scope(*this, n.name);
      rng_ = node_draws(net_, n.name, 0x21D0DEEDull);
      more_ = node_draws(net_, n.name, 0x5F0A11E5ull);
      kinds_ = node_draws(net_, n.name, 0x2A77ull);
      if (!subsumed_.count(n.name)) node(n);
    }
    for (const auto& name : net_.outputs) {
      const Scope scope(*this, name);
      if (net_.tensor(name).shape.size() == 4) written.nhwc_outputs.insert(name);
      // (A constant is an output through an Identity too: a node that nothing reads; and so is a
      // result of a CudnnRNN, whose node the other result's reader reads too.)
      if (!net_.readers(name).empty() || net_.tensor(name).constant || of_a_layer_.count(name)) {
        b_.op(name, "Identity", {held(name)}, nhwc_dims(net_.tensor(name).shape));
      }
    }
    written.path = dir / "model";
    b_.write(written.path.string());
    for (const auto& [node, form] : open_records_) written.must_convert[node] = form;
    if (!refused_node_.empty()) {
      written.must_refuse = "a " + refused_node_ + " whose \"axis\" names another axis than the last";
      written.refusal_opens = refused_node_;
      written.refusal_holds = {"axis"};
    }
    return written;
  }

 private:
  const Network& net_;
  testsupport::SeededValues rng_;
  // The draws of the forms written on their own stream (plan): rng_'s draws stay as they were.
  testsupport::SeededValues more_;
  // The draws of the spellings of attributes and records (attribute_kind, open_record): the other
  // streams' draws stay as they were.
  testsupport::SeededValues kinds_{0};
  std::map<std::string, std::string> open_records_;  // IR node -> its form, drawn to convert
  ZIdudModelBuilder b_;
  // Written by another node's IR node (a Log into its Softmax's Log_softmax, a Gather into the
  // StridedSlice of the Gather that reads it), by name.
  std::set<std::string> subsumed_;
  std::map<std::string, std::string> fused_log_;  // Softmax -> the Log written with it
  // Softmax -> the "axis" attribute written on the held tensor (none: moved last by transposes).
  std::map<std::string, std::optional<Dims>> softmax_axis_;
  std::set<std::string> strided_picks_;  // Gathers written as a StridedSlice that shrinks
  std::string refused_node_;  // the IR operator and node the converter must refuse ("" for none)
  std::set<std::string> of_a_layer_;  // network tensors held as a result of a CudnnRNN ("<node>:k")
  std::map<std::string, std::string> held_;  // network tensor -> its IR reference, 4-D ones NHWC
  std::map<std::string, std::string> nchw_;  // 4-D network tensor -> a reference of it in NCHW order
  std::set<std::string> stacked_in_held_order_;  // 5-D stacks of held 4-D tensors
  std::set<std::string> held_pending_;  // 4-D tensors computed in NCHW order, no NHWC copy yet
  std::map<std::string, int> made_;  // per base: the names made of it (fresh)
  std::string scope_;

  const Tensor& tensor(const std::string& name) const { return net_.tensor(name); }
  std::size_t rank(const std::string& name) const { return tensor(name).shape.size(); }
  // A name made from `base` (a network tensor's name and a word): counted per base, so that the
  // nodes that make nodes of their own name them alike in any order.
  std::string fresh(const std::string& base) { return fmt::format("{}/{}", base, made_[base]++); }
  // The network tensor whose IR nodes are being written: the constants they read are named after
  // it (a lazy write, such as the held copy of a tensor its first reader asks for, under the
  // tensor's own name).
  class Scope {
   public:
    Scope(Writer& w, const std::string& name) : w_(w), outer_(std::exchange(w.scope_, name)) {}
    ~Scope() { w_.scope_ = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Writer& w_;
    std::string outer_;
  };

  bool is_output(const std::string& name) const {
    return std::find(net_.outputs.begin(), net_.outputs.end(), name) != net_.outputs.end();
  }

  std::string int_const(const std::string& hint, const Dims& dims, const Dims& values) {
    const std::string name = fresh(scope_ + "/" + hint);
    b_.const_int(name, dims, int32s(values));
    return name;
  }
  std::string float_const(const std::string& hint, const Dims& dims, const std::vector<double>& values) {
    const std::string name = fresh(scope_ + "/" + hint);
    b_.const_float(name, dims, floats(values));
    return name;
  }

  // A constant operand, held as its rank is held (4-D NHWC), or in its own order where it
  // broadcasts against a result of more dimensions (`nhwc` false).
  std::string constant(const std::string& name, std::size_t rank_to = 0, bool nhwc = true) {
    const Tensor& t = tensor(name);
    Dims dims = t.shape;
    std::vector<double> values = t.values;
    if (rank_to > dims.size()) dims.insert(dims.begin(), rank_to - dims.size(), 1);
    if (dims.size() == 4 && nhwc) {
      values = transposed(values, dims, kToNhwc);
      dims = permuted(dims, kToNhwc);
    }
    return float_const(name, dims, values);
  }

  std::string held(const std::string& name) {
    if (held_pending_.erase(name) != 0) write_held(name);
    if (const auto it = held_.find(name); it != held_.end()) return it->second;
    if (tensor(name).constant) return constant(name);
    throw std::logic_error("zidud form: no tensor '" + name + "' yet");
  }

  std::string nchw(const std::string& name) {
    if (rank(name) != 4) return held(name);
    if (const auto it = nchw_.find(name); it != nchw_.end()) return it->second;
    const Scope scope(*this, name);
    const std::string copy = name + "/nchw";
    b_.op(copy, "Transpose", {held(name), int_const("perm", {4}, kToNchw)}, tensor(name).shape);
    nchw_[name] = copy;
    return copy;
  }

  // The IR name of the node that computes a network tensor, held.
  std::string result(const std::string& name) {
    const std::string node = ir_name(name);
    held_[name] = node;
    return node;
  }
  Dims held_shape(const std::string& name) const { return nhwc_dims(tensor(name).shape); }

  std::string result_nchw(const std::string& name) {
    if (rank(name) != 4) return result(name);
    const std::string r = name + "/nchw";
    nchw_[name] = r;
    return r;
  }
  // The NHWC copy of a 4-D tensor computed in NCHW order, written when a node reads it (or
  // at once for a model output): a Transpose nothing reads would be one more output of the IR
  // graph, whose outputs are the nodes nothing reads.
  void finish_nchw(const std::string& name) {
    if (rank(name) != 4) return;
    if (is_output(name)) {
      write_held(name);
    } else {
      held_pending_.insert(name);
    }
  }
  void write_held(const std::string& name) {
    const Scope scope(*this, name);
    b_.op(result(name), "Transpose", {nchw_.at(name), int_const("perm", {4}, kToNhwc)}, held_shape(name));
  }
  // A node writing `name` in NCHW order, then its held form.
  void op_nchw(const std::string& name, const std::string& op, const std::vector<std::string>& inputs) {
    b_.op(result_nchw(name), op, inputs, tensor(name).shape);
    finish_nchw(name);
  }

  static Dims nhwc_pads(const Dims& p) { return {0, p[0], p[1], 0, 0, p[2], p[3], 0}; }

  const Node* producer(const std::string& name) const {
    for (const Node& n : net_.nodes) {
      if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) return &n;
    }
    return nullptr;
  }
  bool picks_away(const Node& n) const { return n.op == "Gather" && !gather_pick(net_, n).kept; }

  // The forms drawn on their own stream, before the nodes are written: a Softmax whose result a
  // Log alone reads as one Log_softmax; a Softmax or Log_softmax with its "axis" attribute on the
  // held tensor (the last axis given in one of its spellings, or another axis, which the
  // converter must refuse naming the node and the axis: one a model, where the model holds no
  // other form the converter refuses); a pick of one entry that drops its axis as a StridedSlice
  // shrinking it, a chain of them (each read by the next alone) as one that shrinks each.
  void plan() {
    const bool refused_elsewhere = std::any_of(net_.nodes.begin(), net_.nodes.end(), [](const Node& n) {
      return (n.op == "Conv" && int_attr(n, "group", 1) != 1) ||
             (n.op == "Slice" && n.inputs.size() > 4 && !n.inputs[4].empty());
    });
    for (const Node& n : net_.nodes) {
      more_ = node_draws(net_, n.name, 0x91A4ull);
      if (n.op == "Softmax") {
        const std::string& out = n.outputs[0];
        const auto readers = net_.readers(out);
        if (readers.size() == 1 && readers[0]->op == "Log" && !is_output(out) && more_.uniform(0, 1) < 0.7f) {
          fused_log_[n.name] = readers[0]->outputs[0];
          subsumed_.insert(readers[0]->name);
        }
        if (more_.uniform(0, 1) >= 0.5f) continue;
        const auto r = static_cast<std::int64_t>(rank(n.inputs[0]));
        if (r == 0) continue;
        const std::int64_t at = held_axis(softmax_axis(net_, n), static_cast<std::size_t>(r));
        const bool listed = more_.uniform(0, 1) < 0.3f;
        if (at == r - 1) {
          switch (more_.integer(0, 2)) {
            case 0: softmax_axis_[n.name] = std::nullopt; break;
            case 1: softmax_axis_[n.name] = Dims{-1}; break;
            default: softmax_axis_[n.name] = Dims{r - 1}; break;
          }
          if (listed) listed_axis_.insert(n.name);
        } else if (!refused_elsewhere && refused_node_.empty() && more_.uniform(0, 1) < 0.35f) {
          softmax_axis_[n.name] = Dims{more_.uniform(0, 1) < 0.3f ? at - r : at};
          if (listed) listed_axis_.insert(n.name);
          const bool log = fused_log_.count(n.name) > 0;
          const std::string& result = log ? fused_log_.at(n.name) : n.outputs[0];
          refused_node_ = fmt::format("{} {}", log ? "Log_softmax" : "Softmax", ir_name(result));
        }
      }
      if (picks_away(n) && more_.uniform(0, 1) < 0.6f) {
        strided_picks_.insert(n.name);
        // The pick in front of it, where it reads that one's result alone, is written with it.
        const std::string& x = n.inputs[0];
        const Node* p = producer(x);
        if (p && picks_away(*p) && strided_picks_.count(p->name) && net_.readers(x).size() == 1 && !is_output(x) &&
            more_.uniform(0, 1) < 0.8f) {
          subsumed_.insert(p->name);
        }
      }
    }
  }
  std::set<std::string> listed_axis_;  // Softmaxes whose "axis" is written as a list of one

  // The IR name of the node that computes a network tensor (result() gives it).
  std::string ir_name(const std::string& name) const {
    return is_output(name) && !net_.readers(name).empty() ? name + "/value" : name;
  }

  // The keep-dims attribute of a reduction, under either of the names producers give it.
  void set_keep_dims(zidud_ir::NodeDef& node, bool keep) {
    testsupport::set_attr_bool(node, rng_.uniform(0, 1) < 0.5f ? "keepdims" : "keep_dims", keep);
  }
  // The axis of a Pack (`at` of a result of `stacked_rank` dimensions), now and then counted
  // from the back.
  std::int64_t pack_axis(std::int64_t at, std::size_t stacked_rank) {
    return rng_.uniform(0, 1) < 0.5f ? at - static_cast<std::int64_t>(stacked_rank) : at;
  }

  void node(const Node& n) {
    for (const auto& i : n.inputs) {
      if (!i.empty() && tensor(i).type != ElemType::float32 && tensor(i).type != ElemType::int64) {
        cannot(n, tensor(i).type == ElemType::float64 ? "an operand of float64" : "an operand of integers (quantised data or int32)");
      }
    }
    const std::string& out = n.outputs.front();
    const std::string& x = n.inputs.front();
    const std::map<std::string, std::string> unary{
        {"Relu", "Relu"}, {"Sigmoid", "Sigmoid"}, {"Tanh", "Tanh"}, {"Exp", "Exp"}, {"Log", "Log"}};
    if (const auto u = unary.find(n.op); u != unary.end()) {
      b_.op(result(out), u->second, {held(x)}, held_shape(out));
      return;
    }
    if (n.op == "LeakyRelu") {
      auto& node = b_.op(result(out), "Leaky_relu", {held(x)}, held_shape(out));
      set_number(node, "alpha", n.attribute("alpha")->reals.at(0));
      return;
    }
    if (n.op == "Identity") {
      // As the IR's producers write it (of a constant above all), or a Reshape to its shape.
      const Node* from = producer(x);
      if (more_.uniform(0, 1) < (tensor(x).constant || (from && from->op == "Identity") ? 0.9f : 0.4f)) {
        b_.op(result(out), "Identity", {held(x)}, held_shape(out));
        return;
      }
      if (kinds_.uniform(0, 1) < 0.4f) {
        // A Dropout (which keeps its input's shape), its record now and then open.
        open_record(b_.op(result(out), "Dropout", {held(x)}, held_shape(out)));
        return;
      }
      open_record(b_.op(result(out), "Reshape",
                        {held(x), int_const("shape", {static_cast<std::int64_t>(rank(out))}, held_shape(out))},
                        held_shape(out)));
      return;
    }
    if (n.op == "GRU") return gru(n);
    if (n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div" || n.op == "Pow") return binary(n);
    if (n.op == "Conv") return conv(n);
    if (n.op == "MaxPool" || n.op == "AveragePool") return pool(n);
    if (n.op == "GlobalAveragePool" || n.op == "GlobalMaxPool") {
      auto& node = b_.op(result(out), n.op == "GlobalAveragePool" ? "Mean" : "Max",
                         {held(x), int_const("axes", {2}, {1, 2})}, held_shape(out));
      set_keep_dims(node, true);
      return;
    }
    if (n.op == "BatchNormalization") return batch_norm(n);
    if (n.op == "Pad") return pad(n);
    if (n.op == "Softmax") return softmax(n);
    if (n.op == "ReduceMean" || n.op == "ReduceMax" || n.op == "ReduceMin" || n.op == "ReduceSum") return reduce(n);
    if (n.op == "Gemm") return gemm(n);
    if (n.op == "MatMul") return matmul(n);
    if (n.op == "Reshape" || n.op == "Flatten") {
      const std::string shape = int_const("shape", {static_cast<std::int64_t>(rank(out))}, tensor(out).shape);
      open_record(b_.op(result_nchw(out), "Reshape", {nchw(x), shape}, tensor(out).shape));
      finish_nchw(out);
      return;
    }
    if (n.op == "Squeeze") {
      Dims axes;
      for (const auto a : n.attribute("axes")->ints) axes.push_back(normalised_axis(a, rank(x)));
      auto& node = b_.op(result_nchw(out), "Squeeze", {nchw(x)}, tensor(out).shape);
      testsupport::set_attr_ints(node, "squeeze_dims", axes);
      finish_nchw(out);
      return;
    }
    if (stacked_unsqueeze(net_, n)) return;  // its Concat is a Pack
    if (n.op == "Unsqueeze") {
      const auto& axes = n.attribute("axes")->ints;
      if (axes.size() != 1) cannot(n, "an Unsqueeze of several axes");
      const std::int64_t at = normalised_axis(axes[0], rank(out));
      if (rank(x) < 4 && rng_.uniform(0, 1) < 0.5f) {
        // Now and then as the Pack of the one tensor (a stack of one along the new axis).
        const std::string in = nchw(x);
        auto& node = b_.op(result_nchw(out), "Pack", {in}, tensor(out).shape);
        testsupport::set_attr_int(node, "axis", pack_axis(at, rank(out)));
        testsupport::set_attr_int(node, "N", 1);
        finish_nchw(out);
        return;
      }
      op_nchw(out, "ExpandDims", {nchw(x), int_const("axis", {}, {at})});
      return;
    }
    if (n.op == "Transpose") {
      const Dims perm = held_perm(n.attribute("perm")->ints);
      b_.op(result(out), "Transpose", {held(x), int_const("perm", {static_cast<std::int64_t>(perm.size())}, perm)},
            held_shape(out));
      return;
    }
    if (const auto stacked = stacked_operands(net_, n)) {
      std::vector<std::string> parts;
      const auto readers = net_.readers(out);
      if (rank(out) == 5 && readers.size() == 1 && !is_output(out) && readers[0]->op == "ReduceMean") {
        // Averaged over the new axis: the held tensors stacked at the same place (the mean
        // is the same wherever the new axis stands), and the mean keeps the held order.
        for (const auto& i : *stacked) parts.push_back(held(i));
        Dims shape = held_shape(stacked->front());
        const std::int64_t axis = normalised_axis(n.attribute("axis")->ints.at(0), rank(out));
        shape.insert(shape.begin() + axis, static_cast<std::int64_t>(parts.size()));
        auto& node = b_.op(result(out), "Pack", parts, shape);
        testsupport::set_attr_int(node, "axis", pack_axis(axis, rank(out)));
        testsupport::set_attr_int(node, "N", static_cast<std::int64_t>(parts.size()));
        stacked_in_held_order_.insert(out);
        return;
      }
      for (const auto& i : *stacked) parts.push_back(nchw(i));
      auto& node = b_.op(result_nchw(out), "Pack", parts, tensor(out).shape);
      const std::int64_t axis = normalised_axis(n.attribute("axis")->ints.at(0), rank(out));
      testsupport::set_attr_int(node, "axis", pack_axis(axis, rank(out)));
      testsupport::set_attr_int(node, "N", static_cast<std::int64_t>(parts.size()));
      finish_nchw(out);
      return;
    }
    if (n.op == "Concat") {
      std::vector<std::string> parts;
      for (const auto& i : n.inputs) parts.push_back(held(i));
      testsupport::set_attr_int(b_.op(result(out), "Concat", parts, held_shape(out)), "axis",
                                held_axis(n.attribute("axis")->ints.at(0), rank(out)));
      return;
    }
    if (n.op == "Split") return split(n);
    if (n.op == "Slice") return slice(n);
    if (n.op == "Gather") return gather(n);
    if (n.op == "Expand") {
      // The sum with zeros of the result's shape.
      const Dims& shape = tensor(out).shape;
      const std::vector<double> zeros(static_cast<std::size_t>(element_count(shape)), 0.0);
      if (shape.size() == 4 && rank(x) == 4) {
        b_.op(result(out), "Add", {held(x), float_const("zeros", held_shape(out), zeros)}, held_shape(out));
      } else {
        op_nchw(out, "Add", {nchw(x), float_const("zeros", shape, zeros)});
      }
      return;
    }
    cannot(n, "no IR operator of this kind here");
  }

  // An element-wise operand as the held result broadcasts it.
  std::string broadcast_operand(const Node& n, const std::string& name, std::size_t out_rank) {
    const Tensor& t = tensor(name);
    // A result of more than four dimensions is held in the network's order: so are its operands.
    if (t.constant) return constant(name, out_rank == 4 && element_count(t.shape) != 1 ? 4 : 0, out_rank <= 4);
    if (out_rank == 4 && t.shape.size() != 4) cannot(n, "a computed operand of fewer dimensions against a 4-D one");
    return out_rank > 4 ? nchw(name) : held(name);
  }

  void binary(const Node& n) {
    const std::string& out = n.outputs[0];
    if (n.op == "Pow" && tensor(n.inputs[1]).constant && tensor(n.inputs[1]).values == std::vector<double>{-0.5} &&
        tensor(out).shape == tensor(n.inputs[0]).shape) {
      b_.op(result(out), "Rsqrt", {held(n.inputs[0])}, held_shape(out));
      return;
    }
    const std::string a = broadcast_operand(n, n.inputs[0], rank(out));
    const std::string c = broadcast_operand(n, n.inputs[1], rank(out));
    std::string op = n.op;
    if (n.op == "Add" && rng_.uniform(0, 1) < 0.3f) op = "AddV2";
    if (n.op == "Div" && rng_.uniform(0, 1) < 0.5f) op = "RealDiv";
    b_.op(result(out), op, {a, c}, held_shape(out));
  }

  // A GRU of one direction whose reset gate follows the recurrent product (linear_before_reset
  // 1, what the IR's layer computes) as a CudnnRNN of rnn_mode gru: its weights one parameter
  // blob (cudnn_gru_blob), its initial state a Const (now and then listed after the layer), a
  // Const of zeros as the cell state a GRU does not read. Its states [T, 1, 1, H] squeezed to
  // [T, 1, H] are the layer's output 0 (the Squeeze written with it), its last state output 1;
  // each reaches the model's outputs through an Identity of its name (the node of the layer is
  // read by the other's reader).
  void gru(const Node& n) {
    const Attribute* direction = n.attribute("direction");
    if (direction && direction->text != "forward") cannot(n, "a GRU of another direction than forward");
    if (int_attr(n, "linear_before_reset", 0) != 1) cannot(n, "the reset gate before the recurrent product");
    for (const std::size_t k : {1, 2, 3, 5}) {
      if (n.inputs.size() <= k || n.inputs[k].empty() || !tensor(n.inputs[k]).constant) {
        cannot(n, "weights, biases or an initial state that are not constants");
      }
    }
    if (n.inputs.size() > 4 && !n.inputs[4].empty()) cannot(n, "sequence lengths");
    const std::string& x = n.inputs[0];
    const Dims& xs = tensor(x).shape;
    const std::int64_t steps = xs.at(0), batch = xs.at(1), features = xs.at(2);
    const std::int64_t hidden = tensor(n.inputs[2]).shape.at(2);
    if (batch != 1) cannot(n, "a batch other than 1 (the initial state is [1, 1, H])");
    const std::string& states = n.outputs.at(0);
    if (is_output(states)) cannot(n, "its states [T, 1, 1, H] as a model output");
    // The layer's output 0 is [T, B, H]: the Squeezes of axis 1 of the states are written with it.
    std::vector<const Node*> squeezes;
    for (const Node* r : net_.readers(states)) {
      if (r->op != "Squeeze" || r->attribute("axes")->ints != Dims{1}) cannot(n, "its states read other than squeezed");
      squeezes.push_back(r);
    }
    const std::string layer = fresh(n.outputs.at(1) + "/layer");
    const std::vector<double> blob = cudnn_gru_blob(tensor(n.inputs[1]).values, tensor(n.inputs[2]).values,
                                                    tensor(n.inputs[3]).values, hidden, features);
    const std::string weights = float_const("params", {static_cast<std::int64_t>(blob.size())}, blob);
    const std::string cell = float_const("input_c", {1, 1, hidden}, std::vector<double>(hidden, 0.0));
    const Tensor& h0 = tensor(n.inputs[5]);
    const std::string state = fresh(scope_ + "/initial_h");
    const bool state_after = kinds_.uniform(0, 1) < 0.3f;
    if (!state_after) b_.const_float(state, {1, 1, hidden}, floats(h0.values));
    auto& node = b_.op(layer, "CudnnRNN", {held(x), state, cell, weights}, {steps, batch, hidden});
    open_records_[layer] = "a CudnnRNN whose initial state is a Const";
    testsupport::set_attr_string(node, "rnn_mode", kinds_.uniform(0, 1) < 0.7f ? "gru" : "GRU");
    if (kinds_.uniform(0, 1) < 0.5f) testsupport::set_attr_string(node, "direction", "unidirectional");
    if (kinds_.uniform(0, 1) < 0.5f) testsupport::set_attr_string(node, "input_mode", "linear_input");
    if (state_after) b_.const_float(state, {1, 1, hidden}, floats(h0.values));
    for (const Node* squeeze : squeezes) {
      subsumed_.insert(squeeze->name);
      held_[squeeze->outputs[0]] = layer;
      of_a_layer_.insert(squeeze->outputs[0]);
    }
    held_[n.outputs.at(1)] = layer + ":1";
    of_a_layer_.insert(n.outputs.at(1));
  }

  void conv(const Node& n) {
    const std::string& out = n.outputs[0];
    const Tensor& w = tensor(n.inputs[1]);
    if (!w.constant) cannot(n, "a filter the model computes");
    const Dims k = n.attribute("kernel_shape")->ints;
    const Dims s = ints_attr(n, "strides", {1, 1}), d = ints_attr(n, "dilations", {1, 1});
    const Dims p = window_pads(n, tensor(n.inputs[0]), tensor(out));
    const bool bias = n.inputs.size() > 2 && !n.inputs[2].empty();
    if (bias && !tensor(n.inputs[2]).constant) cannot(n, "a bias the model computes");
    const Dims filter = permuted(w.shape, {2, 3, 1, 0});  // [kh, kw, I, O]
    auto& node = b_.op(result(out), "Conv", {held(n.inputs[0])}, held_shape(out));
    testsupport::set_attr_ints(node, "kernel_shape", filter);
    testsupport::set_attr_ints(node, "strides", {1, s[0], s[1], 1});
    testsupport::set_attr_ints(node, "dilations", {1, d[0], d[1], 1});
    testsupport::set_attr_ints(node, "pads", nhwc_pads(p));
    testsupport::set_attr_int(node, "group", int_attr(n, "group", 1));
    testsupport::set_attr_bool(node, "use_bias", bias);
    b_.weight(held_.at(out), "weights", float_array(transposed(w.values, w.shape, {2, 3, 1, 0}), filter));
    if (bias) b_.weight(held_.at(out), "bias", float_array(tensor(n.inputs[2]).values, {w.shape[0]}));
  }

  void pool(const Node& n) {
    const std::string& out = n.outputs[0];
    const Tensor& xt = tensor(n.inputs[0]);
    if (int_attr(n, "ceil_mode", 0) != 0) cannot(n, "ceil_mode (the IR's pooling rounds down)");
    const Dims k = n.attribute("kernel_shape")->ints;
    const Dims s = ints_attr(n, "strides", {1, 1});
    Dims p = window_pads(n, xt, tensor(out));
    std::string input = held(n.inputs[0]);
    const bool counts_padding = n.op == "AveragePool" && int_attr(n, "count_include_pad", 0) != 0;
    if (counts_padding && std::any_of(p.begin(), p.end(), [](std::int64_t v) { return v != 0; })) {
      // Zeros counted in the average: a Pad in front.
      Dims padded = held_shape(n.inputs[0]);
      padded[1] += p[0] + p[2];
      padded[2] += p[1] + p[3];
      const std::string pad_node = fresh(out + "/padded");
      b_.op(pad_node, "Pad", {input, int_const("paddings", {4, 2}, {0, 0, p[0], p[2], p[1], p[3], 0, 0})}, padded);
      input = pad_node;
      p = {0, 0, 0, 0};
    }
    auto& node = b_.op(result(out), "Pool", {input}, held_shape(out));
    testsupport::set_attr_string(node, "pooling_type", n.op == "MaxPool" ? "MAX" : "AVG");
    testsupport::set_attr_bool(node, "global_pooling", false);
    testsupport::set_attr_ints(node, "kernel_shape", {1, k[0], k[1], 1});
    testsupport::set_attr_ints(node, "strides", {1, s[0], s[1], 1});
    testsupport::set_attr_ints(node, "pads", nhwc_pads(p));
  }

  void batch_norm(const Node& n) {
    const std::string& out = n.outputs[0];
    for (std::size_t i = 1; i < 5; ++i) {
      if (!tensor(n.inputs[i]).constant) cannot(n, "statistics the model computes");
    }
    const std::size_t r = rank(n.inputs[0]);
    const Dims c{tensor(n.inputs[0]).shape[1]};
    auto& node = b_.op(result(out), "BatchNorm", {held(n.inputs[0])}, held_shape(out));
    // NHWC normalises the last axis (the channels of a held 4-D or a 2-D tensor), NCHW axis 1.
    testsupport::set_attr_string(node, "data_format", r == 3 ? "NCHW" : "NHWC");
    testsupport::set_attr_bool(node, "scale", true);
    testsupport::set_attr_bool(node, "bias", true);
    set_number(node, "epsilon", n.attribute("epsilon") ? n.attribute("epsilon")->reals.at(0) : 1e-5f);
    const std::string& name = held_.at(out);
    b_.weight(name, "scale", float_array(tensor(n.inputs[1]).values, c));
    b_.weight(name, "bias", float_array(tensor(n.inputs[2]).values, c));
    b_.weight(name, "mean", float_array(tensor(n.inputs[3]).values, c));
    b_.weight(name, "var", float_array(tensor(n.inputs[4]).values, c));
  }

  // A Pad, its fill value (where the network gives one) as a third operand or as the attribute
  // constant_values (of a kind attribute_kind draws); the reflect mode as the mode REFLECT, the
  // edge mode as SYMMETRIC (no pad layer computes either: the conversion must be refused, and the
  // values are never compared).
  void pad(const Node& n) {
    const std::string& out = n.outputs[0];
    const double value = n.inputs.size() > 2 && !n.inputs[2].empty() ? tensor(n.inputs[2]).values.at(0) : 0.0;
    const Attribute* mode = n.attribute("mode");
    const bool mirrored = mode && mode->text != "constant";
    if (rank(n.inputs[0]) != 4) cannot(n, "a Pad of other than four dimensions");
    const Dims amounts = held_pad_amounts(int64_values(tensor(n.inputs[1])), 4);
    std::vector<std::string> inputs{held(n.inputs[0]), int_const("paddings", {4, 2}, amounts)};
    const bool operand = value != 0 && kinds_.uniform(0, 1) < 0.3f;
    if (operand) inputs.push_back(float_const("constant_values", {}, {value}));
    auto& node = b_.op(result(out), "Pad", inputs, held_shape(out));
    if (mirrored) testsupport::set_attr_string(node, "mode", mode->text == "reflect" ? "REFLECT" : "SYMMETRIC");
    if (value != 0 && !operand) set_number(node, "constant_values", static_cast<float>(value));
  }

  // A number attribute as the IR's producers write one: a float, now and then a list of one
  // float, or (half the time) an int where the value is whole.
  void set_number(zidud_ir::NodeDef& node, const std::string& key, float value) {
    const float kind = kinds_.uniform(0, 1);
    const bool whole = value == std::round(value);
    if (whole && kind >= 0.5f) {
      testsupport::set_attr_int(node, key, static_cast<std::int64_t>(value));
    } else if (kind >= (whole ? 0.25f : 0.4f)) {
      testsupport::set_attr_floats(node, key, {value});
    } else {
      testsupport::set_attr_float(node, key, value);
    }
  }

  // Now and then the record of a node's result left open as the IR's producers leave it where they
  // infer no extent: two entries or more -1, or of unknown rank (the operands settle the shape).
  void open_record(zidud_ir::NodeDef& node) {
    if (kinds_.uniform(0, 1) >= 0.35f) return;
    open_records_[node.name()] = "a " + node.op() + " whose record is left open";
    auto& shape = *(*node.mutable_attr())["_output_shapes"].mutable_list()->mutable_shape(0);
    if (shape.dim_size() < 2 || kinds_.uniform(0, 1) < 0.3f) return unknown_rank(node);
    const auto first = kinds_.integer(0, shape.dim_size() - 1);
    auto second = kinds_.integer(0, shape.dim_size() - 2);
    if (second >= first) ++second;
    for (int i = 0; i < shape.dim_size(); ++i) {
      if (i == first || i == second || kinds_.uniform(0, 1) < 0.2f) shape.mutable_dim(i)->set_size(-1);
    }
  }
  static void unknown_rank(zidud_ir::NodeDef& node) {
    auto& shape = *(*node.mutable_attr())["_output_shapes"].mutable_list()->mutable_shape(0);
    shape.clear_dim();
    shape.set_unknown_rank(true);
  }

  // Softmax normalises the last held axis: another axis is moved there and back, or (plan)
  // named by the "axis" attribute. A Log that alone reads the result is a Log_softmax with it.
  void softmax(const Node& n) {
    const std::string& x = n.inputs[0];
    const auto log = fused_log_.find(n.name);
    const std::string& out = log != fused_log_.end() ? log->second : n.outputs[0];
    const std::string op = log != fused_log_.end() ? "Log_softmax" : "Softmax";
    const std::size_t r = rank(x);
    if (const auto given = softmax_axis_.find(n.name); given != softmax_axis_.end()) {
      auto& node = b_.op(result(out), op, {held(x)}, held_shape(out));
      if (given->second) {
        if (listed_axis_.count(n.name)) {
          testsupport::set_attr_ints(node, "axis", *given->second);
        } else {
          testsupport::set_attr_int(node, "axis", given->second->at(0));
        }
      }
      return;
    }
    const std::int64_t at = held_axis(softmax_axis(net_, n), r);
    if (at == static_cast<std::int64_t>(r) - 1) {
      b_.op(result(out), op, {held(x)}, held_shape(out));
      return;
    }
    const Dims swap = moved_last(at, r);
    const Dims moved = permuted(held_shape(x), swap);
    const std::string a = fresh(out + "/moved"), c = fresh(out + "/normalised");
    b_.op(a, "Transpose", {held(x), int_const("perm", {static_cast<std::int64_t>(r)}, swap)}, moved);
    b_.op(c, op, {a}, moved);
    b_.op(result(out), "Transpose", {c, int_const("perm", {static_cast<std::int64_t>(r)}, swap)}, held_shape(out));
  }

  // Mean, Max, Min or Sum.
  void reduce(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const std::size_t r = rank(x);
    const bool keep = int_attr(n, "keepdims", 1) != 0;
    const std::map<std::string, std::string> kinds{
        {"ReduceMean", "Mean"}, {"ReduceMax", "Max"}, {"ReduceMin", "Min"}, {"ReduceSum", "Sum"}};
    // (Over no axes a reduction is its input, whatever its kind: one of the IR's five.)
    const bool no_axes = n.attribute("axes") && n.attribute("axes")->ints.empty();
    const std::vector<std::string> any{"Sum", "Mean", "Max", "Min", "Prod"};
    const std::string kind = no_axes ? any[static_cast<std::size_t>(rng_.integer(0, 4))] : kinds.at(n.op);
    // On the held tensor where the axes stay, else on the network's element order.
    const Dims axes = mean_axes(n, r, r == 4 && keep);
    if (stacked_in_held_order_.count(x)) {
      // The mean over the new axis of a stack held in the held order.
      auto& node = b_.op(result(out), kind, {held(x), int_const("axes", {1}, n.attribute("axes")->ints)},
                         held_shape(out));
      set_keep_dims(node, false);
      return;
    }
    if (r == 4 && keep) {
      auto& node = b_.op(result(out), kind, {held(x), int_const("axes", {static_cast<std::int64_t>(axes.size())}, axes)},
                         held_shape(out));
      set_keep_dims(node, true);
      return;
    }
    auto& node = b_.op(result_nchw(out), kind,
                       {nchw(x), int_const("axes", {static_cast<std::int64_t>(axes.size())}, axes)}, tensor(out).shape);
    set_keep_dims(node, keep);
    finish_nchw(out);
  }

  void gemm(const Node& n) {
    const std::string& out = n.outputs[0];
    const Tensor& b = tensor(n.inputs[1]);
    if (!b.constant) cannot(n, "a weight the model computes");
    if (int_attr(n, "transA", 0) != 0) cannot(n, "transA");
    const bool trans_b = int_attr(n, "transB", 0) != 0;
    const std::int64_t units = tensor(out).shape[1], k = tensor(n.inputs[0]).shape[1];
    std::vector<double> bias(static_cast<std::size_t>(units), 0.0);
    const bool has_bias = n.inputs.size() > 2 && !n.inputs[2].empty();
    if (has_bias) {
      const Tensor& c = tensor(n.inputs[2]);
      if (!c.constant) cannot(n, "a bias the model computes");
      for (std::size_t j = 0; j < bias.size(); ++j) bias[j] = c.values.size() == 1 ? c.values[0] : c.values.at(j);
    }
    auto& node = b_.op(result(out), "FullyConnected", {held(n.inputs[0])}, held_shape(out));
    testsupport::set_attr_int(node, "units", units);
    testsupport::set_attr_bool(node, "use_bias", has_bias);
    const std::vector<double> weights = trans_b ? transposed(b.values, b.shape, {1, 0}) : b.values;
    b_.weight(held_.at(out), "weights", float_array(weights, {k, units}));
    if (has_bias) b_.weight(held_.at(out), "bias", float_array(bias, {units}));
  }

  void matmul(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const std::string& y = n.inputs[1];
    if (!tensor(y).constant) {
      if (rank(x) != 2 || rank(y) != 2) cannot(n, "a product of computed tensors of other than two dimensions");
      b_.op(result(out), "MatMul", {held(x), held(y)}, held_shape(out));
      return;
    }
    if (rank(y) != 2) cannot(n, "a constant operand of other than two dimensions");
    const std::string weights = constant(y);
    if (rank(x) == 2) {
      b_.op(result(out), "MatMul", {held(x), weights}, held_shape(out));
      return;
    }
    // Rows of the last axis, in the network's order, and back.
    const Dims& s = tensor(x).shape;
    const std::int64_t k = s.back(), units = tensor(out).shape.back(), rows = element_count(s) / k;
    const std::string flat = fresh(out + "/rows"), product = fresh(out + "/product");
    b_.op(flat, "Reshape", {nchw(x), int_const("shape", {2}, {rows, k})}, {rows, k});
    b_.op(product, "MatMul", {flat, weights}, {rows, units});
    op_nchw(out, "Reshape", {product, int_const("shape", {static_cast<std::int64_t>(rank(out))}, tensor(out).shape)});
  }

  // One Slice per part (each part a node of its own name), or one Split where the parts are
  // equal and none is a model output.
  void split(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::size_t r = rank(x);
    const std::int64_t axis = normalised_axis(n.attribute("axis")->ints.at(0), r);
    const std::int64_t at = held_axis(axis, r);
    Dims sizes;
    for (const auto& o : n.outputs) sizes.push_back(tensor(o).shape[static_cast<std::size_t>(axis)]);
    const bool equal = std::all_of(sizes.begin(), sizes.end(), [&](std::int64_t v) { return v == sizes[0]; });
    const bool outputs = std::any_of(n.outputs.begin(), n.outputs.end(), [&](const std::string& o) { return is_output(o); });
    const bool all_read = std::all_of(n.outputs.begin(), n.outputs.end(),
                                      [&](const std::string& o) { return !net_.readers(o).empty(); });
    if (equal && !outputs && all_read && rng_.uniform(0, 1) < 0.5f) {
      const std::string node = fresh(n.outputs[0] + "/split");
      auto& split = b_.op(node, "Split", {int_const("axis", {}, {at}), held(x)}, held_shape(n.outputs[0]));
      std::vector<IntList> shapes;
      for (const auto& o : n.outputs) shapes.push_back(held_shape(o));
      testsupport::set_output_shapes(split, shapes);
      testsupport::set_attr_int(split, "num_split", static_cast<std::int64_t>(sizes.size()));
      for (std::size_t k = 0; k < n.outputs.size(); ++k) held_[n.outputs[k]] = fmt::format("{}:{}", node, k);
      return;
    }
    std::int64_t begin = 0;
    const auto rk = static_cast<std::int64_t>(r);
    for (std::size_t k = 0; k < n.outputs.size(); ++k) {
      const std::string& o = n.outputs[k];
      if (!net_.readers(o).empty() || is_output(o)) {
        Dims starts(r, 0), size(r, -1);
        starts[static_cast<std::size_t>(at)] = begin;
        size[static_cast<std::size_t>(at)] = sizes[k];
        b_.op(result(o), "Slice", {held(x), int_const("begin", {rk}, starts), int_const("size", {rk}, size)},
              held_shape(o));
      }
      begin += sizes[k];
    }
  }

  void slice(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const HeldSlice h = held_slice(net_, n);
    const auto rk = static_cast<std::int64_t>(rank(x));
    if (h.unit_steps()) {
      b_.op(result(out), "Slice", {held(x), int_const("begin", {rk}, h.begin), int_const("size", {rk}, h.size())},
            held_shape(out));
      return;
    }
    b_.op(result(out), "StridedSlice",
          {held(x), int_const("begin", {rk}, h.begin), int_const("end", {rk}, h.end),
           int_const("strides", {rk}, h.stride)},
          held_shape(out));
  }

  // One entry of an axis: a Slice of it, and a Squeeze where the axis goes; or (plan) a
  // StridedSlice that shrinks the axis, and those of the picks in front of it written with it.
  void gather(const Node& n) {
    const std::string& out = n.outputs[0];
    if (strided_picks_.count(n.name)) return strided_pick(n);
    const std::string& x = n.inputs[0];
    const Pick pick = gather_pick(net_, n);
    const auto rk = static_cast<std::int64_t>(rank(x));
    const auto bounds = [&] { return std::vector<std::string>{int_const("begin", {rk}, pick.begin), int_const("size", {rk}, pick.size)}; };
    if (pick.kept) {
      const auto b = bounds();
      b_.op(result(out), "Slice", {held(x), b[0], b[1]}, held_shape(out));
      return;
    }
    const std::string slice = fresh(out + "/picked");
    const auto b = bounds();
    b_.op(slice, "Slice", {nchw(x), b[0], b[1]}, pick.sliced);
    auto& node = b_.op(result_nchw(out), "Squeeze", {slice}, tensor(out).shape);
    testsupport::set_attr_ints(node, "squeeze_dims", {pick.axis});
    finish_nchw(out);
  }

  // The picks of a chain ending in `n` (those plan() wrote with it) as one StridedSlice of the
  // first one's input, in the network's element order, shrinking each axis picked.
  void strided_pick(const Node& n) {
    std::vector<const Node*> chain{&n};
    while (true) {
      const Node* p = producer(chain.back()->inputs[0]);
      if (!p || !subsumed_.count(p->name)) break;
      chain.push_back(p);
    }
    std::reverse(chain.begin(), chain.end());
    const std::string& x = chain.front()->inputs[0];
    const Dims& s = tensor(x).shape;
    Dims begin(s.size(), 0), end = s, remaining(s.size());
    std::iota(remaining.begin(), remaining.end(), 0);
    std::int64_t shrink = 0;
    for (const Node* g : chain) {
      const Pick pick = gather_pick(net_, *g);
      const auto a = static_cast<std::size_t>(pick.axis);
      const auto axis = static_cast<std::size_t>(remaining.at(a));
      begin[axis] = pick.begin[a];
      end[axis] = pick.begin[a] + 1;
      shrink |= std::int64_t{1} << axis;
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(a));
    }
    const auto rk = static_cast<std::int64_t>(s.size());
    const std::string& out = n.outputs[0];
    auto& node = b_.op(result_nchw(out), "StridedSlice",
                       {nchw(x), int_const("begin", {rk}, begin), int_const("end", {rk}, end),
                        int_const("strides", {rk}, Dims(s.size(), 1))},
                       tensor(out).shape);
    testsupport::set_attr_int(node, "shrink_axis_mask", shrink);
    finish_nchw(out);
  }
};

}  // namespace

std::unique_ptr<ModelForm> make_zidud_form() { return std::make_unique<WriterForm<Writer>>("zidud", "ZIdud IR:"); }

}  // namespace kestrova_qnf::e2e

// The reference evaluator on hand-made files: each layer family against values worked out
// by hand, and the refusals.
#include "testsupport/qnf_evaluator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "qnf_generated.h"

namespace kestrova_qnf::testsupport {
namespace {

namespace qnfx = kestrova::qnfx;
using ::testing::HasSubstr;

// ---- hand-made files -------------------------------------------------------------------

struct P {
  // An integer list travels in the tensor's Shape field, with the data arrays left empty, so
  // list("strides", {1, 2, 2, 1}) is a tensor whose dimensions are the four strides. Negative
  // entries, such as a tail of -1, are stored there as they are.
  static qnfx::TensorT list(const std::string& name, std::vector<std::int32_t> values) {
    qnfx::TensorT t;
    t.Name = name;
    t.Shape = std::move(values);
    return t;
  }
  // One float32 element. The value is rounded to float before it is stored, so an alpha of 0.1f
  // reads back as slightly more than 0.1; tests using such values compare at 1e-6 instead of 1e-9.
  static qnfx::TensorT f32(const std::string& name, float value) {
    qnfx::TensorT t;
    t.Name = name;
    t.Shape = {1};
    t.DataF32 = {value};
    return t;
  }
  // One int16 element, the form these tests use for flags (keep_dims, hard, align_corners) and for
  // small whole numbers (axis, groups). The "value" of a pad on a quantised tensor is also written
  // this way, as a stored integer.
  static qnfx::TensorT i16(const std::string& name, std::int16_t value) {
    qnfx::TensorT t;
    t.Name = name;
    t.Shape = {1};
    t.DataI16 = {value};
    return t;
  }
  // One string element. Not each switch is an int16: transpose_a is passed through here as the
  // word "true", while keep_dims goes through i16.
  static qnfx::TensorT text(const std::string& name, const std::string& value) {
    qnfx::TensorT t;
    t.Name = name;
    t.Shape = {1};
    t.DataStr = {value};
    return t;
  }
  static qnfx::TensorT presence(const std::string& name) {
    qnfx::TensorT t;
    t.Name = name;
    return t;
  }
};

// Builds a QNF file in memory from the FlatBuffers object types. Layers are appended in stored
// order and the returned indices are their positions, which is also how operands and outputs refer
// to them. Nothing is checked on the way, so a test can build a file that contradicts itself and
// see how the evaluator answers.
class File {
 public:
  // Appends a layer; returns its index.
  std::uint32_t layer(qnfx::Op type, const std::string& name, std::vector<std::int32_t> shape,
                      std::vector<std::uint32_t> inputs = {}, std::vector<qnfx::TensorT> params = {},
                      const std::function<void(qnfx::LayerT&)>& more = {}) {
    auto l = std::make_unique<qnfx::LayerT>();
    l->Type = type;
    l->Name = name;
    l->Shape = std::move(shape);
    l->Inputs = std::move(inputs);
    // Params holds owning pointers, so each tensor is moved into its own heap object. The caller's
    // vector arrives by value and is used up here.
    for (auto& p : params) l->Params.push_back(std::make_unique<qnfx::TensorT>(std::move(p)));
    // The hook runs after the other fields are set, so it can override them. One refusal case
    // relies on this to clear the Shape that was assigned above.
    if (more) more(*l);
    model_.Layers.push_back(std::move(l));
    // The index is the position just filled: 0 for the first layer, 1 for the next. The tests put
    // x first, so it is layer 0 in the expected messages.
    return static_cast<std::uint32_t>(model_.Layers.size() - 1);
  }
  std::uint32_t input(const std::string& name, std::vector<std::int32_t> shape,
                      const std::function<void(qnfx::LayerT&)>& more = {}) {
    // The shape is written twice, as the layer's Shape and as its "shape" parameter. The Datatype
    // keeps the schema's default unless the hook sets one, as the quantised inputs do.
    const auto i = layer(qnfx::Op::input, name, shape, {}, {P::list("shape", shape)}, more);
    model_.Inputs.push_back(i);
    return i;
  }
  std::uint32_t constant(const std::string& name, std::vector<std::int32_t> shape, std::vector<float> values,
                         const std::function<void(qnfx::LayerT&)>& more = {}) {
    qnfx::TensorT data;
    data.Name = "data";
    data.Shape = shape;
    data.DataF32 = std::move(values);
    std::vector<qnfx::TensorT> params;
    params.push_back(std::move(data));
    // The data tensor already carries its own copy of the shape, so a hook that edits the layer's
    // Shape makes the two disagree. The lambda captures by reference, which holds because layer()
    // calls it before returning and does not keep it.
    return layer(qnfx::Op::constant, name, shape, {}, std::move(params), [&](qnfx::LayerT& l) {
      l.Datatype = qnfx::Datatype::F32;
      if (more) more(l);
    });
  }
  std::uint32_t constant_i8(const std::string& name, std::vector<std::int32_t> shape, std::vector<std::int8_t> values,
                            const std::function<void(qnfx::LayerT&)>& more) {
    qnfx::TensorT data;
    data.Name = "data";
    data.Shape = shape;
    data.DataI8 = std::move(values);
    std::vector<qnfx::TensorT> params;
    params.push_back(std::move(data));
    return layer(qnfx::Op::constant, name, shape, {}, std::move(params), [&](qnfx::LayerT& l) {
      l.Datatype = qnfx::Datatype::I8;
      // Called without a test for emptiness, unlike the hook of constant(): an empty std::function
      // would throw std::bad_function_call. The parameter therefore has no default, and the
      // callers use it to set Scale and Zero.
      more(l);
    });
  }
  void output(std::uint32_t layer) { model_.Outputs.push_back(layer); }
  // A memory plan: each layer's Block, then the plan's BlockCount (BlockSize 1024).
  void plan(const std::map<std::uint32_t, std::uint32_t>& blocks, std::uint32_t count) {
    // A layer missing from the map keeps the Block value it had, which is how a test leaves one
    // unplanned. An index past the last layer throws std::out_of_range, so plan() has to come
    // after the layers it names.
    for (const auto& [layer, block] : blocks) model_.Layers.at(layer)->Block = block;
    model_.BlockCount = count;
    model_.BlockSize = 1024;
  }
  std::vector<std::uint8_t> bytes() const {
    flatbuffers::FlatBufferBuilder b;
    // The model is packed afresh at each call and left unchanged, so one File can feed several
    // evaluators. The identifier goes in with the root, as part of the finished buffer.
    b.Finish(qnfx::Model::Pack(b, &model_), qnfx::ModelIdentifier());
    // The two pointers select the vector's range constructor, which copies the bytes out. The copy
    // is needed because the builder owns the buffer and frees it on return.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }

 private:
  qnfx::ModelT model_;
};

// Makes a floating-point array, which run() takes as real values and snaps to the grid of a
// quantised input. To pass stored integers, a test calls NdArray::from_vector with an integer
// element type instead.
NdArray arr(std::vector<double> values, Shape shape) { return NdArray::from_vector(values, shape); }

std::vector<double> values_of(const NdArray& a) { return a.to_doubles(); }

// Runs a file whose only output is its last layer, on one input "x".
std::vector<double> run_last(const File& f, const NdArray& x, Shape* shape = nullptr) {
  QnfEvaluator e(f.bytes());
  const auto out = e.run({{"x", x}});
  // The result is looked up by index, so a test need not name its last layer. It has to be copied
  // out before the return, since the reference points into the local evaluator.
  const NdArray& r = e.value(static_cast<std::uint32_t>(e.layer_count() - 1)).real;
  if (shape != nullptr) *shape = r.shape();
  return values_of(r);
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  // ASSERT_EQ returns from this helper alone: on a size mismatch the element loop is skipped,
  // which keeps want[i] in range, but the calling test goes on. The 1e-9 tolerance suits inputs
  // that float32 holds exactly, because the evaluation itself is in float64.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "at " << i;
}

// Returns the refusal's message, whether the constructor or run() threw it. A file that is
// accepted gives an empty string, so a HasSubstr check on a non-empty message then fails. An
// exception of another type passes through to the test.
std::string refusal(const File& f, const std::map<std::string, NdArray>& inputs) {
  try {
    QnfEvaluator e(f.bytes());
    e.run(inputs);
  } catch (const EvaluationError& e) {
    return e.what();
  }
  return "";
}

// ---- planned memory --------------------------------------------------------------------

// x [4] → a = x + v (v a variable) → y = tanh(a), the output; 1 block each after the reserve of
// one block (5 layers at most, 128 bytes each). With copy, a copy layer writes y into v, and the
// reshape r of v, stored before the copy, is an output too (read when the run ends: the state
// the copy left). On a sound plan every run gives the layer contract's numbers; where y takes
// v's blocks, the next run reads y's bytes as v; where y takes a's, y is computed again from
// its own result written over a; a copy writes into its target's blocks, which r reads.
TEST(QnfEvaluatorPlannedMemory, RunsOnTheBlocksOfThePlanRunAfterRun) {
  const std::vector<double> x = {0.5, -1, 2, 0.25};
  const std::vector<double> v0 = {1, -2, 0.5, 0};
  // What one run gives when v's blocks hold the argument. Feeding a result back in gives the next
  // run: with v = 1, the first entry is tanh(0.5 + 1), about 0.905, and then tanh(0.5 + 0.905),
  // about 0.886.
  const auto y_of = [&](const std::vector<double>& v) {
    std::vector<double> y(4);
    for (std::size_t i = 0; i < 4; ++i) y[i] = std::tanh(x[i] + v[i]);
    return y;
  };
  const auto tanh_of = [](std::vector<double> v) {
    for (auto& e : v) e = std::tanh(e);
    return v;
  };
  const std::vector<double> y1 = y_of(v0);
  struct Case {
    const char* what;
    // x, v and a sit on blocks 1, 2 and 3, so this number picks whose bytes y overwrites. Block 1
    // is sound: a has already read x when y is written, and the next run loads x again.
    std::uint32_t y_block;
    bool copy;
    std::vector<std::vector<double>> y;  // by run
  };
  // The second and fourth cases expect the same series, by an overlap in one and by the copy in
  // the other. In the third, v stays intact, so a is the same in each run and the result does not
  // drift: the first entry is tanh(tanh(1.5)), about 0.719, three times.
  const std::vector<Case> cases = {
      {"a sound plan", 1, false, {y1, y1, y1}},
      {"y on v's blocks", 2, false, {y1, y_of(y1), y_of(y_of(y1))}},
      {"y on its operand's blocks", 3, false, {tanh_of(y1), tanh_of(y1), tanh_of(y1)}},
      {"a sound plan with a copy", 1, true, {y1, y_of(y1), y_of(y_of(y1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    // On planned memory the Datatype decides how many bytes a value takes in its blocks. Four
    // float32 values are 16 bytes, well inside one block of 1024.
    const auto xi = f.input("x", {4}, [](qnfx::LayerT& l) { l.Datatype = qnfx::Datatype::F32; });
    qnfx::TensorT data;
    data.Name = "data";
    data.Shape = {4};
    data.DataF32 = {1, -2, 0.5, 0};
    std::vector<qnfx::TensorT> params;
    params.push_back(std::move(data));
    // A variable has no operands; its "data" parameter is the starting value, loaded into its
    // blocks before the first run. These four numbers must match v0, from which the expected
    // results are computed.
    const auto v = f.layer(qnfx::Op::variable, "v", {4}, {}, std::move(params),
                           [](qnfx::LayerT& l) { l.Datatype = qnfx::Datatype::F32; });
    const auto a = f.layer(qnfx::Op::add, "a", {4}, {xi, v});
    const auto y = f.layer(qnfx::Op::tanh, "y", {4}, {a});
    f.output(y);
    if (c.copy) {
      f.output(f.layer(qnfx::Op::reshape, "r", {2, 2}, {v}, {P::list("shape", {2, 2})}));
      // The operands are the target first, then the source: v receives y. The copy is not an
      // output, and its effect is seen through r and through the next run.
      f.layer(qnfx::Op::copy, "ks_y_copy", {4}, {v, y});
    }
    // Neither r nor the copy is given a Block: a reshape uses its operand's blocks and a copy
    // writes into its target's. BlockCount leaves out the reserve, so with a count of 3 the usable
    // blocks are 1 to 3.
    f.plan({{xi, 1}, {v, 2}, {a, 3}, {y, c.y_block}}, 3);
    // Both evaluators live through all the runs of a case and are run in step. Creating either one
    // inside the loop would reset its variable and lose the state that the copy case depends on.
    QnfEvaluator by_name(f.bytes());
    QnfEvaluator e(f.bytes(), QnfEvaluator::Memory::planned);
    EXPECT_TRUE(e.holds_variables());
    for (std::size_t run = 0; run < c.y.size(); ++run) {
      SCOPED_TRACE(run + 1);
      const auto out = e.run({{"x", arr(x, {4})}});
      const auto want = by_name.run({{"x", arr(x, {4})}});
      ASSERT_EQ(out.size(), c.copy ? 2u : 1u);
      // Bytes another layer wrote are read as float32; what a layer wrote itself, exactly.
      const std::vector<double> got = values_of(out.at("y").real);
      ASSERT_EQ(got.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.y[run][i], 1e-6) << "at " << i;
      // Values held by name show no overlap, so they are a reference just for the plans with y on
      // block 1. There the match must be exact; on the overlapping plans the series worked out
      // above is the measure.
      if (c.y_block == 1) {
        EXPECT_EQ(got, values_of(want.at("y").real));
      }
      if (c.copy) {
        EXPECT_EQ(out.at("r").real.shape(), (Shape{2, 2}));
        // r is stored before the copy, yet it must equal this run's y and not the previous one:
        // outputs are read when the run ends, after the copy has written v.
        EXPECT_EQ(values_of(out.at("r").real), got);
      }
    }
  }
}

// A plan the file cannot be run on is refused by what is wrong with it.
TEST(QnfEvaluatorPlannedMemory, RefusesAFileWithoutAPlanOrWithBlocksOutsideIt) {
  struct Case {
    const char* what;
    std::map<std::uint32_t, std::uint32_t> blocks;  // of x and y
    std::uint32_t count;  // 0: no plan
    std::string message;
  };
  // Each plan breaks one rule. In the last case y needs a single block, and block 2 would still be
  // accepted with a count of 2, so block 3 is the first one outside.
  const std::vector<Case> cases = {
      {"no plan", {}, 0, "the file has no memory plan (BlockSize, BlockCount)"},
      {"a layer without a block", {{0, 1}}, 2, "layer 1 'y' (relu): no Block"},
      {"a block in the reserve", {{0, 0}, {1, 1}}, 2, "layer 0 'x' (input): its blocks begin at block 0, in the reserve"},
      {"blocks past the plan", {{0, 1}, {1, 3}}, 2,
       "layer 1 'y' (relu): its 1 blocks from block 3 reach past the plan's 2 blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    const auto x = f.input("x", {4});
    f.output(f.layer(qnfx::Op::relu, "y", {4}, {x}));
    // With a count of 0 the plan is not written at all, so BlockSize and BlockCount keep their
    // defaults and the file counts as having no plan.
    if (c.count > 0) f.plan(c.blocks, c.count);
    try {
      // The constructor and the run share one try block, so the test does not depend on which of
      // the two refuses the plan.
      QnfEvaluator e(f.bytes(), QnfEvaluator::Memory::planned);
      e.run({{"x", arr({1, 2, 3, 4}, {4})}});
      ADD_FAILURE() << "not refused";
    } catch (const EvaluationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// ---- element-wise ----------------------------------------------------------------------

TEST(QnfEvaluatorElementwise, UnaryLayersOnHandValues) {
  struct Case {
    qnfx::Op op;
    std::vector<qnfx::TensorT> params;
    std::vector<double> want;  // on x = [-2, -0.5, 0.25, 4]
  };
  std::vector<Case> cases;
  cases.push_back({qnfx::Op::abs, {}, {2, 0.5, 0.25, 4}});
  cases.push_back({qnfx::Op::relu, {}, {0, 0, 0.25, 4}});
  cases.push_back({qnfx::Op::relu6, {}, {0, 0, 0.25, 4}});
  cases.push_back({qnfx::Op::tanh, {}, {std::tanh(-2.0), std::tanh(-0.5), std::tanh(0.25), std::tanh(4.0)}});
  cases.push_back({qnfx::Op::exp, {}, {std::exp(-2.0), std::exp(-0.5), std::exp(0.25), std::exp(4.0)}});
  cases.push_back({qnfx::Op::sigmoid, {}, {1 / (1 + std::exp(2.0)), 1 / (1 + std::exp(0.5)), 1 / (1 + std::exp(-0.25)), 1 / (1 + std::exp(-4.0))}});
  {
    std::vector<qnfx::TensorT> p;
    p.push_back(P::f32("alpha", 0.1f));
    cases.push_back({qnfx::Op::leaky_relu, std::move(p), {-0.2f * 1.0, -0.05f * 1.0, 0.25, 4}});
  }
  {
    // max(x, epsilon) under the root: the negative entries read 1 / sqrt(0.25).
    std::vector<qnfx::TensorT> p;
    p.push_back(P::f32("epsilon", 0.25f));
    // Epsilon is a floor and not an addend. The third entry, 0.25, gives 1 / sqrt(0.25) = 2, where
    // adding epsilon would give about 1.41; the last entry is above the floor and gives 1 /
    // sqrt(4) = 0.5.
    cases.push_back({qnfx::Op::rsqrt, std::move(p), {2, 2, 2, 0.5}});
  }
  {
    std::vector<qnfx::TensorT> p;
    p.push_back(P::f32("beta", 1.0f));
    // This flag selects the piecewise form in place of the sigmoid one. On x = 4 the cap is
    // reached: relu6(7) = 6, so the result is 4 * 6 / 6 = 4. On x = -2 it is -2 * 1 / 6.
    p.push_back(P::i16("hard", 1));
    // x * relu6(x + 3) / 6
    cases.push_back({qnfx::Op::swish, std::move(p), {-2 * 1.0 / 6, -0.5 * 2.5 / 6, 0.25 * 3.25 / 6, 4}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(qnfx::EnumNameOp(c.op));
    File f;
    const auto x = f.input("x", {4});
    // The loop variable is a non-const reference so that the parameters can be moved out; each
    // case can thus build its file once.
    f.output(f.layer(c.op, "y", {4}, {x}, std::move(c.params)));
    const std::vector<double> got = run_last(f, arr({-2, -0.5, 0.25, 4}, {4}));
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << i;
  }
}

TEST(QnfEvaluatorElementwise, BinaryLayersBroadcastLikeNumpy) {
  struct Case {
    qnfx::Op op;
    std::vector<std::int32_t> y_shape;
    std::vector<float> y;
    std::vector<std::int32_t> out_shape;
    std::vector<double> want;  // x = [[1, 2, 3], [4, 5, 6]]
  };
  // The constant is the right-hand operand, which matters for subtract, divide and pow. A [2, 1]
  // operand works by row (4 - 2, 5 - 2, 6 - 2) and a [3] operand by column (4^2 = 16, 5^1 = 5, 6^0
  // = 1).
  const std::vector<Case> cases = {
      {qnfx::Op::add, {3}, {10, 20, 30}, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {qnfx::Op::subtract, {2, 1}, {1, 2}, {2, 3}, {0, 1, 2, 2, 3, 4}},
      {qnfx::Op::multiply, {1, 3}, {2, 0, -1}, {2, 3}, {2, 0, -3, 8, 0, -6}},
      {qnfx::Op::divide, {1}, {4}, {2, 3}, {0.25, 0.5, 0.75, 1, 1.25, 1.5}},
      {qnfx::Op::pow, {3}, {2, 1, 0}, {2, 3}, {1, 2, 1, 16, 5, 1}},
      {qnfx::Op::prelu, {3}, {0.5, 0.5, 0.5}, {2, 3}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qnfx::EnumNameOp(c.op));
    File f;
    const auto x = f.input("x", {2, 3});
    const auto y = f.constant("y", c.y_shape, c.y);
    f.output(f.layer(c.op, "out", c.out_shape, {x, y}));
    expect_near_all(run_last(f, arr({1, 2, 3, 4, 5, 6}, {2, 3})), c.want);
  }
  // A Shape its operands do not broadcast to is refused: [2, 1] + [1, 3] is [2, 3], not [1, 3].
  File f;
  const auto x = f.input("x", {2, 1});
  const auto y = f.constant("y", {1, 3}, {1, 2, 3});
  f.output(f.layer(qnfx::Op::add, "out", {1, 3}, {x, y}));
  EXPECT_THAT(refusal(f, {{"x", arr({1, 2}, {2, 1})}}), HasSubstr("result of shape [2, 3] where the layer's Shape is [1, 3]"));
}

// ---- windows ---------------------------------------------------------------------------

// conv2d on a 1x4x4x1 ramp (1..16) with a 3x3 filter of ones: an odd SAME total (stride 2:
// head 0, tail 1) sums the window starting at the top-left entry.
TEST(QnfEvaluatorWindows, ConvolutionsWithPaddingStridesDilationsAndGroups) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> in_shape;
    std::vector<std::int32_t> filter_shape;
    std::vector<float> filter;
    std::int16_t groups;
    // All four lists follow the input's axes: batch, height, width, channels. The output length
    // along an axis is (in + head + tail - span) / stride + 1, rounded down, with span = (kernel -
    // 1) * dilation + 1. In the first case that is (4 + 0 + 1 - 3) / 2 + 1 = 2, in the second (4 -
    // 3) / 1 + 1 = 2.
    std::vector<std::int32_t> strides, dilations, head, tail;
    std::vector<std::int32_t> out_shape;
    std::vector<double> want;
  };
  std::vector<double> ramp16(16);
  for (int i = 0; i < 16; ++i) ramp16[static_cast<std::size_t>(i)] = i + 1;
  const std::vector<Case> cases = {
      // rows 1-3 x cols 1-3 (1+2+3+5+6+7+9+10+11 = 54), rows 1-3 x cols 3-4 (3+4+7+8+11+12 = 45),
      // rows 3-4 x cols 1-3 (9+10+11+13+14+15 = 72), rows 3-4 x cols 3-4 (11+12+15+16 = 54)
      {"odd SAME total, stride 2", {1, 4, 4, 1}, {3, 3, 1, 1}, std::vector<float>(9, 1.0f), 1,
       {1, 2, 2, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 2, 2, 1}, {54, 45, 72, 54}},
      // 2x2 dilated by 2: entries (0,0), (0,2), (2,0), (2,2) of each window, no padding.
      {"dilation 2", {1, 4, 4, 1}, {2, 2, 1, 1}, {1, 1, 1, 1}, 1, {1, 1, 1, 1}, {1, 2, 2, 1},
       {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 1}, {1 + 3 + 9 + 11, 2 + 4 + 10 + 12, 5 + 7 + 13 + 15, 6 + 8 + 14 + 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    const auto x = f.input("x", c.in_shape);
    const auto w = f.constant("w", c.filter_shape, c.filter);
    std::vector<qnfx::TensorT> p;
    p.push_back(P::text("activation", "linear"));
    p.push_back(P::i16("groups", c.groups));
    p.push_back(P::list("dilations", c.dilations));
    p.push_back(P::list("strides", c.strides));
    p.push_back(P::list("tail", c.tail));
    p.push_back(P::list("head", c.head));
    f.output(f.layer(qnfx::Op::conv2d, "conv", c.out_shape, {x, w}, std::move(p)));
    expect_near_all(run_last(f, arr(ramp16, {1, 4, 4, 1})), c.want);
  }

  // Grouped: [kh, kw, out, in / groups]. Two groups of two input channels; output channel 0
  // (group 0) weighs the input channels 1 and 2, output channel 1 (group 1) 3 and 4 with -1.
  File f;
  const auto x = f.input("x", {1, 1, 1, 4});
  // The last axis runs over the inputs of one group, so the rows are (1, 2) for output 0 and (-1,
  // -1) for output 1. With the last two axes swapped, output 0 would be 1 - 2 + 0.5, which relu
  // turns into 0, so the expected 5.5 pins the layout.
  const auto w = f.constant("w", {1, 1, 2, 2}, {1, 2, -1, -1});
  const auto b = f.constant("b", {2}, {0.5, 0});
  std::vector<qnfx::TensorT> p;
  p.push_back(P::text("activation", "relu"));
  p.push_back(P::i16("groups", 2));
  p.push_back(P::list("dilations", {1, 1, 1, 1}));
  p.push_back(P::list("strides", {1, 1, 1, 1}));
  f.output(f.layer(qnfx::Op::conv2d, "conv", {1, 1, 1, 2}, {x, w, b}, std::move(p)));
  // group 0: 1*1 + 2*2 + 0.5 = 5.5; group 1: relu(-3 - 4) = 0
  expect_near_all(run_last(f, arr({1, 2, 3, 4}, {1, 1, 1, 4})), {5.5, 0});
}

// The divisor is the number of real entries under the window: 4 at a corner, 6 at an edge (21 / 6
// = 3.5) and 9 in the middle. Counting the padding would make the first corner 12 / 9 instead of
// 3.
TEST(QnfEvaluatorWindows, PoolingLeavesPaddingOutOfTheAverage) {
  struct Case {
    const char* pooling;
    std::vector<double> want;
  };
  // 3x3 windows, stride 1, one row/column of padding around a 3x3 ramp 1..9.
  const std::vector<Case> cases = {
      {"AVERAGE", {3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7}},  // corner: (1+2+4+5) / 4
      {"MAXIMUM", {5, 6, 6, 8, 9, 9, 8, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pooling);
    File f;
    const auto x = f.input("x", {1, 3, 3, 1});
    std::vector<qnfx::TensorT> p;
    p.push_back(P::text("pooling", c.pooling));
    p.push_back(P::list("strides", {1, 1, 1, 1}));
    p.push_back(P::list("ksize", {3, 3}));  // the [height, width] form
    p.push_back(P::list("tail", {0, 1, 1, 0}));
    p.push_back(P::list("head", {0, 1, 1, 0}));
    f.output(f.layer(qnfx::Op::pool2d, "pool", {1, 3, 3, 1}, {x}, std::move(p)));
    expect_near_all(run_last(f, arr({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 3, 3, 1})), c.want);
  }
}

// deconv2d: input [1, 2, 1, 1] = [1, 10], kernel [1, 2, 3] (stored turned: [3, 2, 1]),
// stride 2: the full result is [1, 2, 3+10, 20, 30] (length 5); head crops at the start.
TEST(QnfEvaluatorWindows, TransposedConvolutionCropsHeadAtTheStart) {
  struct Case {
    // The output length must equal 5 - head - tail, where 5 is the full length (2 - 1) * 2 + 3. A
    // negative tail lengthens the result: 5 - 0 + 1 = 6. With no bias operand, the added entry is
    // 0.
    std::int32_t head, tail, out;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {0, 1, 4, {1, 2, 13, 20}},       // an odd SAME total of 1 as TFLite crops it: at the end
      {1, 0, 4, {2, 13, 20, 30}},
      {1, 1, 3, {2, 13, 20}},
      {0, -1, 6, {1, 2, 13, 20, 30, 0}},  // a larger output: the bias alone past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    File f;
    const auto x = f.input("x", {1, 2, 1, 1});
    const auto w = f.constant("w", {3, 1, 1, 1}, {3, 2, 1});
    std::vector<qnfx::TensorT> p;
    p.push_back(P::text("activation", "linear"));
    p.push_back(P::list("strides", {1, 2, 1, 1}));
    p.push_back(P::list("tail", {0, c.tail, 0, 0}));
    p.push_back(P::list("head", {0, c.head, 0, 0}));
    f.output(f.layer(qnfx::Op::deconv2d, "up", {1, c.out, 1, 1}, {x, w}, std::move(p)));
    expect_near_all(run_last(f, arr({1, 10}, {1, 2, 1, 1})), c.want);
  }
  // Channels: [kh, kw, in, out]; two inputs into one output.
  File f;
  const auto x = f.input("x", {1, 1, 1, 2});
  const auto w = f.constant("w", {1, 1, 2, 1}, {3, 5});
  std::vector<qnfx::TensorT> p;
  // Activation, head and tail are left out, so this also covers their absence. The single output
  // is 1 * 3 + 2 * 5 = 13.
  p.push_back(P::list("strides", {1, 1, 1, 1}));
  f.output(f.layer(qnfx::Op::deconv2d, "up", {1, 1, 1, 1}, {x, w}, std::move(p)));
  expect_near_all(run_last(f, arr({1, 2}, {1, 1, 1, 2})), {13});
}

// ---- shape layers ----------------------------------------------------------------------

TEST(QnfEvaluatorShape, SlicePadConcatShuffleReshape) {
  const NdArray x = arr({0, 1, 2, 3, 4, 5, 6, 7}, {2, 4});
  struct Case {
    const char* what;
    qnfx::Op op;
    // A function and not a vector: the cases are const, and each call returns fresh tensors that
    // can be moved into the layer.
    std::function<std::vector<qnfx::TensorT>()> params;
    std::vector<std::int32_t> out_shape;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"slice with a step", qnfx::Op::slice,
       [] {
         std::vector<qnfx::TensorT> p;
         p.push_back(P::list("axes", {1}));
         p.push_back(P::list("head", {0}));
         p.push_back(P::list("tail", {4}));
         p.push_back(P::list("strides", {2}));
         return p;
       },
       {2, 2}, {0, 2, 4, 6}},
      {"slice down to the first entry (end -1)", qnfx::Op::slice,
       [] {
         std::vector<qnfx::TensorT> p;
         p.push_back(P::list("axes", {1}));
         p.push_back(P::list("head", {3}));
         // Unlike in a Python slice, -1 is not counted from the end: it is the position before
         // entry 0. The walk 3, 2, 1, 0 therefore takes in the first entry.
         p.push_back(P::list("tail", {-1}));
         p.push_back(P::list("strides", {-1}));
         return p;
       },
       {2, 4}, {3, 2, 1, 0, 7, 6, 5, 4}},
      {"pad with a value, and a crop", qnfx::Op::pad,
       [] {
         std::vector<qnfx::TensorT> p;
         p.push_back(P::list("head", {1, 0}));
         // A negative amount crops. Four columns less 3 leave one, and the head of 1 on axis 0
         // adds a row of the fill value on top: 9, then 0 and 4, the first column of x.
         p.push_back(P::list("tail", {0, -3}));
         p.push_back(P::f32("value", 9));
         return p;
       },
       {3, 1}, {9, 0, 4}},
      {"shuffle", qnfx::Op::shuffle,
       [] {
         std::vector<qnfx::TensorT> p;
         // Output axis i is input axis axes[i], so {1, 0} transposes the matrix. Entry 4, at row 1
         // and column 0, becomes the second value of the result.
         p.push_back(P::list("axes", {1, 0}));
         return p;
       },
       {4, 2}, {0, 4, 1, 5, 2, 6, 3, 7}},
      {"reshape", qnfx::Op::reshape,
       [] {
         std::vector<qnfx::TensorT> p;
         p.push_back(P::list("shape", {4, 2}));
         return p;
       },
       {4, 2}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    const auto in = f.input("x", {2, 4});
    f.output(f.layer(c.op, "y", c.out_shape, {in}, c.params()));
    expect_near_all(run_last(f, x), c.want);
  }
  // An end of 0 is position 0: an empty slice, which the Shape must say.
  File f;
  const auto in = f.input("x", {2, 4});
  std::vector<qnfx::TensorT> p;
  p.push_back(P::list("axes", {1}));
  p.push_back(P::list("head", {1}));
  // The strides are left out, so the step is 1. Starting at 1 and ending at 0, the walk takes
  // nothing, which gives the [2, 0] of the message.
  p.push_back(P::list("tail", {0}));
  f.output(f.layer(qnfx::Op::slice, "y", {2, 3}, {in}, std::move(p)));
  EXPECT_THAT(refusal(f, {{"x", x}}), HasSubstr("shape [2, 0] where the layer's Shape is [2, 3]"));
  // Concat along a negative axis.
  File g;
  const auto a = g.input("x", {2, 1});
  const auto b = g.constant("b", {2, 2}, {7, 8, 9, 10});
  std::vector<qnfx::TensorT> q;
  // A negative axis counts from the end: -1 is axis 1 of these matrices. The rows are joined one
  // by one, as [1, 7, 8] and [2, 9, 10].
  q.push_back(P::i16("axis", -1));
  g.output(g.layer(qnfx::Op::concat, "y", {2, 3}, {a, b}, std::move(q)));
  expect_near_all(run_last(g, arr({1, 2}, {2, 1})), {1, 7, 8, 2, 9, 10});
}

TEST(QnfEvaluatorShape, ResizeModesAndCoordinateFlags) {
  struct Case {
    std::int16_t mode, align, half;
    std::vector<double> want;  // 1x2x1x1 [0, 10] to 1x4x1x1
  };
  // The expected values follow from the source position of output i, clamped to 0..1. Without
  // flags it is i * 0.5, which mode 0 rounds down and mode 1 interpolates. With align_corners it
  // is i / 3, so both ends meet. With half_pixel_centers it is (i + 0.5) * 0.5 - 0.5, that is
  // -0.25, 0.25, 0.75 and 1.25, which gives 0, 2.5, 7.5 and 10.
  const std::vector<Case> cases = {
      {0, 0, 0, {0, 0, 10, 10}},
      {1, 0, 0, {0, 5, 10, 10}},
      {1, 1, 0, {0, 10.0 / 3, 20.0 / 3, 10}},
      {1, 0, 1, {0, 2.5, 7.5, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << c.align << c.half);
    File f;
    const auto x = f.input("x", {1, 2, 1, 1});
    std::vector<qnfx::TensorT> p;
    p.push_back(P::i16("mode", c.mode));
    p.push_back(P::i16("align_corners", c.align));
    p.push_back(P::i16("half_pixel_centers", c.half));
    f.output(f.layer(qnfx::Op::resize, "y", {1, 4, 1, 1}, {x}, std::move(p)));
    const auto got = run_last(f, arr({0, 10}, {1, 2, 1, 1}));
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-5);
  }
}

// ---- matrix, normalisation, reductions, softmax ----------------------------------------

TEST(QnfEvaluatorMatrix, DenseLinearMatmulBatchnormSoftmaxReductions) {
  const NdArray x = arr({1, 2, 3, 4}, {2, 2});
  {
    // dense: B [in, out]; linear: B [out, in].
    File f;
    const auto a = f.input("x", {2, 2});
    const auto w = f.constant("w", {2, 1}, {10, 1});
    const auto b = f.constant("b", {1}, {0.5});
    f.output(f.layer(qnfx::Op::dense, "y", {2, 1}, {a, w, b}));
    expect_near_all(run_last(f, x), {12.5, 34.5});
    // The same weights with their axes swapped must give the same result: 1 * 10 + 2 * 1 + 0.5 =
    // 12.5 and 3 * 10 + 4 * 1 + 0.5 = 34.5.
    File g;
    const auto a2 = g.input("x", {2, 2});
    const auto w2 = g.constant("w", {1, 2}, {10, 1});
    const auto b2 = g.constant("b", {1}, {0.5});
    g.output(g.layer(qnfx::Op::linear, "y", {2, 1}, {a2, w2, b2}));
    expect_near_all(run_last(g, x), {12.5, 34.5});
  }
  {
    File f;
    const auto a = f.input("x", {2, 2});
    const auto b = f.constant("b", {2, 2}, {1, 0, 1, 1});
    std::vector<qnfx::TensorT> p;
    p.push_back(P::text("transpose_a", "true"));
    f.output(f.layer(qnfx::Op::matmul, "y", {2, 2}, {a, b}, std::move(p)));
    // [[1, 3], [2, 4]] x [[1, 0], [1, 1]]
    expect_near_all(run_last(f, x), {4, 3, 6, 4});
  }
  {
    File f;
    const auto in = f.input("x", {2, 2});
    const auto mean = f.constant("mean", {2}, {1, 2});
    const auto var = f.constant("var", {2}, {3, 0});
    const auto off = f.constant("off", {2}, {0, 1});
    const auto scale = f.constant("scale", {2}, {2, 1});
    // Epsilon is added to the variance under the root: sqrt(3 + 1) = 2 for channel 0. Channel 1
    // has variance 0 and is divided by sqrt(0 + 1) = 1, where it would otherwise be a division by
    // zero.
    const auto eps = f.constant("eps", {1}, {1});
    f.output(f.layer(qnfx::Op::batchnorm, "y", {2, 2}, {in, mean, var, off, scale, eps}));
    // channel 0: (x - 1) / 2 * 2; channel 1: (x - 2) / 1 + 1
    expect_near_all(run_last(f, x), {0, 1, 2, 3});
  }
  {
    File f;
    const auto in = f.input("x", {2, 2});
    std::vector<qnfx::TensorT> p;
    p.push_back(P::list("axes", {-1}));
    f.output(f.layer(qnfx::Op::softmax, "y", {2, 2}, {in}, std::move(p)));
    // Softmax depends on the differences within a row alone. Both rows step up by 1, so they share
    // the pair 1 / (1 + e), about 0.269, and its complement.
    const double e = 1 / (1 + std::exp(1.0));
    expect_near_all(run_last(f, x), {e, 1 - e, e, 1 - e});
  }
  struct Reduction {
    qnfx::Op op;
    std::vector<std::int32_t> shape;
    std::vector<double> want;
  };
  for (const auto& r : std::vector<Reduction>{{qnfx::Op::reduce_sum, {2}, {4, 6}},
                                              {qnfx::Op::reduce_mean, {1, 2}, {2, 3}},
                                              {qnfx::Op::reduce_max, {2}, {3, 4}},
                                              {qnfx::Op::reduce_min, {2}, {1, 2}},
                                              {qnfx::Op::reduce_product, {1, 2}, {3, 8}}}) {
    SCOPED_TRACE(qnfx::EnumNameOp(r.op));
    File f;
    const auto in = f.input("x", {2, 2});
    std::vector<qnfx::TensorT> p;
    // The flag stays 0 even for the reductions whose Shape is [1, 2]. The result is expected in
    // the form that Shape gives, with or without the reduced axis of length 1, and the shape check
    // below confirms it.
    p.push_back(P::i16("keep_dims", 0));
    p.push_back(P::list("axes", {0}));
    f.output(f.layer(r.op, "y", r.shape, {in}, std::move(p)));
    Shape shape;
    expect_near_all(run_last(f, x, &shape), r.want);
    EXPECT_EQ(shape, Shape(r.shape.begin(), r.shape.end()));
  }
}

// GRU of one unit over one feature, two steps from state 0, all weights 1 and biases 0:
// r = z = sigmoid(x + h), n = tanh(x + r * h), h' = z h + (1 - z) n.
TEST(QnfEvaluatorMatrix, GruStepsThroughTheSequence) {
  File f;
  const auto x = f.input("x", {2, 1, 1});
  const auto h = f.constant("h", {1, 1, 1}, {0});
  const auto w_ir = f.constant("w_ir", {2, 2}, {1, 1, 1, 1});
  const auto b_ir = f.constant("b_ir", {2}, {0, 0});
  const auto w_h = f.constant("w_h", {1, 1}, {1});
  const auto b_wh = f.constant("b_wh", {1}, {0});
  const auto r_h = f.constant("r_h", {1, 1}, {1});
  const auto b_rh = f.constant("b_rh", {1}, {0});
  f.output(f.layer(qnfx::Op::gru, "g", {2, 1, 1}, {x, h, w_ir, b_ir, w_h, b_wh, r_h, b_rh}));
  // With equal weights and no bias, both gates have one value, so a single g stands for r and z.
  // In the first step g = sig(0.5), about 0.622, and n = tanh(0.5), about 0.462, so the state
  // becomes 0.378 * 0.462, about 0.174.
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  double state = 0;
  std::vector<double> want;
  for (const double in : {0.5, -1.0}) {
    const double g = sig(in + state);
    const double n = std::tanh(in + g * state);
    // n has to be taken before this line, since it uses the state of the step before. Each step's
    // state is also its output, so both are collected in want.
    state = g * state + (1 - g) * n;
    want.push_back(state);
  }
  expect_near_all(run_last(f, arr({0.5, -1.0}, {2, 1, 1})), want);
}

// ---- quantisation ----------------------------------------------------------------------

TEST(QnfEvaluatorQuantisation, GridsPerTensorAndPerChannel) {
  // Per-channel int8 constant along axis 1: scales 0.5 and 2, zero points 0 and 1.
  File f;
  const auto x = f.input("x", {1, 2});
  // Each entry has its own scale and zero point along axis 1: 0.5 * (4 - 0) = 2 and 2 * (3 - 1) =
  // 4.
  const auto c = f.constant_i8("c", {1, 2}, {4, 3}, [](qnfx::LayerT& l) {
    l.Scale = {0.5f, 2.0f};
    l.Zero = {0, 1};
    l.Axis = 1;
  });
  // The sum stored as uint8 with scale 0.5, zero point 10: 2 + 4 = 6 -> 22; -7.3 + 4 -> clamped.
  const auto sum = f.layer(qnfx::Op::add, "sum", {1, 2}, {x, c}, {}, [](qnfx::LayerT& l) {
    l.Datatype = qnfx::Datatype::U8;
    l.Scale = {0.5f};
    l.Zero = {10};
  });
  f.output(sum);
  QnfEvaluator e(f.bytes());
  // The sums are 2 + 2 = 4 and -20 + 4 = -16. In stored units 4 is 4 / 0.5 + 10 = 18, while -16
  // would be -22 and is clamped to 0, which reads back as 0.5 * (0 - 10) = -5.
  const auto out = e.run({{"x", arr({2, -20}, {1, 2})}});
  expect_near_all(values_of(e.value("c").real), {2, 4});
  expect_near_all(values_of(out.at("sum").real), {4, -5});  // -16 is below the grid's -5
  ASSERT_TRUE(out.at("sum").grid);
  EXPECT_DOUBLE_EQ(out.at("sum").grid->step(), 0.5);

  // quant rounds half to even; dequant hands the real values on; a quantised input takes
  // stored integers as they are and snaps real values onto its grid.
  File g;
  const auto in = g.input("x", {4}, [](qnfx::LayerT& l) {
    l.Datatype = qnfx::Datatype::I8;
    l.Scale = {0.25f};
    l.Zero = {0};
  });
  const auto dq = g.layer(qnfx::Op::dequant, "dq", {4}, {in}, {}, [](qnfx::LayerT& l) { l.Datatype = qnfx::Datatype::F32; });
  g.output(g.layer(qnfx::Op::quant, "q", {4}, {dq}, {}, [](qnfx::LayerT& l) {
    l.Datatype = qnfx::Datatype::I8;
    l.Scale = {0.5f};
    l.Zero = {0};
  }));
  QnfEvaluator h(g.bytes());
  // stored 1, 3, -3, 5 -> 0.25, 0.75, -0.75, 1.25 -> on steps of 0.5: 0 (0.5 ties to 0), 1, -1, 1
  h.run({{"x", NdArray::from_vector(std::vector<std::int8_t>{1, 3, -3, 5})}});
  expect_near_all(values_of(h.value("q").real), {0, 1, -1, 1});
  // The element type decides the meaning: these are doubles, so they are real values to be
  // snapped. 0.3 / 0.25 = 1.2 goes to 1, -0.8 to -1, and 0.625 / 0.25 = 2.5 is a tie that goes to
  // the even 2, which is 0.5.
  h.run({{"x", arr({0.3, 0.1, -0.2, 0.625}, {4})}});
  expect_near_all(values_of(h.value("x").real), {0.25, 0, -0.25, 0.5});
}

TEST(QnfEvaluatorQuantisation, PadValueIsStoredOnTheGridAndPanelsAreUndone) {
  // A pad of a uint8 tensor (scale 0.5, zero point 3) fills with stored 3: real 0.
  File f;
  const auto x = f.input("x", {2}, [](qnfx::LayerT& l) {
    l.Datatype = qnfx::Datatype::U8;
    l.Scale = {0.5f};
    l.Zero = {3};
  });
  std::vector<qnfx::TensorT> p;
  p.push_back(P::list("head", {1}));
  p.push_back(P::list("tail", {1}));
  // The fill is written in stored units. Taken as a real value, 3 would show up as 3 in the
  // result, not as the 0 that the grid gives it; the inputs 5 and 7 likewise read as 1 and 2.
  p.push_back(P::i16("value", 3));
  f.output(f.layer(qnfx::Op::pad, "pad", {4}, {x}, std::move(p), [](qnfx::LayerT& l) {
    l.Datatype = qnfx::Datatype::U8;
    l.Scale = {0.5f};
    l.Zero = {3};
  }));
  expect_near_all(run_last(f, NdArray::from_vector(std::vector<std::uint8_t>{5, 7})), {0, 1, 2, 0});

  // A [1, 1, 2, 4] filter stored in panels of 2 output channels: [[a0 a1 b0 b1] [a2 a3 b2 b3]]
  // where a, b are the two input-channel rows.
  File g;
  // No layer reads x, but run() still asks for a value for each model input, hence the dummy
  // passed below.
  g.input("x", {1});
  // The evaluator gives the values back in plain order, with the layer's Shape unchanged. For
  // example, the 2 of the first row is stored at position 4, after the first panel of both rows,
  // and returns to position 2.
  const auto c = g.constant("c", {1, 1, 2, 4}, {0, 1, 4, 5, 2, 3, 6, 7}, [](qnfx::LayerT& l) { l.PanelSize = 2; });
  g.output(c);
  QnfEvaluator e(g.bytes());
  e.run({{"x", arr({0}, {1})}});
  expect_near_all(values_of(e.value("c").real), {0, 1, 2, 3, 4, 5, 6, 7});
}

// A quantised conv2d reads its int32 bias on the grid the layer contract gives it: the input
// scale times the filter scale, per output channel here. Input int8 [2] (scale 0.5), filter
// [1, 1, 1, 2] of int8 [4, 8] on scales 0.25 and 0.125 (real 1, 1), bias stored [8, -16].
TEST(QnfEvaluatorQuantisation, AQuantisedConvReadsItsBiasOnTheInputScaleTimesTheFilterScale) {
  struct Case {
    const char* what;
    std::vector<float> bias_scales;
    std::vector<std::int32_t> bias;
    const char* refusal;  // "" where it computes
  };
  const std::vector<Case> cases = {
      // 0.5 * 0.25 and 0.5 * 0.125: real bias 1 and -1; 2 * 1 + 1 = 3, 2 * 1 - 1 = 1.
      {"on the contract's grid", {0.125f, 0.0625f}, {8, -16}, ""},
      // Channel 1 kept on channel 0's scale (as a filter requantised without its bias would
      // leave it): a runtime would read -16 on 0.0625.
      {"off it", {0.125f, 0.125f}, {8, -16}, "its int32 bias holds output channel 1 on scale 0.125 and zero point 0"},
      // A 0 is 0 on every grid.
      {"off it, but 0", {0.125f, 0.125f}, {8, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    const auto x = f.input("x", {1, 1, 1, 1}, [](qnfx::LayerT& l) {
      l.Datatype = qnfx::Datatype::I8;
      l.Scale = {0.5f};
      l.Zero = {0};
    });
    const auto w = f.constant_i8("w", {1, 1, 1, 2}, {4, 8}, [](qnfx::LayerT& l) {
      l.Scale = {0.25f, 0.125f};
      l.Zero = {0, 0};
      // With one group the output channels are the last axis of the filter, so its scales run
      // along axis 3. The grouped filter in the windows test has them on axis 2 instead.
      l.Axis = 3;
    });
    qnfx::TensorT data;
    data.Name = "data";
    data.Shape = {2};
    data.DataI32 = c.bias;
    std::vector<qnfx::TensorT> bias_params;
    bias_params.push_back(std::move(data));
    const auto b = f.layer(qnfx::Op::constant, "b", {2}, {}, std::move(bias_params), [&](qnfx::LayerT& l) {
      l.Datatype = qnfx::Datatype::I32;
      l.Scale = c.bias_scales;
      l.Zero = {0, 0};
      // The bias has one axis, the output channels, so its scales run along axis 0 and pair up
      // with the filter's by index.
      l.Axis = 0;
    });
    std::vector<qnfx::TensorT> p;
    p.push_back(P::text("activation", "linear"));
    p.push_back(P::i16("groups", 1));
    p.push_back(P::list("dilations", {1, 1, 1, 1}));
    p.push_back(P::list("strides", {1, 1, 1, 1}));
    f.output(f.layer(qnfx::Op::conv2d, "conv", {1, 1, 1, 2}, {x, w, b}, std::move(p), [](qnfx::LayerT& l) {
      l.Datatype = qnfx::Datatype::I8;
      l.Scale = {0.5f};
      l.Zero = {0};
    }));
    // from_vector makes a one-dimensional array, which has to be reshaped to the input's four
    // axes. Its int8 type marks 4 as a stored value, so the real input is 4 * 0.5 = 2.
    const NdArray in = reshape(NdArray::from_vector(std::vector<std::int8_t>{4}), {1, 1, 1, 1});
    if (*c.refusal != '\0') {
      EXPECT_THAT(refusal(f, {{"x", in}}), HasSubstr(c.refusal));
      continue;
    }
    // The second output depends on the bias entry of channel 1: 2 * 1 + 0 = 2 where it is 0, and 2
    // * 1 - 1 = 1 where it is -16 on scale 0.0625. Both fall exactly on the output's steps of 0.5.
    expect_near_all(run_last(f, in), c.bias[1] == 0 ? std::vector<double>{3, 2} : std::vector<double>{3, 1});
  }
}

// ---- refusals --------------------------------------------------------------------------

TEST(QnfEvaluatorRefusals, LayersThatSayNothingOrContradictThemselves) {
  struct Case {
    const char* what;
    // Receives the file with x already in it as layer 0, of shape [4]. The first layer a case adds
    // is thus layer 1, and the indices in the messages and in hard-coded operands count on that.
    std::function<void(File&, std::uint32_t)> build;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"type none", [](File& f, std::uint32_t x) { f.output(f.layer(qnfx::Op::none, "n", {4}, {x})); },
       "layer 1 'n' (none): the layer type none names no computation"},
      {"svm head", [](File& f, std::uint32_t x) { f.output(f.layer(qnfx::Op::svm, "s", {4}, {x})); },
       "are not evaluated"},
      {"an operand stored later", [](File& f, std::uint32_t) { f.output(f.layer(qnfx::Op::relu, "r", {4}, {2})); },
       "operand 2 is not a layer stored before it"},
      {"two layers of one name",
       [](File& f, std::uint32_t x) {
         f.output(f.layer(qnfx::Op::relu, "r", {4}, {x}));
         // Layers are looked up by name in value() and in the map that run() returns, so two
         // layers called "r" could not be told apart. The refusal names the later of the two.
         f.output(f.layer(qnfx::Op::abs, "r", {4}, {x}));
       },
       "layer 2 'r' (abs): shares its name with layer 1"},
      {"a missing parameter",
       [](File& f, std::uint32_t x) { f.output(f.layer(qnfx::Op::softmax, "s", {4}, {x})); },
       "no parameter \"axes\""},
      {"a window larger than its input",
       [](File& f, std::uint32_t x) {
         // x has one axis in all these cases, so the reshape supplies the four axes that a pool2d
         // needs.
         const auto r = f.layer(qnfx::Op::reshape, "r", {1, 1, 4, 1}, {x}, {P::list("shape", {1, 1, 4, 1})});
         std::vector<qnfx::TensorT> p;
         p.push_back(P::text("pooling", "MAXIMUM"));
         p.push_back(P::list("strides", {1, 1, 1, 1}));
         // This is the four-entry form of ksize. The height of 2 does not fit the single row,
         // while the width does and gives 4 - 2 + 1 = 3 as the Shape says, so the height alone
         // causes the refusal.
         p.push_back(P::list("ksize", {1, 2, 2, 1}));
         f.output(f.layer(qnfx::Op::pool2d, "p", {1, 1, 3, 1}, {r}, std::move(p)));
       },
       "the window is larger than its padded input"},
      {"data in panels read by another layer than a conv2d's filter",
       [](File& f, std::uint32_t x) {
         // One panel of 4 over 4 channels leaves the data in its plain order, yet the add is
         // refused: what counts is the PanelSize, not whether the order differs.
         const auto c = f.constant("c", {1, 1, 1, 4}, {0, 1, 2, 3}, [](qnfx::LayerT& l) { l.PanelSize = 4; });
         f.output(f.layer(qnfx::Op::add, "a", {1, 1, 1, 4}, {x, c}));
       },
       "layer 2 'a' (add): operand 1 is layer 1 'c' (constant), stored in panels (PanelSize 4), which only a conv2d "
       "reads, as its filter"},
      {"a constant whose data has another shape than its Shape",
       [](File& f, std::uint32_t x) {
         // The hook clears the layer's Shape after the data tensor took its own [1]. Both shapes
         // hold one element, but a scalar and a one-entry list are told apart, and the constant is
         // refused before the add.
         const auto c = f.constant("c", {1}, {2}, [](qnfx::LayerT& l) { l.Shape.clear(); });
         f.output(f.layer(qnfx::Op::add, "a", {4}, {x, c}));
       },
       "layer 1 'c' (constant): computes a result of shape [1] where the layer's Shape is []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    const auto x = f.input("x", {4});
    c.build(f, x);
    EXPECT_THAT(refusal(f, {{"x", arr({1, 2, 3, 4}, {4})}}), HasSubstr(c.message));
  }
  // Three bytes cannot be a QNF file. The constructor itself has to throw, with no run needed, and
  // as an EvaluationError like the other refusals.
  EXPECT_THROW(QnfEvaluator(std::vector<std::uint8_t>{1, 2, 3}), EvaluationError);
}

}  // namespace
}  // namespace kestrova_qnf::testsupport

// The SVM classifier head, read from a temporary directory, alone and at the end of a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/weight_test_support.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;
using namespace writer_test;
using namespace weight_test;

// The order is a contract with `parameter_keys()` in svm_head.cpp: a key's index is its layer's
// place within the head, and it also sets the base of the values written for it.
const std::vector<std::string> kKeys = {"alpha", "a", "b", "sv", "nsv", "rho", "label"};

// A directory of SVM parameter files: kld.json and one .bin per key, each holding the
// values 100 * (position of its key) + 0, 1, 2, ...
class SvmDir {
 public:
  // An existing file is truncated, so a case can replace a good kld.json with a bad one. The
  // temporary stream closes at the end of the statement, so the text is on disk when the call
  // returns.
  void write_text(const std::string& file, const std::string& text) const {
    std::ofstream(path / file, std::ios::binary) << text;
  }
  // `count` is a number of values, not bytes: 7 for "sv" leaves a 28-byte file. Key "rho" is at
  // position 5, so its file holds 500, 501, 502 and so on.
  void write_floats(const std::string& key, std::size_t count) const {
    std::vector<float> values(count);
    // Small whole numbers are exact in float32, and with fewer than 100 values per key the ranges
    // do not overlap, so a file read for the wrong key shows up in the values.
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(100 * key_position(key) + i);
    std::ofstream out(path / (key + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
  }
  // kld.json and every parameter file for K, L and D.
  void write_head(std::int64_t K, std::int64_t L, std::int64_t D) const {
    // Doubled braces are fmt's escape for literal ones. The extra "note" member makes each valid
    // head also check that unknown members do no harm.
    write_text("kld.json", fmt::format(R"({{"K": {}, "L": {}, "D": {}, "note": "other members are ignored"}})", K, L, D));
    // One of two neighbouring integers is even, so the division is exact: K = 4 gives 3 * 4 / 2 =
    // 6.
    const std::size_t P = static_cast<std::size_t>((K - 1) * K / 2);
    // Element counts in the order of `kKeys`, each the product of the matching entry of
    // `parameter_shapes()`. K = 3, L = 2, D = 4 gives 4, 3, 3, 8, 3, 3, 3.
    const std::vector<std::size_t> counts = {static_cast<std::size_t>((K - 1) * L), P, P,
                                             static_cast<std::size_t>(L * D), static_cast<std::size_t>(K), P,
                                             static_cast<std::size_t>(K)};
    for (std::size_t i = 0; i < kKeys.size(); ++i) write_floats(kKeys[i], counts[i]);
  }
  // A key not in the list yields `kKeys.size()`, not an error.
  static std::size_t key_position(const std::string& key) {
    return static_cast<std::size_t>(std::find(kKeys.begin(), kKeys.end(), key) - kKeys.begin());
  }

  // Must stay declared before `path`, whose initializer calls `temp.path()`: members are
  // initialized in the order of their declaration.
  testsupport::TempDir temp;
  fs::path path{temp.path()};
};

// `before` layers written ahead of the head, the layer "output" among them (index 1).
struct HeadWrite {
  // Owns the finished buffer. The pointer from `model()` and everything reached through it point
  // into these bytes, so the HeadWrite must outlive them.
  std::vector<std::uint8_t> bytes;
  LayersMap layers_map;
  const qnfx::Model* model() const { return flatbuffers::GetRoot<qnfx::Model>(bytes.data()); }
};

// The graph's node "output" holds `output_values` values ([1, output_values]).
HeadWrite write_head(FakeDriver& d, const std::string& dir, std::size_t before = 3,
                     std::int64_t output_values = 4) {
  // A node "output" that the test has set up is kept, and `output_values` then has no effect. With
  // `before` at 1 no such layer is written either, which is how a test gets a model without one.
  // The node stays in `d` for later calls.
  if (before > 1 && !d.kx_nx_graph.has_node("output")) {
    d.node("output", {{"op", "relu"}, {"output_shape", IntList{1, output_values}}});
  }
  KestrovaExporter writer(d, "m");
  BetterBuilder b(0);
  HeadWrite out;
  std::vector<LayerOffset> layers;
  LayerCounter counter;
  for (std::size_t i = 0; i < before; ++i) {
    const std::string name = i == 1 ? "output" : fmt::format("g{}", i);
    Record node{{"output_shape", IntList{1, 4}}};
    // The name and shape are built as arguments, so both are complete before the layer's own table
    // is started; FlatBuffers does not allow nesting them. This Shape stays [1,4] whatever the
    // test's sizes, since the head takes the value count from the graph node.
    layers.push_back(KestrovaExporter::generate_layer(b, node, qnfx::Op::relu, b.CreateString(name),
                                                      b.CreateVector(std::vector<std::int32_t>{1, 4})));
    // The same counter goes on to `export_svm`, so the head's indices continue where these layers
    // end: after three layers the first head layer is 3.
    out.layers_map.set(name, counter.next());
  }
  writer.export_svm(b, d, out.layers_map, counter, layers, dir);
  // The vector has to be finished before ModelBuilder opens its table.
  const auto vec = b.CreateVector(layers);
  qnfx::ModelBuilder model(b);
  model.add_Layers(vec);
  out.bytes = finish(b, model.Finish()).bytes;
  return out;
}

// The text expected for what `write_floats` stored under the key at position `key`: `floats(2, 3)`
// is "200,201,202".
std::string floats(std::size_t key, std::size_t count) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < count; ++i) parts.push_back(std::to_string(100 * key + i));
  return fmt::format("{}", fmt::join(parts, ","));
}

TEST(SvmHead, AppendsTenLayersWithTheirShapesAndOperands) {
  struct Case {
    std::int64_t K, L, D;
    std::string dir_suffix;
  };
  // K = 2 with L = D = 1 is the smallest head that still has a class pair. Its "/" suffix takes
  // the branch of `export_svm` that uses the path as given instead of adding a slash.
  for (const auto& c : std::vector<Case>{{3, 2, 4, ""}, {2, 1, 1, "/"}, {4, 5, 3, ""}}) {
    SCOPED_TRACE(fmt::format("K={} L={} D={} '{}'", c.K, c.L, c.D, c.dir_suffix));
    SvmDir dir;
    dir.write_head(c.K, c.L, c.D);
    // The head opens its files by name and does not list the directory, so a stray .bin file must
    // change nothing.
    dir.write_text("unrelated.bin", "xyz");
    FakeDriver d;
    const HeadWrite w = write_head(d, dir.path.string() + c.dir_suffix, 3, c.D);
    const auto* layers = w.model()->Layers();
    // Three layers written ahead, seven constants and three computed layers.
    ASSERT_EQ(layers->size(), 13u);
    const std::int64_t P = (c.K - 1) * c.K / 2;
    const std::vector<IntList> shapes = {{c.K - 1, c.L}, {P, 1}, {P, 1}, {c.L, c.D}, {c.K, 1}, {P, 1}, {c.K, 1},
                                         {c.K, c.L},     {P, 1}, {c.K, 1}};
    const std::vector<std::string> names = {"svm_alpha", "svm_a",      "svm_b",        "svm_sv",
                                            "svm_nsv",   "svm_rho",    "svm_label",    "svm_kernel",
                                            "svm_decision", "svm_output"};
    std::vector<qnfx::Op> types(kKeys.size(), qnfx::Op::constant);
    types.insert(types.end(), {qnfx::Op::svm_update_kernel, qnfx::Op::svm_decision_stats,
                               qnfx::Op::svm_soft_probability});
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const qnfx::Layer* l = layers->Get(static_cast<flatbuffers::uoffset_t>(3 + i));
      EXPECT_EQ(l->Name()->str(), names[i]);
      EXPECT_EQ(w.layers_map.at(names[i]), 3 + i);
      EXPECT_EQ(to_vector(l->Shape()), to_int32s(shapes[i]));
      EXPECT_EQ(describe_fields(l), "");
      const bool constant = i < kKeys.size();
      EXPECT_EQ(l->Type(), types[i]);
      // The two kinds are exclusive: a constant carries its values in Params and has no Inputs, a
      // computed layer has Inputs and no Params.
      EXPECT_EQ(has_field(l, qnfx::Layer::VT_PARAMS), constant);
      EXPECT_EQ(has_field(l, qnfx::Layer::VT_INPUTS), !constant);
      if (constant) {
        const auto count = static_cast<std::size_t>(shapes[i][0] * shapes[i][1]);
        // `i` is both the layer's place in the head and the key's position, so it selects the
        // expected values. For "sv" with L = 2 and D = 4 that is shape [2,4] holding 300 to 307.
        EXPECT_EQ(describe_params(l),
                  Names{fmt::format("data [{},{}] f32:{}", shapes[i][0], shapes[i][1], floats(i, count))});
      }
    }
    // output is layer 1; sv, nsv, alpha, rho, a and b are 6, 7, 3, 8, 4 and 5.
    EXPECT_EQ(to_vector(layers->Get(10)->Inputs()), (U32s{1, 6, 7}));
    // The kernel is layer 3 + 7 = 10 and the decision layer 11, so the computed layers form a
    // chain in which each reads the one before it.
    EXPECT_EQ(to_vector(layers->Get(11)->Inputs()), (U32s{10, 3, 8}));
    EXPECT_EQ(to_vector(layers->Get(12)->Inputs()), (U32s{11, 4, 5}));
  }
}

// Bad directories and files end in a clear error of their kind; nothing is read past the
// sizes that kld.json sets.
TEST(SvmHead, RefusesMalformedParameterFiles) {
  // `spoil` damages one thing in a directory that is otherwise complete, so the error can come
  // only from that change. `text` is a part of the expected message.
  struct Case {
    std::string what;
    std::function<void(const SvmDir&)> spoil;
    std::string kind;
    std::string text;
  };
  // The numbers sit on particular limits. 4294967298 is 2^32 + 2, which would pass as 2 if cut to
  // 32 bits. K = 70000 fits, but gives 69999 * 70000 / 2 = 2449965000 pairs, above 2147483647. The
  // huge L is refused while sizing "alpha", before that file is looked at.
  const std::vector<Case> cases = {
      {"no kld.json", [](const SvmDir& s) { fs::remove(s.path / "kld.json"); }, "FileNotFoundError", "kld.json"},
      {"kld.json not JSON", [](const SvmDir& s) { s.write_text("kld.json", "{\"K\": 3,"); }, "ValueError",
       "is not valid JSON"},
      {"kld.json an array", [](const SvmDir& s) { s.write_text("kld.json", "[3, 2, 4]"); }, "ValueError",
       "must hold a JSON object"},
      {"no L", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 3, "D": 4})"); }, "KeyError", "'L'"},
      {"K zero", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 0, "L": 2, "D": 4})"); }, "ValueError",
       "\"K\" must be a positive integer"},
      {"L negative", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 3, "L": -2, "D": 4})"); },
       "ValueError", "\"L\" must be a positive integer"},
      {"D a number with a fraction", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 3, "L": 2, "D": 4.5})"); },
       "ValueError", "\"D\" must be a positive integer, not a number"},
      {"D a text", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 3, "L": 2, "D": "4"})"); }, "ValueError",
       "not a string"},
      {"K a boolean", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": true, "L": 2, "D": 4})"); },
       "ValueError", "not a boolean"},
      {"K beyond 32 bits", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 4294967298, "L": 2, "D": 4})"); },
       "ValueError", "\"K\" must be a positive integer of at most 2147483647"},
      {"K with too many class pairs", [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 70000, "L": 2, "D": 4})"); },
       "ValueError", "class pairs"},
      {"sizes too large to write",
       [](const SvmDir& s) { s.write_text("kld.json", R"({"K": 3, "L": 2147483647, "D": 4})"); },
       "ValueError", "too large"},
      {"sv one value short", [](const SvmDir& s) { s.write_floats("sv", 7); }, "ValueError",
       "sv.bin holds 28 bytes; a float32 array of shape [2, 4] needs 32"},
      {"a one value too many", [](const SvmDir& s) { s.write_floats("a", 4); }, "ValueError", "a.bin holds 16 bytes"},
      {"rho not whole values", [](const SvmDir& s) { std::ofstream(s.path / "rho.bin", std::ios::app) << "xyz"; },
       "ValueError", "rho.bin holds 15 bytes"},
      {"no nsv.bin", [](const SvmDir& s) { fs::remove(s.path / "nsv.bin"); }, "FileNotFoundError", "nsv.bin"},
      {"label.bin a directory",
       [](const SvmDir& s) {
         // The file has to go first, because `create_directory` does not replace one. The path
         // then exists, so the refusal comes from the regular-file check and not from the
         // not-found one.
         fs::remove(s.path / "label.bin");
         fs::create_directory(s.path / "label.bin");
       },
       "ValueError", "label.bin is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SvmDir dir;
    // D = 4 equals the default `output_values`, so the comparison with "output" passes and the
    // parameter files are reached. The byte counts in the cases follow from these sizes: "rho" has
    // 3 values, 12 bytes, and 3 stray bytes make 15.
    dir.write_head(3, 2, 4);
    c.spoil(dir);
    FakeDriver d;
    expect_error([&] { write_head(d, dir.path.string()); }, c.kind, c.text);
  }
}

TEST(SvmHead, RefusesAMissingOutputAndNamesOfModelInputsOrOutputs) {
  SvmDir dir;
  dir.write_head(3, 2, 4);
  FakeDriver d;
  // Only "g0" is written ahead, so the layers map has no "output".
  expect_error([&] { write_head(d, dir.path.string(), 1); }, "ValueError",
               "The SVM head reads the layer named \"output\", and the model has no such layer");
  // The empty path is refused before anything else is looked at. This call also leaves the node
  // "output" in `d`, which the calls below reuse.
  expect_error([&] { write_head(d, ""); }, "IndexError", "empty");
  // "output" itself may be a model output; only the head's own names clash. The check compares
  // names alone, so no node "svm_output" is needed.
  d.orig_outputs = {"output", "svm_output"};
  expect_error([&] { write_head(d, dir.path.string()); }, "ValueError",
               "The SVM layer svm_output has the name of a model output");
  d.orig_outputs = {"output"};
  d.orig_inputs = {"svm_a"};
  expect_error([&] { write_head(d, dir.path.string()); }, "ValueError",
               "The SVM layer svm_a has the name of a model input");
}

// The kernel reads "output" against each support vector value by value: support vectors of
// another length than "output" are refused naming both sizes; an open batch counts as one.
TEST(SvmHead, RefusesSupportVectorsOfAnotherLengthThanTheOutput) {
  struct Case {
    IntList output_shape;
    std::int64_t D;
    std::string error;  // empty: written
  };
  // The open batch case counts 1 * 2 * 2 = 4 values. [1,5] appears twice because the directory
  // path, which the test does not spell out, stands between the two checked parts of one message.
  const std::vector<Case> cases = {
      {{1, 4}, 4, ""},
      {{-1, 2, 2}, 4, ""},
      {{1, 5}, 4, "hold 4 values each (\"D\" in "},
      {{1, 5}, 4, "but the layer \"output\" they are compared with holds 5"},
      {{1, 3}, 4, "holds 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("[{}] D={}", fmt::join(c.output_shape, ","), c.D));
    SvmDir dir;
    dir.write_head(3, 2, c.D);
    FakeDriver d;
    // Added before `write_head` runs, so that function leaves it alone and the case's shape is the
    // one counted.
    d.node("output", {{"op", "relu"}, {"output_shape", c.output_shape}});
    if (c.error.empty()) {
      EXPECT_EQ(write_head(d, dir.path.string()).model()->Layers()->size(), 13u);
    } else {
      expect_error([&] { write_head(d, dir.path.string()); }, "ValueError", c.error);
    }
  }
}

// A whole run with the writer's own encoders: input -> conv (float64 filter, bias) ->
// avg_pool -> mean_reduce "output", written under an alternative output name, then the
// SVM head reading it.
TEST(SvmHead, EndsARunOfTheWritersOwnEncoders) {
  SvmDir dir;
  // D = 2 has to equal the value count of "output", whose shape [1,2] gives 1 * 2.
  dir.write_head(2, 3, 2);
  FakeDriver d;
  d.node("in", {{"op", "external"}, {"output_shape", IntList{1, 4, 4, 2}}, {"datatype", dtypes::float32}});
  d.node("w", {{"op", "constant"}, {"output_shape", IntList{2, 1, 1, 2}}});
  d.node("b", {{"op", "constant"}, {"output_shape", IntList{2}}});
  d.node("c", {{"op", "conv"}, {"output_shape", IntList{1, 4, 4, 2}}, {"input", "in"}, {"filter", "w"},
               {"bias", "b"}, {"dilation", IntList{1, 1}}, {"stride", IntList{1, 1}}, {"groups", 1}});
  d.node("p", {{"op", "avg_pool"}, {"output_shape", IntList{1, 2, 2, 2}}, {"input", "c"},
               {"size", IntList{2, 2}}, {"stride", IntList{2, 2}}});
  // The axes are given in descending order on purpose, so that the sort made in the node can be
  // seen after the run.
  d.node("output", {{"op", "mean_reduce"}, {"output_shape", IntList{1, 2}}, {"input", "p"}, {"axes", IntList{2, 1}}});
  for (auto [u, v] : {std::pair{"in", "c"}, {"w", "c"}, {"b", "c"}, {"c", "p"}, {"p", "output"}}) d.edge(u, v);
  // Doubles, to make the writer narrow the filter to float32.
  d.tensor_dict.set("w", NdArray::from_vector<double>({1, 2, 3, 4}, Shape{2, 1, 1, 2}));
  d.tensor_dict.set("b", NdArray::zeros(dtypes::float32, {2}));
  d.orig_inputs = {"in"};
  d.orig_outputs = {"output"};
  // The alternative name changes only the name stored in the file. The layers map still knows the
  // layer as "output", so the head finds it.
  KestrovaExporter writer(d, "m", options([&](ExporterOptions& o) {
    o.svm = dir.path.string();
    o.output_names = TextList{"scores"};
  }));
  // A named object, so it lasts through the call of `run()` below.
  ConsoleCapture planning_lines;
  // Copied into a vector that lives to the end of the test, since `m` points into it.
  const std::vector<std::uint8_t> bytes = writer.run().to_vector();
  const qnfx::Model* m = read_model(bytes);
  EXPECT_EQ(layer_names(m), (Names{"in", "w", "b", "c", "p", "scores", "svm_alpha", "svm_a", "svm_b", "svm_sv",
                                   "svm_nsv", "svm_rho", "svm_label", "svm_kernel", "svm_decision", "svm_output"}));
  // Appending the head does not alter the model's outputs: the list still holds just layer 5, the
  // renamed "output".
  EXPECT_EQ(to_vector(m->Outputs()), (U32s{5}));
  // Six graph layers and seven constants put the kernel at 13, with "svm_sv" at 6 + 3 = 9 and
  // "svm_nsv" at 10.
  EXPECT_EQ(to_vector(m->Layers()->Get(13)->Inputs()), (U32s{5, 9, 10}));
  // Planned layers carry a block; constants and the head do not.
  for (flatbuffers::uoffset_t i = 0; i < m->Layers()->size(); ++i) {
    const qnfx::Layer* l = m->Layers()->Get(i);
    // Layers 0 and 3 to 5 are "in", "c", "p" and "scores"; 1 and 2 are the constants "w" and "b",
    // and the head starts at 6.
    const bool planned = i == 0 || (i >= 3 && i <= 5);
    EXPECT_EQ(l->Block().has_value(), planned) << l->Name()->str();
  }
  EXPECT_EQ(to_vector(m->Layers()->Get(3)->Inputs()), (U32s{0, 1, 2}));
  // The node's size and stride have two entries against an output of rank 4, so each is written as
  // [1,2,2,1].
  EXPECT_EQ(describe_params(m->Layers()->Get(4)),
            (Names{"pooling [1] str:AVERAGE", "strides [1,2,2,1]", "ksize [1,2,2,1]"}));
  EXPECT_EQ(describe_params(m->Layers()->Get(1)), Names{"data [2,1,1,2] f32:1,2,3,4"});
  // The lasting edits of a run: the narrowed filter and the sorted axes.
  EXPECT_EQ(d.tensor_dict.at("w").dtype(), dtypes::float32);
  // `sorted_axes` sorts the list inside the graph's node, so [2,1] reads as [1,2] after the run.
  EXPECT_EQ(d.kx_nx_graph.node("output").at("axes"), Value(IntList{1, 2}));
}

}  // namespace
}  // namespace kestrova_qnf

/*
 * Runs the exporter on small fake graphs and reads the finished bytes back as a QNF model. The
 * usual path is: model() fills a FakeDriver, with_encoders() puts the test encoders in front of
 * the options, write() runs the writer with the console captured, and the checks read layers,
 * indices and resources from the returned bytes. Refusals are tested by calling run() directly and
 * comparing the text of the error. Many tests switch mem_map off so that the planner prints
 * nothing and sets no blocks. The tests that want to show that a failure came before planning
 * leave it on and check that no node carries "block".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/rt.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using U32s = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// in (external), w (constant) -> a = add(in, w) -> o1 = relu(a); o2 = relu(in).
// Outputs o1, o2. Topological order: in, w, o2, a, o1.
void model(FakeDriver& d) {
  // Four elements fit far inside one block of 1024 bytes, so a planned output of this graph costs
  // exactly one block and the expected block counts can be worked out by hand.
  const IntList shape{1, 4};
  d.node("in", {{"op", "external"}, {"output_shape", shape}});
  d.node("w", {{"op", "constant"}, {"output_shape", shape}});
  d.node("a", {{"op", "add"}, {"x", "in"}, {"y", "w"}, {"output_shape", shape}});
  d.node("o1", {{"op", "relu"}, {"x", "a"}, {"output_shape", shape}});
  d.node("o2", {{"op", "relu"}, {"x", "in"}, {"output_shape", shape}});
  // The edges, not the "x" and "y" keys, carry the order. in and w start without a parent; after
  // in is taken, o2 is ready while a still waits for w, which puts o2 ahead of a: in, w, o2, a,
  // o1.
  for (auto [u, v] : {std::pair{"in", "a"}, {"w", "a"}, {"a", "o1"}, {"in", "o2"}}) d.edge(u, v);
  d.tensor_dict.set("w", NdArray::ones(dtypes::float32, shape));
  d.orig_inputs = {"in"};
  // o1 is listed first but written last. This lets the tests tell the model's output order from
  // the file order: the indices come out as 4, 2 and not as 2, 4.
  d.orig_outputs = {"o1", "o2"};
}

// Puts the test encoders ahead of the handlers a case brings itself. The first handler that offers
// an op wins, so inserting at the front decides which encoder writes the layer.
ExporterOptions with_encoders(ExporterOptions o = {}) {
  o.user_ops.insert(o.user_ops.begin(), basic_encoders());
  return o;
}

// Writes the model and keeps the printed lines.
struct Written {
  std::vector<std::uint8_t> bytes;
  std::string printed;
  std::string warnings;
  // The table is a view into `bytes` and owns nothing, so this object has to outlive every pointer
  // taken from it.
  const qnfx::Model* model() const { return read_model(bytes); }
};

// The capture has to exist before run(), or lines printed early would be lost. An error from run()
// passes straight through, which is why the refusal tests call run() themselves.
Written write(KestrovaExporter& writer) {
  ConsoleCapture out;
  Written w;
  // Copies the bytes out of the builder's buffer, so the result stays valid after the writer is
  // gone.
  w.bytes = writer.run().to_vector();
  w.printed = out.text();
  w.warnings = out.warnings_text();
  return w;
}

// Keeps the order of the file, so a comparison with a fixed list also checks the order in which
// the resources were written.
Names meta_names(const qnfx::Model* m) {
  Names out;
  for (const auto* r : *m->Meta()) out.push_back(r->Name()->str());
  return out;
}

// Returns the first resource of that name, or null when the model has none.
const qnfx::Resource* resource(const qnfx::Model* m, const std::string& name) {
  for (const auto* r : *m->Meta()) {
    if (r->Name()->str() == name) return r;
  }
  return nullptr;
}

TEST(KestrovaExporter, ConstructorDefaultsAndPluginHandlers) {
  FakeDriver d;
  KestrovaExporter plain(d, "m");
  EXPECT_EQ(&plain.graph, &d);
  EXPECT_EQ(plain.name, "m");
  EXPECT_TRUE(plain.mem_map);
  EXPECT_TRUE(plain.opt_map);
  EXPECT_FALSE(plain.save_map);
  EXPECT_TRUE(plain.save_layers.empty());
  EXPECT_TRUE(plain.copy_layers.empty());
  EXPECT_FALSE(plain.svm || plain.ext_constants || plain.labels || plain.input_names || plain.output_names);
  EXPECT_TRUE(plain.user_ops.empty());
  EXPECT_EQ(plain.normalization, "none");
  EXPECT_EQ(plain.alternate_input_error_message, "The alternate input has a value greater than 32768");
  // Construction leaves the graph alone: the driver's pass pipeline is started by run().
  EXPECT_EQ(d.optimize_calls, 0);

  // Plug-ins without a writer factory yield nothing; each factory sees the writer and the
  // handlers made before it.
  std::vector<std::size_t> seen;
  // Builds a plug-in that offers a handler factory under the given class name. The factory notes
  // how many handlers the writer held at the moment it was called.
  auto plugin = [&](const char* cls) {
    auto p = std::make_shared<UserOp>();
    p->offer(cls, [&seen](std::any owner) {
      // The owner arrives as std::any, and any_cast needs the exact stored type: a
      // KestrovaExporter pointer, not a pointer to a derived or const type. Anything else throws
      // std::bad_any_cast.
      seen.push_back(std::any_cast<KestrovaExporter*>(owner)->user_ops.size());
      return std::make_shared<UserOpHandler>();
    });
    return p;
  };
  KestrovaExporter writer(d, "m", options([&](ExporterOptions& o) {
    // Of the four entries, one is offered for another class and one is null. The two that remain
    // give two handlers, and their factories see 0 and then 1 handler made before them.
    o.user_ops = {plugin("KestrovaExporter"), plugin("ZIdudImporter"), nullptr, plugin("KestrovaExporter")};
  }));
  EXPECT_EQ(writer.user_ops.size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

TEST(KestrovaExporterRun, WritesTheModelTableAndResources) {
  FakeDriver d;
  model(d);
  KestrovaExporter writer(d, "net", with_encoders());
  const Written w = write(writer);
  EXPECT_EQ(d.optimize_calls, 1);
  // A FlatBuffers file starts with a 4-byte root offset, so the identifier stands in bytes 4 to 7.
  EXPECT_EQ(std::string(w.bytes.begin() + 4, w.bytes.begin() + 8), "QNFx");
  const qnfx::Model* m = w.model();
  EXPECT_EQ(m->Name()->str(), "net");
  EXPECT_EQ(m->Creator()->str(), "KestrovaRT " + rt::version() + " for Python");
  EXPECT_EQ(layer_names(m), (Names{"in", "w", "o2", "a", "o1"}));
  // Inputs are positions in the file's layer list. Layer 3 is a, and it reads in (0) and w (1), x
  // before y.
  EXPECT_EQ(to_vector(m->Layers()->Get(3)->Inputs()), (U32s{0, 1}));
  EXPECT_EQ(to_vector(m->Inputs()), (U32s{0}));
  // The indices follow the order of the model's output list: o1 is layer 4 and o2 is layer 2.
  EXPECT_EQ(to_vector(m->Outputs()), (U32s{4, 2}));
  // Four outputs are planned but three blocks are enough. in is last read by a at step 3 and o1 is
  // first written at step 4, so these two can share a block, while a and o2 overlap with both of
  // them.
  EXPECT_EQ(m->BlockSize(), 1024u);
  EXPECT_EQ(m->BlockCount(), 3u);  // o1, a and o2 alive together, 1 block each
  for (const auto* layer : *m->Layers()) {
    // The constant w carries its values in the file, so it gets no place in the activation memory.
    const bool planned = layer->Name()->str() != "w";
    EXPECT_EQ(layer->Block().has_value(), planned) << layer->Name()->str();
  }
  EXPECT_FALSE(has_field(m, qnfx::Model::VT_LABELS));
  EXPECT_EQ(meta_names(m), (Names{"image_normalization", "outputs"}));
  EXPECT_EQ(resource(m, "image_normalization")->Meta()->str(), "none");
  EXPECT_EQ(resource(m, "outputs")->Meta()->str(), "o1\no2");
  EXPECT_EQ(resource(m, "outputs")->Data(), nullptr);
  EXPECT_EQ(writer.input_names, (TextList{"in"}));
  EXPECT_EQ(writer.output_names, (TextList{"o1", "o2"}));
}

TEST(KestrovaExporterRun, MemoryMapOffAndLabels) {
  // Covers the three states of the option: absent, given but empty, and given with entries.
  for (const auto& labels : {std::optional<TextList>{}, std::optional<TextList>{TextList{}},
                             std::optional<TextList>{TextList{"cat", "dog"}}}) {
    FakeDriver d;
    model(d);
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      o.labels = labels;
      o.normalization = "imagenet";
    })));
    const Written w = write(writer);
    const qnfx::Model* m = w.model();
    EXPECT_EQ(w.printed, "");  // no planner lines
    EXPECT_FALSE(m->BlockCount().has_value());
    EXPECT_FALSE(m->BlockSize().has_value());
    for (const auto* layer : *m->Layers()) EXPECT_FALSE(layer->Block().has_value());
    // With the planner off the graph is left as it was too: the node itself gains no "block" key.
    EXPECT_FALSE(d.kx_nx_graph.node("a").contains("block"));
    // An empty list still writes the Labels field, so a reader can tell "no labels given" from "a
    // list of none". The content check below cannot see that difference, since both read back as
    // an empty list.
    EXPECT_EQ(has_field(m, qnfx::Model::VT_LABELS), labels.has_value());
    EXPECT_EQ(to_strings(m->Labels()), labels.value_or(TextList{}));
    EXPECT_EQ(resource(m, "image_normalization")->Meta()->str(), "imagenet");
  }
}

TEST(KestrovaExporterRun, AlternativeNames) {
  struct Case {
    const char* what;
    std::optional<TextList> inputs;
    std::optional<TextList> outputs;
    // Compared with the captured warnings, not with the ordinary output, which has to stay empty
    // in these cases.
    std::string printed;
    Names layers;             // in walk order: in, w, o2, a, o1
    Names meta;
    std::string outputs_text;
  };
  const Names plain_layers{"in", "w", "o2", "a", "o1"};
  const Names plain_meta{"image_normalization", "outputs"};
  // An alias is named after the graph's node, not after the new name, so a host can find a tensor
  // by the name it knew. Here they stand in the reverse of the output list. Giving input names
  // alone brings in the output aliases as well, but there is none for the input.
  const Names alias_meta{"alias_o2", "alias_o1", "image_normalization", "outputs"};
  const std::vector<Case> cases = {
      {"valid outputs", {}, TextList{"A1", "A2"}, "", {"in", "w", "A2", "a", "A1"}, alias_meta, "A1\nA2"},
      {"valid inputs only", TextList{"IN"}, {}, "", {"IN", "w", "o2", "a", "o1"}, alias_meta, "o1\no2"},
      {"empty lists", TextList{}, TextList{}, "", plain_layers, plain_meta, "o1\no2"},
      {"a name of its own node", TextList{"in"}, {},
       "WARNING: input_names (--input-names): every name given is the model's own; the option changes nothing\n",
       plain_layers, plain_meta, "o1\no2"},
      {"one output keeps its name", {}, TextList{"o1", "B"}, "", {"in", "w", "B", "a", "o1"}, alias_meta,
       "o1\nB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    model(d);
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      o.input_names = c.inputs;
      o.output_names = c.outputs;
    })));
    const Written w = write(writer);
    const qnfx::Model* m = w.model();
    EXPECT_EQ(w.printed, "");
    EXPECT_EQ(w.warnings, c.printed);
    EXPECT_EQ(layer_names(m), c.layers);
    EXPECT_EQ(meta_names(m), c.meta);
    EXPECT_EQ(resource(m, "outputs")->Meta()->str(), c.outputs_text);
    // Renaming moves nothing: the layer positions are the same in all five cases.
    EXPECT_EQ(to_vector(m->Inputs()), (U32s{0}));
    EXPECT_EQ(to_vector(m->Outputs()), (U32s{4, 2}));
    if (c.meta == alias_meta) {
      // The data is the index of the layer as four bytes, lowest first: o1 is layer 4, so 4, 0, 0,
      // 0.
      EXPECT_EQ(to_vector(resource(m, "alias_o1")->Data()), (std::vector<std::uint8_t>{4, 0, 0, 0}));
      EXPECT_EQ(to_vector(resource(m, "alias_o2")->Data()), (std::vector<std::uint8_t>{2, 0, 0, 0}));
      EXPECT_EQ(resource(m, "alias_o1")->Meta(), nullptr);
    }
    // The host's list is in force where it changed something. An empty list falls back to the
    // model's names, which the case's outputs text already shows as o1 and o2.
    const TextList in_force =
        c.outputs && c.outputs_text != "o1\no2" ? *c.outputs : TextList{"o1", "o2"};
    EXPECT_EQ(writer.output_names, in_force);
  }
}

// Names that cannot be given are refused naming the option and the cause: the file would
// hold other names than asked.
TEST(KestrovaExporterRun, AlternativeNamesThatCannotBeGivenAreRefused) {
  struct Case {
    std::optional<TextList> inputs;
    std::optional<TextList> outputs;
    std::string error;
  };
  // The list w, a, x contains two names already taken, yet the error is about the count, so the
  // length is checked before the names. Swapping o1 and o2 is refused as well: a name may match
  // its own node, but not another one.
  const std::vector<Case> cases = {
      {{}, TextList{"A1"}, "output_names (--output-names A1) cannot be applied: it gives 1 names and the model has 2 outputs"},
      {TextList{"a"}, {}, "input_names (--input-names a) cannot be applied: the model has a layer named a already"},
      {{}, TextList{"w", "a", "x"}, "it gives 3 names and the model has 2 outputs"},
      {{}, TextList{"zz", ""}, "output o2 is given an empty name"},
      {{}, TextList{"zz", "zz"}, "zz is given twice"},
      {{}, TextList{"o2", "o1"}, "the model has a layer named o2 already"},
      {{}, TextList{"k", "B"}, "the model has a layer named k already"},  // an extra constant
      // A line feed would split the "outputs" text into names that do not exist.
      {{}, TextList{"A1", "A\nB"}, "(--output-names A1,A\\nB) cannot be applied: the output name A\\nB holds a line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeDriver d;
    model(d);
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      o.input_names = c.inputs;
      o.output_names = c.outputs;
      // Present in every case so that k counts as a taken name, although it belongs to no node of
      // the graph.
      o.ext_constants = std::vector<std::pair<std::string, NdArray>>{{"k", NdArray::zeros(dtypes::float32, {1})}};
    })));
    try {
      writer.run();
      ADD_FAILURE() << "written";
    } catch (const ValueError& e) {
      // A substring is enough here, because some cases leave out the option's prefix that opens
      // the message.
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(KestrovaExporterRun, SecondRunRejectsTheStoredGraphNames) {
  FakeDriver d;
  model(d);
  KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) { o.mem_map = false; })));
  // The first run stores the names in force in input_names and output_names. The second run on the
  // same writer then finds them as if the host had given them, hence the two warnings below.
  write(writer);
  const Written again = write(writer);
  EXPECT_EQ(again.printed, "");
  EXPECT_EQ(again.warnings,
            "WARNING: input_names (--input-names): every name given is the model's own; the option changes nothing\n"
            "WARNING: output_names (--output-names): every name given is the model's own; the option changes nothing\n");
  EXPECT_EQ(d.optimize_calls, 2);  // the driver itself runs its pipeline only once
}

// Where an output's tensor is named otherwise (a model input, an output listed before it, a
// constant, whose layer keeps the node's name), an identity copy delivers the output under
// its own name: a reshape to the tensor's own shape, on its grid and of its type. A model
// input keeps its name as an input. The constant holds int64 values, which the file stores
// as int32: its copy declares int32 too.
TEST(KestrovaExporterRun, AnOutputWhoseTensorIsNamedOtherwiseGetsAnIdentityCopy) {
  struct Case {
    const char* what;
    std::optional<TextList> inputs;
    std::optional<TextList> outputs;
    Names layers;  // in file order (topological, first come first served)
    U32s file_outputs;
    Names meta;
  };
  const Names plain_meta{"image_normalization", "outputs"};
  // Trace of the last case: io becomes IN (0) and the constant k keeps its name (1). The first r
  // takes the name A (2). The copies O and K can follow at once (3, 4), while B, the copy for the
  // second r, has to wait for A (5). The outputs io, r, r, k are therefore layers 3, 2, 5, 4.
  const std::vector<Case> cases = {
      {"no names: the model's list as it is", {}, {}, {"io", "k", "r"}, {0, 2, 2, 1}, plain_meta},
      {"an input renamed: its output keeps the model's name", TextList{"IN"}, {}, {"IN", "k", "r", "io"},
       {3, 2, 2, 1}, {"alias_k", "alias_r", "alias_io", "image_normalization", "outputs"}},
      {"the input and its output named alike", TextList{"IN"}, TextList{"IN", "A", "B", "k"}, {"IN", "k", "A", "B"},
       {0, 2, 3, 1}, {"alias_k", "alias_r", "alias_io", "image_normalization", "outputs"}},
      {"every place its own name", TextList{"IN"}, TextList{"O", "A", "B", "K"}, {"IN", "k", "A", "O", "K", "B"},
       {3, 2, 5, 4}, {"alias_k", "alias_r", "alias_io", "image_normalization", "outputs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    // A scale and a zero point that differ from the usual 1 and 0, so a copy that dropped or reset
    // the grid would be noticed.
    const Record grid{{"datatype", dtypes::int8}, {"quant_scale", DoubleList{0.5}}, {"zero_point", IntList{-3}}};
    Record io{{"op", "external"}, {"output_shape", IntList{2}}};
    io.update(grid);
    Record r{{"op", "relu"}, {"x", "io"}, {"output_shape", IntList{2}}};
    r.update(grid);
    d.node("io", io);
    d.node("k", {{"op", "constant"}, {"datatype", dtypes::int64}, {"output_shape", IntList{3}}});
    d.node("r", r);
    d.edge("io", "r");
    d.tensor_dict.set("k", NdArray::from_vector<std::int64_t>({4, 7, 9}));
    d.orig_inputs = {"io"};
    // The list holds a model input, one node twice and a constant, which are the three kinds of
    // output whose layer may not be able to take the name asked for.
    d.orig_outputs = {"io", "r", "r", "k"};
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      o.input_names = c.inputs;
      o.output_names = c.outputs;
    })));
    const Written w = write(writer);
    const qnfx::Model* m = w.model();
    EXPECT_EQ(layer_names(m), c.layers);
    EXPECT_EQ(to_vector(m->Inputs()), (U32s{0}));
    EXPECT_EQ(to_vector(m->Outputs()), c.file_outputs);
    EXPECT_EQ(meta_names(m), c.meta);
    const TextList names = c.outputs.value_or(TextList{"io", "r", "r", "k"});
    // The text lists names by output position, so r appears twice when no output names are given,
    // even though both places point at one layer.
    EXPECT_EQ(resource(m, "outputs")->Meta()->str(), fmt::format("{}", fmt::join(names, "\n")));
    const Names written = layer_names(m);
    const auto k = std::find(written.begin(), written.end(), "k") - written.begin();
    // The constant itself is stored as int32 although its node recorded int64. The copies checked
    // below have to declare the same type.
    EXPECT_EQ(m->Layers()->Get(static_cast<flatbuffers::uoffset_t>(k))->Datatype(), qnfx::Datatype::I32);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto* layer = m->Layers()->Get(to_vector(m->Outputs())[i]);
      if (c.outputs) {
        EXPECT_EQ(layer->Name()->str(), names[i]);
      }
      // The graph has no reshape of its own, so a reshape found here must be an identity copy.
      // Outputs delivered by their own layer are done at this point.
      if (layer->Type() != qnfx::Op::reshape) continue;
      // The copy reads the tensor in its shape, on its grid and of its type.
      SCOPED_TRACE(names[i]);
      const bool constant = i == 3;
      EXPECT_EQ(to_vector(layer->Shape()), constant ? (std::vector<std::int32_t>{3}) : (std::vector<std::int32_t>{2}));
      EXPECT_EQ(layer->Datatype(), constant ? qnfx::Datatype::I32 : qnfx::Datatype::I8);
      // The grid belongs to io and r alone. A copy of the constant must carry no scale, or its
      // integers would read as quantised values.
      EXPECT_EQ(layer->Scale() != nullptr, !constant);
      if (!constant) {
        EXPECT_EQ(layer->Scale()->Get(0), 0.5f);
        EXPECT_EQ(layer->Zero()->Get(0), -3);
      }
    }
  }
}

// One layer cannot take two names: the names given to an input and to another output, or
// two names for an input the model lists twice.
TEST(KestrovaExporterRun, OneNameForTwoLayersOrTwoNamesForOneInputAreRefused) {
  FakeDriver d;
  model(d);
  KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) {
    // P is free in the model, so each list passes when looked at alone. The clash shows up only
    // when the input's and the output's new names are compared with each other.
    o.input_names = TextList{"P"};
    o.output_names = TextList{"P", "B"};
  })));
  EXPECT_THAT([&] { writer.run(); },
              ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                  "input_names and output_names (--input-names P --output-names P,B) cannot be applied: the input in "
                  "and the output o1 would be two layers named P")));

  FakeDriver twice;
  model(twice);
  twice.orig_inputs = {"in", "in"};
  KestrovaExporter names(twice, "m", with_encoders(options([](ExporterOptions& o) { o.input_names = TextList{"P", "Q"}; })));
  EXPECT_THAT([&] { names.run(); },
              ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                  "input_names (--input-names P,Q) cannot be applied: the model lists its input in twice, and one "
                  "input layer cannot take the names P and Q")));
}

TEST(KestrovaExporterRun, AliasHoldsTheLayerIndexLittleEndian) {
  FakeDriver d;
  d.node("in", {{"op", "external"}, {"output_shape", IntList{2}}});
  std::string prev = "in";
  // A chain of 258 nodes is needed to get an index above 255. in is layer 0 and r0 is layer 1, so
  // r257 is layer 258, which is 1 * 256 + 2 and gives the bytes 2, 1, 0, 0. Swapped bytes would
  // show, as the two low ones differ.
  for (int i = 0; i < 258; ++i) {
    const std::string name = fmt::format("r{}", i);
    d.node(name, {{"op", "relu"}, {"x", prev}, {"output_shape", IntList{2}}});
    d.edge(prev, name);
    prev = name;
  }
  d.orig_inputs = {"in"};
  // After the loop prev names the end of the chain, r257. The alias keeps that name while the
  // layer is written as out.
  d.orig_outputs = {prev};
  KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) {
    o.mem_map = false;
    o.output_names = TextList{"out"};
  })));
  const Written w = write(writer);
  const qnfx::Model* m = w.model();
  EXPECT_EQ(to_vector(m->Outputs()), (U32s{258}));
  EXPECT_EQ(to_vector(resource(m, "alias_r257")->Data()), (std::vector<std::uint8_t>{2, 1, 0, 0}));
}

// Test doubles for the layers the writer adds itself.
class ExporterWithDoubles : public KestrovaExporter {
 public:
  using KestrovaExporter::KestrovaExporter;

  LayerOffset export_external_constant(BetterBuilder& b, const std::string& layer_name,
                                       const NdArray& array) override {
    // FlatBuffers does not allow a string or vector to be created while a table is open, so both
    // have to be finished before the LayerBuilder starts.
    const auto n = b.CreateString(layer_name);
    const auto s = encoder_steps::int32_vector(b, array.shape(), "shape");
    qnfx::LayerBuilder l(b);
    l.add_Type(qnfx::Op::constant);
    l.add_Name(n);
    l.add_Shape(s);
    return l.Finish();
  }

  void export_svm(BetterBuilder& b, DriverInterface&, LayersMap& layers_map, LayerCounter& layer_index,
                  std::vector<LayerOffset>& layers, const std::string& dir) override {
    svm_dir = dir;
    const auto n = b.CreateString("svm_output");
    const auto s = b.CreateVector(std::vector<std::int32_t>{1});
    // Needs a node named "output" that already has its layer. The test adds one to the graph, and
    // the lookup depends on the graph's layers being written before the head.
    const auto in = b.CreateVector(std::vector<std::uint32_t>{layers_map.at("output")});
    qnfx::LayerBuilder l(b);
    l.add_Type(qnfx::Op::svm_soft_probability);
    l.add_Name(n);
    l.add_Shape(s);
    l.add_Inputs(in);
    // One layer pushed goes with one index taken. If the two got out of step, the indices in the
    // map would no longer match positions in the file.
    layers.push_back(l.Finish());
    layers_map.set("svm_output", layer_index.next());
  }

  std::string svm_dir;
};

TEST(KestrovaExporterRun, ExtraConstantsComeFirstAndTheSvmHeadLast) {
  FakeDriver d;
  model(d);
  // Not listed among the model's outputs and read by no graph node. It is there for the head to
  // read.
  d.node("output", {{"op", "relu"}, {"x", "o1"}, {"output_shape", IntList{1, 4}}});
  d.edge("o1", "output");
  const NdArray k = NdArray::zeros(dtypes::float32, {3});
  ExporterWithDoubles writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
    o.mem_map = false;
    o.svm = "svm_dir";
    o.ext_constants = std::vector<std::pair<std::string, NdArray>>{{"k1", k}, {"k2", k}};
  })));
  const Written w = write(writer);
  EXPECT_EQ(w.printed, "");
  EXPECT_EQ(w.warnings, "");
  const qnfx::Model* m = w.model();
  EXPECT_EQ(layer_names(m), (Names{"k1", "k2", "in", "w", "o2", "a", "o1", "output", "svm_output"}));
  EXPECT_EQ(to_vector(m->Layers()->Get(8)->Inputs()), (U32s{7}));
  // The two extra constants shift every graph layer by two: in moves from 0 to 2, o1 from 4 to 6
  // and o2 from 2 to 4. The head's layer is not added to the model's outputs.
  EXPECT_EQ(to_vector(m->Inputs()), (U32s{2}));
  EXPECT_EQ(to_vector(m->Outputs()), (U32s{6, 4}));
  EXPECT_EQ(resource(m, "outputs")->Meta()->str(), "o1\no2");
  EXPECT_EQ(writer.svm_dir, "svm_dir");
}

// An extra constant whose name a layer or an earlier constant takes, or that holds no
// values, is refused: the file would lack it or hold two layers of one name.
TEST(KestrovaExporterRun, ExtraConstantsThatCannotBeAddedAreRefused) {
  const NdArray k = NdArray::zeros(dtypes::float32, {3});
  // The good constant k1 in front of two cases shows that one usable entry does not save the list.
  // The last value sits just past the edge: the largest float32 is about 3.40282347e38, and from
  // about 3.40282357e38 on a number rounds to infinity, so 3.4028236e38 is already too large.
  const std::vector<std::pair<std::vector<std::pair<std::string, NdArray>>, std::string>> cases = {
      {{{"k1", k}, {"a", k}}, "ext_constants (--ext-constant a=...) cannot be applied: the model has a layer of that name"},
      {{{"k1", k}, {"k1", k}}, "(--ext-constant k1=...) cannot be applied: the constant is given twice"},
      {{{"e", NdArray::zeros(dtypes::float32, {0})}}, "(--ext-constant e=...) cannot be applied: it holds no values"},
      // float64 values are stored as float32, which holds neither of these as a number.
      {{{"big", NdArray::from_vector(std::vector<double>{1.0, 1e300})}}, "Tensor 'big' holds float64 values, and its value 1e+300 lies beyond float32"},
      {{{"edge", NdArray::from_vector(std::vector<double>{-3.4028236e38})}}, "Tensor 'edge' holds float64 values"},
  };
  for (const auto& [constants, error] : cases) {
    SCOPED_TRACE(error);
    FakeDriver d;
    model(d);
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      o.ext_constants = constants;
    })));
    try {
      writer.run();
      ADD_FAILURE() << "written";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(error));
    }
  }
}

TEST(KestrovaExporterRun, PluginHandlersComeFirstAndUnsupportedOpsAreLeftOut) {
  FakeDriver d;
  model(d);
  // Nothing reads f and it is no model output, so leaving it out costs no other layer its input.
  // That is why the run ends with a warning here and not with an error.
  d.node("f", {{"op", "floor"}, {"x", "o2"}, {"output_shape", IntList{1, 4}}});
  d.edge("o2", "f");
  // A later plug-in's relu loses to the first one's; a plug-in's copy would win over the
  // writer's own.
  KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) {
    o.mem_map = false;
    // with_encoders() inserts the basic encoders before this handler, so their relu is found first
    // and layer 2 (o2) must not turn out as a sigmoid.
    o.user_ops = {test_encoders({{"relu", qnfx::Op::sigmoid}})};
  })));
  const Written w = write(writer);
  EXPECT_EQ(w.printed, "");
  EXPECT_EQ(w.warnings, "WARNING: unsupported op floor of node 'f': it gets no layer\n");
  const qnfx::Model* m = w.model();
  EXPECT_EQ(layer_names(m), (Names{"in", "w", "o2", "a", "o1"}));
  EXPECT_EQ(m->Layers()->Get(2)->Type(), qnfx::Op::relu);
}

TEST(KestrovaExporterRun, FailuresEndTheRunWithTheirError) {
  // A node whose op has no layer, read by a layer or itself a model output: the run ends
  // naming the node and its op (left out, it would leave its first reader without input).
  const struct {
    const char* node;
    const char* text;
  } left_out[] = {
      {"in", "Node 'in' (op 'floor') has no QNF layer, but 'o2' reads it"},
      {"o2", "Node 'o2' (op 'floor') has no QNF layer, but it is a model output"},
  };
  for (const auto& c : left_out) {
    FakeDriver d;
    model(d);
    d.kx_nx_graph.node(c.node).set("op", "floor");
    KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) {
      o.mem_map = false;
    })));
    ConsoleCapture out;
    try {
      writer.run();
      ADD_FAILURE() << c.node;
    } catch (const ValueError& e) {
      // rfind with position 0 matches only at the start, so this is a prefix test: the message may
      // go on after the given text.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    EXPECT_EQ(out.text(), "");
    // The warning about the op is printed before the error is thrown, so the user sees both.
    EXPECT_EQ(out.warnings_text(),
              "WARNING: unsupported op floor of node '" + std::string(c.node) + "': it gets no layer\n");
  }
  // An output name with a line feed cannot stand in the "outputs" resource, unless valid
  // alternative names take its place.
  for (const bool alternative : {false, true}) {
    FakeDriver d;
    model(d);
    // The node and the output list have to be renamed together, or the output would count as no
    // node of the model and fail for that reason instead.
    d.kx_nx_graph.relabel({{"o1", "o\n1"}});
    d.orig_outputs = {"o\n1", "o2"};
    KestrovaExporter writer(d, "m", with_encoders(options([&](ExporterOptions& o) {
      o.mem_map = false;
      if (alternative) o.output_names = TextList{"first", "second"};
    })));
    if (alternative) {
      // The temporary result lives to the end of the full expression, and str() copies the text,
      // so nothing points into freed bytes.
      EXPECT_EQ(resource(write(writer).model(), "outputs")->Meta()->str(), "first\nsecond");
    } else {
      ConsoleCapture out;
      try {
        writer.run();
        ADD_FAILURE();
      } catch (const ValueError& e) {
        // The message shows the line feed escaped as backslash and n, which keeps the error on one
        // line.
        EXPECT_NE(std::string(e.what()).find("Output name o\\n1 contains a line feed"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // A node without an op.
  {
    FakeDriver d;
    model(d);
    d.node("loose", {{"output_shape", IntList{1}}});
    KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) { o.mem_map = false; })));
    try {
      writer.run();
      ADD_FAILURE();
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), "op");
    }
  }
  // A graph left without outputs (by whatever removed them), or with an output that is no
  // node, is no file to write: refused after optimize(), before anything is planned.
  const struct {
    const char* what;
    Names outputs;
    const char* text;
  } without_outputs[] = {
      {"no outputs", {},
       "The converted model has no outputs, so there is nothing to write: a QNF file computes its outputs"},
      {"an output that is no node", {"o1", "ghost"},
       "Model output 'ghost' is no node of the converted model; the file cannot deliver it"},
  };
  for (const auto& c : without_outputs) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    model(d);
    d.orig_outputs = c.outputs;
    // The planner stays on here on purpose: a missing "block" below then shows that the run
    // stopped before planning.
    KestrovaExporter writer(d, "m", with_encoders());
    try {
      writer.run();
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(d.optimize_calls, 1);
    EXPECT_FALSE(d.kx_nx_graph.node("in").contains("block"));
  }
  // A node without a key its layer stores (a QNF file read back without it) is named.
  {
    FakeDriver d;
    model(d);
    d.kx_nx_graph.node("a").set("op", "concat");  // with no axis
    KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) { o.mem_map = false; })));
    try {
      writer.run();
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Node 'a' (op 'concat') cannot be written as a QNF layer: its layer needs 'axis', which the "
                             "node does not hold (as a key of its own or as a layer it reads)");
    }
  }
  // A value that its layer's field cannot hold, or of a kind the field does not take, is
  // refused naming the node and its op as well as the value, in the error's own kind.
  {
    // Gives the concat two real layers as values, so the axis is the one thing wrong with the
    // node.
    const auto concat = [](Value axis) {
      return Record{{"op", "concat"}, {"values", TextList{"in", "w"}}, {"axis", std::move(axis)}};
    };
    // Each value lies just outside its field's reach. 40000 is above 32767, the largest 16-bit
    // integer. 2147483647 needs 31 significant bits and a 32-bit float has 24, so the nearest
    // float is 2147483648. 1 << 40 is 1099511627776, far beyond 32 bits.
    const struct {
      const char* what;
      Record keys;  // merged into node "a"
      const char* kind;
      const char* text;
    } narrow[] = {
        {"a 16-bit parameter", concat(40000), "ValueError",
         "Node 'a' (op 'concat') cannot be written as a QNF layer: Integer 40000 of tensor axis does not fit the "
         "16-bit integer data"},
        {"a pad's fill", {{"op", "pad"}, {"input", "in"}, {"head", IntList{0, 1}}, {"tail", IntList{0, 0}},
                          {"value", std::int64_t{2147483647}}},
         "ValueError",
         "Node 'a' (op 'pad') cannot be written as a QNF layer: its fill value 2147483647 lies beyond the 16-bit "
         "integers and no 32-bit float equals it, the two forms in which a pad layer holds its fill"},
        {"a 32-bit zero point", {{"quant_scale", DoubleList{0.5}}, {"zero_point", IntList{std::int64_t{1} << 40}}},
         "ValueError",
         "Node 'a' (op 'add') cannot be written as a QNF layer: zero_point 1099511627776 does not fit a 32-bit "
         "integer"},
        {"a parameter of the wrong kind", concat(IntList{1, 2}), "TypeError",
         "Node 'a' (op 'concat') cannot be written as a QNF layer: concat axis must be a number, not int list [1, 2]"},
    };
    for (const auto& c : narrow) {
      SCOPED_TRACE(c.what);
      FakeDriver d;
      model(d);
      // The keys are merged over the old ones. The zero point case brings no "op", so the node
      // remains an add and the message says so.
      d.kx_nx_graph.node("a").update(c.keys);
      KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) { o.mem_map = false; })));
      try {
        writer.run();
        // Caught by the common base class because the cases differ in kind: three are a ValueError
        // and the axis given as a list is a TypeError.
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_STREQ(e.kind(), c.kind);
        EXPECT_STREQ(e.what(), c.text);
      }
    }
  }
  // Invalid scales end the run after optimize() and before anything is planned.
  FakeDriver d;
  model(d);
  d.kx_nx_graph.node("a").set("quant_scale", DoubleList{-1.0});
  KestrovaExporter writer(d, "m", with_encoders());
  EXPECT_THROW(writer.run(), ValueError);
  EXPECT_EQ(d.optimize_calls, 1);
  EXPECT_FALSE(d.kx_nx_graph.node("in").contains("block"));
}

TEST(KestrovaExporterRun, CopyLayersEndToEnd) {
  FakeDriver d;
  model(d);
  // Has no edges and is not among the model's inputs. It stands third in the file because it is
  // ready from the start, like in and w.
  d.node("state", {{"op", "external"}, {"output_shape", IntList{1, 4}}});
  KestrovaExporter writer(d, "m", with_encoders(options([](ExporterOptions& o) {
    // The pair is (source, target): o2 is copied into state when the graph runs.
    o.copy_layers = std::vector<TextList>{{"o2", "state"}};
  })));
  const Written w = write(writer);
  const qnfx::Model* m = w.model();
  EXPECT_EQ(layer_names(m), (Names{"in", "w", "state", "o2", "ks_o2_copy", "a", "o1"}));
  const auto* copy = m->Layers()->Get(4);
  EXPECT_EQ(copy->Type(), qnfx::Op::copy);
  // The target state is layer 2 and the source o2 is layer 3, the opposite of the order in the
  // option's pair.
  EXPECT_EQ(to_vector(copy->Inputs()), (U32s{2, 3}));  // the target first
  EXPECT_FALSE(copy->Block().has_value());            // copies take no memory of their own
  // The target was an external node and has become a variable, so its value is kept in the model's
  // memory and not supplied by the host.
  EXPECT_EQ(m->Layers()->Get(2)->Type(), qnfx::Op::variable);
  // add_copy enters the target here, and a host reads the list to learn which layers hold state.
  EXPECT_EQ(writer.save_layers, (TextList{"state"}));
}

}  // namespace
}  // namespace kestrova_qnf

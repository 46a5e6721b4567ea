// The reader's walk: the layer-type table, name recording, operand resolution, the layers
// that make no node, the model's input and output names, and refused files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Layer external(const std::string& name) { return {.type = 1, .name = name, .shape = Ints{1, 4}}; }
Layer relu(const std::string& name, std::uint32_t input) {
  return {.type = 42, .name = name, .shape = Ints{1, 4}, .inputs = std::vector<std::uint32_t>{input}};
}
Layer skipped(std::uint16_t code, const std::string& name) { return {.type = code, .name = name}; }

// A minimal layer of every type in the table, reading layer 0 (an external of shape [1, 4])
// wherever it has operands.
Layer minimal_layer(std::int64_t code, const std::string& name) {
  const std::vector<std::uint32_t> one{0}, two{0, 0}, six{0, 0, 0, 0, 0, 0};
  Layer l{.type = static_cast<std::uint16_t>(code), .name = name, .shape = Ints{1, 4}};
  switch (code) {
    case 1: break;
    case 2: case 3: l.params = std::vector<Param>{f32_param("data", {1, 2, 3, 4})}; break;
    case 10:
      l.inputs = one;
      l.params = std::vector<Param>{shape_param("head", {0, 0}), shape_param("tail", {0, 1}),
                                    f32_param("value", {0})};
      break;
    case 11: l.inputs = two; l.params = std::vector<Param>{i16_param("axis", {1})}; break;
    case 12:
      l.inputs = one;
      l.params = std::vector<Param>{shape_param("axes", {1}), shape_param("head", {0}),
                                    shape_param("tail", {4})};
      break;
    case 13: case 44: l.inputs = one; l.params = std::vector<Param>{shape_param("axes", {0, 1})}; break;
    case 20: case 21: case 22: case 23: case 50: l.inputs = two; break;
    case 32: l.inputs = one; l.params = std::vector<Param>{f32_param("epsilon", {0})}; break;
    case 60: l.inputs = two; break;
    case 61:
      l.inputs = one;
      l.params = std::vector<Param>{shape_param("ksize", {1, 1}), shape_param("strides", {1, 1})};
      break;
    case 70: case 71: case 72: case 73: case 74:
      l.inputs = one;
      l.params = std::vector<Param>{i16_param("keep_dims", {0}), shape_param("axes", {1})};
      break;
    case 102: l.inputs = six; break;
    default: l.inputs = one; break;  // the one-operand layers, reshape, and the skipped types
  }
  return l;
}

TEST(QNFLayerTypes, EveryCodeOfTheTableReachesItsHandler) {
  const auto& table = qnf_reader::layer_types();
  ASSERT_EQ(table.size(), 36u);
  const std::set<std::int64_t> skipped_codes{100, 110, 120, 121, 122, 123, 124};
  for (const auto& [code, op] : table) {
    SCOPED_TRACE(op);
    ASSERT_EQ(qnf_reader::importer_table().count(op), 1u);
    const auto reader = walked({.layers = std::vector<Layer>{external("in"), minimal_layer(code, "layer")}});
    EXPECT_THAT(reader->layer_names, ElementsAre("in", "layer"));
    if (skipped_codes.count(code)) {
      EXPECT_FALSE(reader->nx_graph.has_node("layer"));
      continue;
    }
    const Record& node = reader->nx_graph.node("layer");
    const std::string expected = op == "pool" ? "avg_pool" : op;
    EXPECT_EQ(node.at("op").as_text(), expected);
    EXPECT_EQ(node.at("output_shape").as_int_list(), (IntList{1, 4}));
    for (const char* key : {"datatype", "format", "quant_scale", "zero_point", "quant_axis"}) {
      EXPECT_FALSE(node.contains(key)) << key;
    }
    if (code > 3) {
      EXPECT_TRUE(reader->nx_graph.has_edge("in", "layer"));
    }
  }
}

TEST(QNFLayerTypes, CodesOutsideTheTableAreRefusedNamingTheLayerAndItsType) {
  // 4 and 125 name no layer type; the others are layer types the writer stores that the
  // reader does not read back.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {4, "type code 4, which the format names no layer type"},
      {125, "type code 125, which the format names no layer type"},
      {0, "type none (code 0)"},         {5, "type copy (code 5)"},
      {24, "type pow (code 24)"},        {33, "type exp (code 33)"},
      {34, "type log (code 34)"},        {45, "type prelu (code 45)"},
      {46, "type leaky_relu (code 46)"}, {47, "type swish (code 47)"},
      {51, "type dense (code 51)"},      {52, "type linear (code 52)"},
      {62, "type deconv2d (code 62)"},   {80, "type quant (code 80)"},
      {81, "type dequant (code 81)"},    {103, "type resize (code 103)"},
  };
  for (const auto& [code, type] : cases) {
    SCOPED_TRACE(code);
    const auto reader = reader_of({.layers = std::vector<Layer>{external("in"), relu("r", 0),
                                                                minimal_layer(code, "odd")}});
    EXPECT_EQ(error_text<ValueError>([&] { reader->create_nodes(); }),
              "The QNF layer 2 ('odd') of " + type +
                  " is a layer the reader does not read back: the file cannot be converted again");
    // The layers before it stay; its name is recorded.
    EXPECT_EQ(reader->nx_graph.nodes(), (std::vector<std::string>{"in", "r"}));
    EXPECT_THAT(reader->layer_names, ElementsAre("in", "r", "odd"));
  }
}

TEST(QNFWalk, EmptyAndSkippedOnlyFilesGiveAnEmptyGraph) {
  EXPECT_EQ(walked({})->nx_graph.number_of_nodes(), 0u);
  std::vector<Layer> layers;
  for (const std::uint16_t code : {100, 110, 120, 121, 122, 123, 124}) {
    layers.push_back(skipped(code, "s" + std::to_string(code)));
  }
  const auto reader = walked({.layers = layers});
  EXPECT_EQ(reader->nx_graph.number_of_nodes(), 0u);
  EXPECT_THAT(reader->layer_names, ElementsAre("s100", "s110", "s120", "s121", "s122", "s123", "s124"));
}

TEST(QNFWalk, NodesComeInStoredOrderWhateverTheIdentifier) {
  const std::vector<Layer> layers{external("z"), relu("a", 0), relu("m", 1), relu("b", 0)};
  for (const char* identifier : {"QNFx", "ABCD", static_cast<const char*>(nullptr)}) {
    const auto reader = walked({.layers = layers, .identifier = identifier});
    EXPECT_EQ(reader->nx_graph.nodes(), (std::vector<std::string>{"z", "a", "m", "b"}));
    EXPECT_EQ(reader->nx_graph.node("m").at("x").as_text(), "a");
  }
}

TEST(QNFWalk, OperandsResolveOnlyToLayersReadSoFar) {
  // The layer's own index resolves to its own name: a self-loop, which the conversion's
  // topological order later refuses.
  const auto self = walked({.layers = std::vector<Layer>{external("in"), relu("loop", 1)}});
  EXPECT_TRUE(self->nx_graph.has_edge("loop", "loop"));
  EXPECT_THROW(self->nx_graph.topological_sort(), GraphError);

  // A later layer, or no layer at all: refused naming the layer and the index; nothing of the layer.
  for (const std::uint32_t index : {2u, 7u, 4000000000u}) {
    const auto reader = reader_of({.layers = std::vector<Layer>{external("in"), relu("fwd", index),
                                                                relu("later", 0)}});
    try {
      reader->create_nodes();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("'fwd'"));
      EXPECT_THAT(e.what(), HasSubstr("reads layer " + std::to_string(index) + ", but it may read only layers 0 to 1 (those stored up to it)"));
    }
    EXPECT_FALSE(reader->nx_graph.has_node("fwd"));
  }
}

TEST(QNFWalk, ALayerReadingASkippedLayerIsRefusedNamingBoth) {
  const auto reader =
      reader_of({.layers = std::vector<Layer>{external("in"), skipped(100, "gru"), relu("after", 1)}});
  const std::string text = error_text<ValueError>([&] { reader->create_nodes(); });
  EXPECT_THAT(text, HasSubstr("layer 2 ('after')"));
  EXPECT_THAT(text, HasSubstr("layer 1 ('gru'), a cudnn_gru layer"));
  EXPECT_FALSE(reader->nx_graph.has_node("gru"));
}

TEST(QNFWalk, NamesMustBeUniqueAndUTF8) {
  const auto twice = reader_of({.layers = std::vector<Layer>{external("x"), relu("x", 0)}});
  EXPECT_THAT(error_text<ValueError>([&] { twice->create_nodes(); }),
              HasSubstr("Layers 0 and 1 of the QNF file are both named 'x'"));

  const auto bad = reader_of({.layers = std::vector<Layer>{external("in"), relu("caf\xc3", 0)}});
  EXPECT_THAT(error_text<ValueError>([&] { bad->create_nodes(); }), HasSubstr("layer 1"));
  EXPECT_THAT(bad->layer_names, ElementsAre("in"));

  Layer unnamed = external("");
  unnamed.name.reset();
  const auto absent = reader_of({.layers = std::vector<Layer>{unnamed}});
  EXPECT_THAT(error_text<ValueError>([&] { absent->create_nodes(); }), HasSubstr("has no name"));
}

TEST(QNFRun, InputAndOutputNamesComeFromTheModelTable) {
  const std::vector<Layer> layers{external("a"), external("b"), relu("ra", 0), relu("rb", 1)};
  const auto reader = reader_of({.layers = layers, .inputs = std::vector<std::uint32_t>{1, 0},
                                 .outputs = std::vector<std::uint32_t>{3, 2}});
  const ReaderResult r = reader->run();
  EXPECT_EQ(r.inputs, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.outputs, (std::vector<std::string>{"rb", "ra"}));
  EXPECT_EQ(r.graph.nodes(), (std::vector<std::string>{"a", "b", "ra", "rb"}));
}

TEST(QNFRun, UnusableModelInputsOrOutputsAreRefused) {
  const std::vector<Layer> layers{external("in"), relu("r", 0), skipped(124, "final")};
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> inputs, outputs;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"absent inputs", std::nullopt, std::vector<std::uint32_t>{1}, "lists no inputs"},
      {"absent outputs", std::vector<std::uint32_t>{0}, std::nullopt, "lists no outputs"},
      {"past the last layer", std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{3},
       "Model output 0 of the QNF file is layer 3, but the file has 3 layers"},
      {"a layer without node", std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1, 2},
       "Model output 1 of the QNF file is layer 2 ('final')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reader = reader_of({.layers = layers, .inputs = c.inputs, .outputs = c.outputs});
    EXPECT_THAT(error_text<ValueError>([&] { reader->run(); }), HasSubstr(c.message));
  }
}

// What the file holds that the new file will not: one warning on standard error lists it.
TEST(QNFRun, WhatASecondConversionDropsIsListedInOneWarning) {
  Layer typed = relu("typed", 0);
  typed.datatype = qnfx::Datatype::I32;
  Layer float_typed = relu("float_typed", 0);
  float_typed.datatype = qnfx::Datatype::F32;
  const std::vector<Layer> layers{external("in"), relu("r", 0),        typed,         float_typed,
                                  skipped(120, "svm"), skipped(124, "final"), skipped(124, "final2"),
                                  skipped(110, "standardize")};
  const std::vector<std::uint32_t> in{0}, out{1};
  struct Case {
    const char* name;
    Model model;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"a plain file",
       {.layers = std::vector<Layer>{external("in"), relu("r", 0)}, .inputs = in, .outputs = out,
        .resources = {{"image_normalization", "none"}, {"outputs", "r"}}},
       ""},
      {"everything",
       {.layers = layers, .inputs = in, .outputs = out, .name = "mobilenet",
        .labels = std::vector<std::string>{"cat", "dog"},
        .resources = {{"outputs", "r"}, {"image_normalization", "0,1"}, {"alias_r", ""}, {"alias_s", ""}}},
       "WARNING: Converting the QNF file again does not carry over its 2 labels; its model name 'mobilenet'; its "
       "image normalisation; 2 output aliases; 2 final layers; 1 image_standardize layer; 1 svm layer: the new "
       "file holds only what this conversion's options give it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reader = reader_of(c.model);
    ConsoleCapture capture;
    reader->run();
    EXPECT_EQ(capture.warnings_text(), c.warning);
  }
}

// A layer's Datatype is what it computes in: its node keeps it, so the file written again
// computes the same. Float32 stays implicit, and a constant's type is that of its data.
TEST(QNFRun, LayerDatatypesAreCarriedOver) {
  const auto typed = [](Layer layer, qnfx::Datatype datatype) {
    layer.datatype = datatype;
    return layer;
  };
  const std::vector<Layer> layers{typed(external("in"), qnfx::Datatype::I32),
                                  typed(minimal_layer(23, "d"), qnfx::Datatype::I32),
                                  typed(relu("u", 1), qnfx::Datatype::U8), typed(relu("f", 1), qnfx::Datatype::F32),
                                  typed(relu("g", 1), qnfx::Datatype::F64), relu("plain", 1),
                                  typed(minimal_layer(2, "w"), qnfx::Datatype::I8)};
  const std::vector<std::uint32_t> in{0}, out{1};
  const auto reader = reader_of({.layers = layers, .inputs = in, .outputs = out});
  ConsoleCapture capture;
  const ReaderResult result = reader->run();
  EXPECT_EQ(capture.warnings_text(), "");
  const auto datatype = [&](const std::string& name) {
    const Value* t = result.graph.node(name).get("datatype");
    return t == nullptr ? std::string("none") : t->as_dtype().name();
  };
  EXPECT_EQ(datatype("in"), "int32");
  EXPECT_EQ(datatype("d"), "int32");
  EXPECT_EQ(datatype("u"), "uint8");
  EXPECT_EQ(datatype("f"), "none");
  EXPECT_EQ(datatype("g"), "float64");
  EXPECT_EQ(datatype("plain"), "none");
  EXPECT_EQ(datatype("w"), "none");

  // A code the format names no element type for.
  const auto unknown = reader_of(
      {.layers = std::vector<Layer>{external("in"), typed(relu("r", 0), static_cast<qnfx::Datatype>(42))},
       .inputs = in,
       .outputs = out});
  EXPECT_THAT(error_text<ValueError>([&] { unknown->run(); }),
              HasSubstr("The QNF layer 1 ('r') of type relu (code 42) stores its result as Datatype code 42, which "
                        "the format names no element type"));
}

TEST(QNFRun, QuantisedConstantsAreRefusedOnceTheWalkIsDone) {
  Layer weights = minimal_layer(2, "w");
  weights.scale = std::vector<float>{0.5f};
  weights.zero = Ints{0};
  const std::vector<std::uint32_t> in{0}, out{2};
  const auto reader =
      reader_of({.layers = std::vector<Layer>{external("in"), weights, relu("r", 0)}, .inputs = in, .outputs = out});
  EXPECT_THAT(error_text<ValueError>([&] { reader->run(); }),
              HasSubstr("layer 1 ('w') of type constant (code 2) holds quantised data"));
  // So are quantised results of other layers: written again, they would be computed in
  // float.
  Layer quantised_relu = relu("r", 0);
  quantised_relu.scale = std::vector<float>{0.25f};
  quantised_relu.zero = Ints{3};
  const auto activations =
      reader_of({.layers = std::vector<Layer>{external("in"), quantised_relu}, .inputs = in,
                 .outputs = std::vector<std::uint32_t>{1}});
  EXPECT_THAT(error_text<ValueError>([&] { activations->run(); }), HasSubstr("layer 1 ('r') of type relu (code 42) holds quantised data"));

  // A layer type outside the table further on is reported first.
  const auto with_quant = reader_of(
      {.layers = std::vector<Layer>{external("in"), weights, minimal_layer(80, "q")}, .inputs = in, .outputs = out});
  EXPECT_THAT(error_text<ValueError>([&] { with_quant->run(); }), HasSubstr("layer 2 ('q') of type quant (code 80)"));
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test

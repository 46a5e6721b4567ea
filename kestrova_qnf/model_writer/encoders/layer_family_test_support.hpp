#pragma once
// Test helpers of the element-wise and shape encoder tests: write one node through the
// writer's own encoder of its op (found in the encoder table) and describe what the
// verified Layer holds in short texts that tables of cases can compare.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf::writer_test {

// The layers written before the node: operands "a", "b", "c" and "s".
inline LayersMap operand_layers() {
  LayersMap layers;
  for (auto [name, index] : {std::pair{"a", 3u}, {"b", 5u}, {"c", 7u}, {"s", 9u}}) {
    layers.set(name, index);
  }
  return layers;
}

// Writes `node` (named "n") through the writer's encoder of `op` into a fresh builder and
// reads the Layer back through the verifier.
inline ReadBack<qnfx::Layer> encode(std::string_view op, Record& node,
                                    const AltName& alt_name = std::nullopt,
                                    const LayersMap& layers = operand_layers()) {
  const EncoderMethod method = find_encoder(op);
  if (!method) throw AssertionFailure("no encoder for " + std::string(op));
  FakeDriver driver;
  KestrovaExporter writer(driver, "m");
  BetterBuilder builder(0);
  return finish(builder, (writer.*method)(builder, driver, layers, "n", node, alt_name));
}

// "name shape=[..] i16=[..]": the Tensor's Name, its Shape when present and its one data
// field when present (str, raw, i8, i16, i32 or f32); floats in their shortest text.
inline std::string describe(const qnfx::Tensor* t) {
  std::string out = t->Name() ? t->Name()->str() : "<no name>";
  if (t->Shape()) out += fmt::format(" shape=[{}]", fmt::join(to_vector(t->Shape()), ","));
  if (t->DataStr()) out += fmt::format(" str=[{}]", fmt::join(to_strings(t->DataStr()), ","));
  if (t->DataRaw()) out += fmt::format(" raw=[{}]", fmt::join(to_vector(t->DataRaw()), ","));
  if (t->DataI8()) out += fmt::format(" i8=[{}]", fmt::join(to_vector(t->DataI8()), ","));
  if (t->DataI16()) out += fmt::format(" i16=[{}]", fmt::join(to_vector(t->DataI16()), ","));
  if (t->DataI32()) out += fmt::format(" i32=[{}]", fmt::join(to_vector(t->DataI32()), ","));
  if (t->DataF32()) out += fmt::format(" f32=[{}]", fmt::join(to_vector(t->DataF32()), ","));
  return out;
}

// The layer's parameters, described in stored order; absent when the layer has no Params.
inline std::optional<std::vector<std::string>> params_of(const qnfx::Layer* layer) {
  if (!layer->Params()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto* t : *layer->Params()) out.push_back(describe(t));
  return out;
}

// The one parameter named `name` (fails the test when there is not exactly one).
inline std::string param_named(const qnfx::Layer* layer, std::string_view name) {
  std::vector<std::string> found;
  if (layer->Params()) {
    for (const auto* t : *layer->Params()) {
      if (t->Name() && t->Name()->string_view() == name) found.push_back(describe(t));
    }
  }
  EXPECT_EQ(found.size(), 1u) << name;
  return found.empty() ? std::string() : found.front();
}

// Which of the node-derived fields the layer stores, e.g. "Block Datatype Scale Zero Axis".
inline std::string node_fields_of(const qnfx::Layer* layer) {
  std::vector<std::string> present;
  using L = qnfx::Layer;
  for (auto [field, label] : {std::pair{L::VT_BLOCK, "Block"}, {L::VT_DATATYPE, "Datatype"},
                              {L::VT_SCALE, "Scale"}, {L::VT_ZERO, "Zero"}, {L::VT_AXIS, "Axis"},
                              {L::VT_PANELSIZE, "PanelSize"}}) {
    if (has_field(layer, field)) present.emplace_back(label);
  }
  return fmt::format("{}", fmt::join(present, " "));
}

}  // namespace kestrova_qnf::writer_test

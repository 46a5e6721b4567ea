#pragma once
// Test helpers of the weight and window encoder tests: write one node through the writer's
// encoder table, describe the layer read back in short texts, and check errors by kind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf::weight_test {

using U32s = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// Writes `node` with the encoder that the writer's table holds for its op, finishes the
// buffer with the layer as root and verifies it.
inline writer_test::ReadBack<qnfx::Layer> encode(DriverInterface& driver, const LayersMap& layers,
                                                 const std::string& name, Record& node,
                                                 const AltName& alt_name = std::nullopt) {
  const EncoderMethod method = find_encoder(node.at("op").as_text());
  EXPECT_NE(method, nullptr) << node.at("op").as_text();
  KestrovaExporter writer(driver, "m");
  BetterBuilder builder(0);
  const LayerOffset layer = (writer.*method)(builder, driver, layers, name, node, alt_name);
  return writer_test::finish(builder, layer);
}

inline std::vector<std::int32_t> to_int32s(const IntList& values) {
  return std::vector<std::int32_t>(values.begin(), values.end());
}

template <class V>
std::string joined(const V* values) {
  std::vector<std::string> parts;
  for (const auto& v : *values) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(v)>>) {
      parts.push_back(v->str());
    } else {
      parts.push_back(fmt::format("{}", +v));
    }
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

// "name [shape] kind:values": the Shape in brackets when present (an empty one as []),
// then the one data field, if any.
inline std::string describe(const qnfx::Tensor* t) {
  std::string out = t->Name()->str();
  if (t->Shape()) out += " [" + joined(t->Shape()) + "]";
  auto data = [&](const char* kind, const auto* values) {
    if (values) out += fmt::format(" {}:{}", kind, joined(values));
  };
  data("str", t->DataStr());
  data("raw", t->DataRaw());
  data("i8", t->DataI8());
  data("i16", t->DataI16());
  data("i32", t->DataI32());
  data("f32", t->DataF32());
  return out;
}

inline Names describe_params(const qnfx::Layer* l) {
  Names out;
  if (l->Params()) {
    for (const auto* t : *l->Params()) out.push_back(describe(t));
  }
  return out;
}

// The optional fields a layer carries, in slot order: "Block=7 Datatype=I8 Scale=[0.5] ...".
inline std::string describe_fields(const qnfx::Layer* l) {
  std::vector<std::string> parts;
  if (l->Block()) parts.push_back(fmt::format("Block={}", *l->Block()));
  if (l->Datatype()) parts.push_back(fmt::format("Datatype={}", qnfx::EnumNameDatatype(*l->Datatype())));
  if (l->Scale()) parts.push_back("Scale=[" + joined(l->Scale()) + "]");
  if (l->Zero()) parts.push_back("Zero=[" + joined(l->Zero()) + "]");
  if (l->Axis()) parts.push_back(fmt::format("Axis={}", *l->Axis()));
  if (l->PanelSize()) parts.push_back(fmt::format("PanelSize={}", *l->PanelSize()));
  return fmt::format("{}", fmt::join(parts, " "));
}

// Runs `f` and expects an error of the named kind whose text contains `text`.
inline void expect_error(const std::function<void()>& f, const std::string& kind, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error; expected " << kind << " " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(text));
  }
}

}  // namespace kestrova_qnf::weight_test

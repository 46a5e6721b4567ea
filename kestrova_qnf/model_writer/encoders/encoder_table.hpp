#pragma once
// The writer's one encoder table: graph op -> member function of KestrovaExporter.
//
// run() looks a node's op up here after the plug-in handlers (a handler method named
// "export_" + op wins); an op without an entry prints "WARNING: unsupported op <op>" and
// the node gets no layer. The table is assembled once from one table function per encoder
// family, so each family adds encoders in its own file:
//
// How to add an encoder (say for "relu"):
//   1. Its member, KestrovaExporter::export_relu, is already declared in
//      kestrova_exporter.hpp (every op of the writer's vocabulary is). Define it in your
//      family's file, usually with the shared steps of encoder_steps.hpp:
//        LayerOffset KestrovaExporter::export_relu(BetterBuilder& builder, DriverInterface&,
//            const LayersMap& layers, const std::string& name, Record& node,
//            const AltName& alt_name) {
//          return encoder_steps::encode_layer(builder, layers, name, node, alt_name,
//              {qnfx::Op::relu, encoder_steps::Operands::roles({"x"}), std::nullopt});
//        }
//   2. Add {"relu", &KestrovaExporter::export_relu} to your family's table function
//      (weight_encoders() or elementwise_encoders()).
//   3. Test it in a <family>_encoders_test.cpp beside the family file: write the node with
//      a real builder, finish, verify, and read the layer back.
//   The op names in the table are string literals. An op listed twice, or an op outside
//   the writer's vocabulary (model_graph::writer_ops), makes building the table fail with
//   AssertionFailure, which the first run() reports.
// Not encoders, but also members to fill in: export_external_constant
// (external_constant_encoder.cpp) and export_svm (svm_head.cpp), which run() calls itself;
// until they are written they raise AttributeError.

#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

using EncoderMethod = LayerOffset (KestrovaExporter::*)(BetterBuilder&, DriverInterface&,
                                                        const LayersMap&, const std::string&,
                                                        Record&, const AltName&);

struct EncoderEntry {
  std::string_view op;
  EncoderMethod method;
};
using EncoderEntries = std::vector<EncoderEntry>;

// The family tables, each defined in its own file.
EncoderEntries core_encoders();         // copy_layers.cpp: copy
EncoderEntries weight_encoders();       // weight_encoders.cpp: inputs, constants, conv, ...
EncoderEntries elementwise_encoders();  // elementwise_encoders.cpp: element-wise and shape

// The encoder of `op`, or nullptr when the writer has none.
EncoderMethod find_encoder(std::string_view op);

// Builds a table from family tables (the writer's table is this over the three above).
// Exposed for the duplicate and vocabulary checks' tests.
std::unordered_map<std::string_view, EncoderMethod> assemble_encoder_table(
    std::initializer_list<EncoderEntries> families);

}  // namespace kestrova_qnf

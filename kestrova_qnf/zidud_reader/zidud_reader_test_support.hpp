#pragma once
// Shared by the ZIdud reader's tests: read a builder-made model and keep the result, the
// printed lines and the log records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::zidud_test {

using testsupport::set_attr_ints;
using testsupport::set_attr_string;
using testsupport::TempDir;
using testsupport::ZIdudModelBuilder;

// The builder's graph as the reader's model (no files, no weights).
inline ZIdudModel graph_of(ZIdudModelBuilder& b) {
  return std::make_shared<const zidud_ir::GraphDef>(b.graph());
}

// A plug-in whose handler offers importers for the given operators (stand-ins for importers
// the reader does not have, or replacements of its own).
using PluginImport = std::function<void(ZIdudImporter& reader, const zidud_ir::NodeDef& node)>;
inline std::shared_ptr<UserOp> importer_plugin(std::vector<std::pair<std::string, PluginImport>> importers) {
  auto op = std::make_shared<UserOp>();
  op->offer("ZIdudImporter", [importers](std::any owner) {
    auto* reader = std::any_cast<ZIdudImporter*>(owner);
    auto handler = std::make_shared<UserOpHandler>();
    for (const auto& [name, import] : importers) {
      handler->define<ZIdudPluginImporter>("import_" + name,
                                           [reader, import](const zidud_ir::NodeDef& n) { import(*reader, n); });
    }
    return handler;
  });
  return op;
}

// A reader over a builder-made graph that has run(), with what it printed and logged.
struct Imported {
  explicit Imported(ZIdudModel model, const UserOps& user_ops = {}) {
    ConsoleCapture capture;
    LogCapture log;
    reader.emplace(std::move(model), std::nullopt, user_ops);
    result = reader->run();
    printed = capture.text();
    warnings = capture.warnings_text();
    records = log.records();
  }
  explicit Imported(ZIdudModelBuilder& b, const UserOps& user_ops = {})
      : Imported(graph_of(b), user_ops) {}

  std::optional<ZIdudImporter> reader;
  ReaderResult result;
  std::string printed;
  std::string warnings;  // standard error
  std::vector<LogRecord> records;

  Graph& graph() { return result.graph; }
  Record& node(const std::string& name) { return result.graph.node(name); }
};

// Runs a reader over the builder's graph and returns the error it raised (the test fails
// when it raises none or another kind).
template <class E>
E import_error(ZIdudModelBuilder& b) {
  ConsoleCapture capture;
  LogCapture log;
  try {
    ZIdudImporter reader(graph_of(b));
    reader.run();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error raised";
  throw std::runtime_error("no error raised");
}

}  // namespace kestrova_qnf::zidud_test

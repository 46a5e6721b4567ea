// Console, errors, plug-ins, runtime stand-ins and the model-graph vocabulary.

#include <gtest/gtest.h>

#include <sstream>

#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/rt.hpp"

namespace kestrova_qnf {
namespace {

TEST(Console, CapturesPrintedLines) {
  ConsoleCapture capture;
  print("Imported model has {} nodes", 12);
  print_line("WARNING: unsupported op cast");
  EXPECT_EQ(capture.text(), "Imported model has 12 nodes\nWARNING: unsupported op cast\n");
}

TEST(Console, InputCanBeRedirected) {
  std::istringstream in("line\n");
  // The previous stream is put back before the checks, because `in` is a local and the console
  // must not keep a pointer to it after the test.
  std::istream* prev = set_console_input(&in);
  std::string got;
  std::getline(console_input(), got);
  set_console_input(prev);
  EXPECT_EQ(got, "line");
}

TEST(Errors, KindsAndPayloads) {
  auto graph = std::make_shared<Graph>();
  graph->add_node("bad");
  const ShapePropagationError spe(graph, "bad");
  EXPECT_EQ(spe.node_name(), "bad");
  EXPECT_TRUE(spe.graph()->has_node("bad"));
  EXPECT_STREQ(spe.kind(), "ShapePropagationError");
  const ModuleNotFoundError mnf("No module named 'tensorflow'", "pip install tensorflow");
  EXPECT_EQ(mnf.install_hint(), "pip install tensorflow");
  // ExitRequest is not an ordinary error: handlers for Error let it pass.
  bool passed_through = false;
  // If ExitRequest derived from Error, the inner handler would catch it first and fail the test;
  // the outer handler sees status -1 only because the types are unrelated.
  try {
    try {
      throw ExitRequest(-1, "training variables found");
    } catch (const Error&) {
      FAIL();
    }
  } catch (const ExitRequest& e) {
    passed_through = e.status() == -1;
  }
  EXPECT_TRUE(passed_through);
}

TEST(CheckedIndex, PythonStyleAndBounded) {
  const std::vector<int> v{10, 20, 30};
  // Negative indices count from the end, so three entries accept -3 to 2: -1 reads entry 2, while
  // -4 would land before the first entry.
  EXPECT_EQ(checked_at(v, -1), 30);
  EXPECT_EQ(checked_at(v, 0), 10);
  EXPECT_THROW(checked_at(v, 3), IndexError);
  EXPECT_THROW(checked_at(v, -4), IndexError);
  // An empty sequence has no valid index, so even 0 is refused.
  EXPECT_THROW(checked_index(0, 0), IndexError);
}

TEST(Plugins, HandlersByClassNameAndMethodName) {
  struct Writer {
    int id = 7;
  } writer;
  auto plugin = std::make_shared<UserOp>();
  plugin->offer("KestrovaExporter", [](std::any owner) {
    // The cast must name exactly the pointer type that make_user_handlers wrapped, here Writer*;
    // another type makes any_cast throw. The method below captures this raw pointer, so the writer
    // has to outlive the handler.
    auto* w = std::any_cast<Writer*>(owner);
    auto h = std::make_shared<UserOpHandler>();
    h->define<int(int)>("export_relu", [w](int x) { return x + w->id; });
    return h;
  });
  // The second plug-in offers no factory and is passed over, which is why one handler comes back
  // from two plug-ins.
  const UserOps ops{plugin, std::make_shared<UserOp>()};
  const auto handlers = make_user_handlers(ops, "KestrovaExporter", &writer);
  ASSERT_EQ(handlers.size(), 1u);
  const auto* f = find_user_method<int(int)>(handlers, "export_relu");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)(1), 8);
  EXPECT_EQ(find_user_method<int(int)>(handlers, "export_conv"), nullptr);
  // The name is found, but the stored std::function<int(int)> is not a std::function<void()>, so
  // the result is a TypeError and not the nullptr of a missing name.
  EXPECT_THROW(find_user_method<void()>(handlers, "export_relu"), TypeError);
  EXPECT_TRUE(make_user_handlers(ops, "NNEFImporter", &writer).empty());
}

TEST(Buffers, LargeBuffersSitOnHugePageBoundariesAndZeroFillOnRequest) {
  for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{5} << 20}) {
    const auto zeroed = allocate_buffer(n, true);
    // Holds for n = 0 too: an empty buffer still has a non-null pointer.
    ASSERT_NE(zeroed.get(), nullptr);
    // A step just under 4096 samples every 4 KiB page of the large buffer without reading each
    // byte; the 100-byte buffer has only its first byte checked.
    for (std::size_t i = 0; i < n; i += 4093) EXPECT_EQ(zeroed[i], std::byte{0});
    // Only the 5 MiB case reaches the 4 MiB threshold, and its address must then be a multiple of
    // 2 MiB.
    if (n >= (std::size_t{4} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zeroed.get()) % (std::size_t{2} << 20), 0u);
    }
  }
}

TEST(Runtime, VersionComesFromTheBuild) { EXPECT_FALSE(rt::version().empty()); }

// A numeric bias counts as no bias node, just like an absent one, and bias_name throws for it, so
// has_bias is the question to ask first.
TEST(ModelGraph, BiasIsANodeNameOrNothing) {
  EXPECT_TRUE(model_graph::has_bias(Record{{"bias", "conv_bias"}}));
  EXPECT_FALSE(model_graph::has_bias(Record{{"bias", 0.0}}));
  EXPECT_FALSE(model_graph::has_bias(Record{{"op", "conv"}}));
  EXPECT_EQ(model_graph::bias_name(Record{{"bias", "b"}}), "b");
  EXPECT_THROW(model_graph::bias_name(Record{{"bias", 0.0}}), KeyError);
  EXPECT_TRUE(model_graph::is_writer_op("transpose_conv"));
  EXPECT_FALSE(model_graph::is_writer_op("cast"));
  // The exact count makes this test fail when an operation is added or removed, so update it
  // together with the list.
  EXPECT_EQ(model_graph::writer_ops().size(), 50u);
}

TEST(TensorDict, MissingNameIsKeyError) {
  TensorDict d;
  d.set("w", NdArray::zeros(dtypes::float32, {2}));
  EXPECT_EQ(d.at("w").size(), 2);
  EXPECT_THROW(d.at("b"), KeyError);
}

}  // namespace
}  // namespace kestrova_qnf

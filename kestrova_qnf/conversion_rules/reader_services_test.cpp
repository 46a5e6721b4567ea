// The services the ZIdud and NNEF readers share: the log, the plug-in step, the shape-check
// failure and the random values of models read without weights.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"

namespace kestrova_qnf {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log has one place per user, in a directory only its owner may enter; each conversion
// (each setup_logger() call) starts the file anew with its first record.
TEST(Logger, OnePlacePerUserWithRecordsThatCannotForgeLines) {
  // A temporary directory of this test's own, so that other test programs that write their
  // logs meanwhile do not meet this one (the place is settled by the first call).
  std::string base = (std::filesystem::temp_directory_path() / "kq_logger_test_XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ::setenv("TMPDIR", base.c_str(), 1);
  const std::string path = setup_logger();
  ::unsetenv("TMPDIR");
  EXPECT_EQ(setup_logger(), path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  EXPECT_EQ(dir.filename().string(), "kestrova_qnf-" + std::to_string(::geteuid()));
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(base));
  struct stat dir_stat {};
  ASSERT_EQ(::stat(dir.c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);

  LogCapture capture;
  log_info("Node name: " + escape_log_text("a\nWARNING: forged"));
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  log_warning("two\nlines\x1b[2J");
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{{LogLevel::info, "Node name: a\\nWARNING: forged"},
                                    {LogLevel::warning, "two\nlines\x1b[2J"}}));
  const std::string text = file_text(path);
  EXPECT_NE(text.find("INFO: Node name: a\\nWARNING: forged\n"), std::string::npos);
  // The logger itself escapes every control character but the line feed.
  EXPECT_NE(text.find("WARNING: two\nlines\\x1b[2J\n"), std::string::npos);

  // The next conversion's records replace these; no other file or folder is made.
  EXPECT_EQ(setup_logger(), path);
  log_info("Unsupported operation: tile");
  EXPECT_EQ(file_text(path), "INFO: Unsupported operation: tile\n");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path(), std::filesystem::path(path));
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(base);
}

TEST(Logger, EscapedTextIsValidUtf8AndBounded) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"conv1/weights", 100, "conv1/weights"},
      {"tab\there\\", 100, "tab\\there\\\\"},
      {"\x7f\x01", 100, "\\x7f\\x01"},
      {"caf\xc3\xa9", 100, "caf\xc3\xa9"},      // well-formed UTF-8 kept
      {"bad\xc3(\xff", 100, "bad\\xc3(\\xff"},  // broken sequences escaped byte by byte
      {"\xed\xa0\x80", 100, "\\xed\\xa0\\x80"},  // a surrogate is no character
      {"abcdef", 4, "abcd..."},
      {"ab\xc3\xa9", 3, "ab..."},  // never cut inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in, c.max), c.out) << c.in;
}

TEST(Plugins, EachFactoryThenItsProcessGraphBeforeTheNextFactory) {
  struct Reader {
    std::vector<std::shared_ptr<UserOpHandler>> handlers;
    std::vector<std::string> events;
  } reader;
  auto plugin = [&](std::string tag, bool processes) {
    auto op = std::make_shared<UserOp>();
    op->offer("ZIdudImporter", [&reader, tag, processes](std::any owner) {
      auto* r = std::any_cast<Reader*>(owner);
      r->events.push_back("factory " + tag + " sees " + std::to_string(r->handlers.size()));
      auto h = std::make_shared<UserOpHandler>();
      if (processes) {
        h->process_graph = [&reader, tag](const std::string& model) {
          reader.events.push_back("process " + tag + " " + model);
          return model + "+" + tag;
        };
      }
      return h;
    });
    return op;
  };
  auto other_class = std::make_shared<UserOp>();
  other_class->offer("NNEFImporter", [](std::any) -> std::shared_ptr<UserOpHandler> {
    ADD_FAILURE() << "a factory for another reader was called";
    return nullptr;
  });
  const UserOps ops{plugin("a", true), other_class, plugin("b", false), plugin("c", true)};
  std::string model = "m";
  set_up_user_handlers(ops, "ZIdudImporter", &reader, reader.handlers, model);
  EXPECT_EQ(model, "m+a+c");
  EXPECT_EQ(reader.handlers.size(), 3u);
  EXPECT_EQ(reader.events, (std::vector<std::string>{"factory a sees 0", "process a m",
                                                     "factory b sees 1", "factory c sees 2",
                                                     "process c m+a"}));
}

TEST(ShapeCheck, BareNodeAndInputEdgesInTheCarriedGraph) {
  Graph graph;
  graph.add_node("x", Record{{"op", "external"}});
  try {
    raise_shape_propagation_error(graph, "r", {"x", "y"},
                                  "All items in axes must be less than the rank of input");
    FAIL();
  } catch (const ShapePropagationError& e) {
    EXPECT_EQ(e.node_name(), "r");
    const Graph& carried = *e.graph();
    EXPECT_TRUE(carried.node("r").empty());
    EXPECT_EQ(carried.in_edges("r"), (std::vector<Graph::Edge>{{"x", "r"}, {"y", "r"}}));
    EXPECT_EQ(shape_error_cause(e), "All items in axes must be less than the rank of input");
  }
  // The reader's own graph holds the same state; without a cause nothing is nested, and a
  // node that exists keeps its record.
  EXPECT_TRUE(graph.has_edge("y", "r"));
  try {
    raise_shape_propagation_error(graph, "x", {});
    FAIL();
  } catch (const ShapePropagationError& e) {
    EXPECT_EQ(shape_error_cause(e), std::nullopt);
    EXPECT_EQ(e.graph()->node("x").at("op").as_text(), "external");
  }
}

TEST(Random, SeededStreamsRepeatAndFollowNumpy) {
  seed_global_random(0);
  const NdArray a = random_sample({3});
  EXPECT_EQ(a.dtype(), dtypes::float64);
  EXPECT_EQ(a.to_doubles(), (std::vector<double>{0.5488135039273248, 0.7151893663724195,
                                                 0.6027633760716439}));
  seed_global_random(0);
  const NdArray ints = random_integers(0, 255, {2, 3}, dtypes::int32);
  EXPECT_EQ(ints.dtype(), dtypes::int32);
  EXPECT_EQ(ints.shape(), (Shape{2, 3}));
  EXPECT_EQ(ints.to_ints(), (std::vector<std::int64_t>{172, 47, 117, 192, 67, 251}));
  seed_global_random(7);
  EXPECT_EQ(random_integers(-5, std::int64_t{1} << 40, {3}).to_ints(),
            (std::vector<std::int64_t>{752595690687, 108744157681, 291964244174}));
  EXPECT_EQ(random_sample({}).ndim(), 0);
  EXPECT_THROW(random_integers(3, 3, {1}), ValueError);
  EXPECT_THROW(random_integers(0, 2, {1}, dtypes::float32), TypeError);
}

}  // namespace
}  // namespace kestrova_qnf

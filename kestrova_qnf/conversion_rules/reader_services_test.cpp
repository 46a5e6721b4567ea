// The services the ZIdud and NNEF readers share: the log, the plug-in step, the shape-check
// failure and the random values of models read without weights.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"

#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/conversion_rules/unsupported_operations.hpp"

namespace kestrova_qnf {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// $TMPDIR pointed at a fresh directory of the test's own while it lives, so that other test
// programs that write their logs meanwhile do not meet this one.
class LogPlace {
 public:
  LogPlace() {
    base_ = (std::filesystem::temp_directory_path() / "kq_logger_test_XXXXXX").string();
    if (!::mkdtemp(base_.data())) ADD_FAILURE() << "mkdtemp";
    const char* previous = std::getenv("TMPDIR");
    if (previous) previous_ = previous;
    had_previous_ = previous != nullptr;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  ~LogPlace() {
    if (had_previous_) {
      ::setenv("TMPDIR", previous_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::permissions(dir(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }
  const std::string& base() const { return base_; }
  std::string dir() const { return base_ + "/kestrova_qnf-" + std::to_string(::geteuid()); }

 private:
  std::string base_;
  std::string previous_;
  bool had_previous_ = false;
};

// The log has one place per user, in a directory only its owner may enter; each conversion
// (each setup_logger() call) writes a file of its own, made with its first record.
TEST(Logger, OnePlacePerUserWithRecordsThatCannotForgeLines) {
  LogPlace place;
  ConsoleCapture console;
  const std::string path = setup_logger();
  EXPECT_EQ(current_log_path(), path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  EXPECT_EQ(dir.string(), place.dir());
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(
                "unsupported_operations-" + std::to_string(::getpid()) + "-", 0),
            0u);
  struct stat dir_stat {};
  ASSERT_EQ(::stat(dir.c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path));  // made with the first record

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
  EXPECT_TRUE(log_complete(path));

  // The next conversion writes a file of its own; this one keeps its records.
  const std::string next = setup_logger();
  EXPECT_NE(next, path);
  EXPECT_FALSE(log_complete(path));  // no longer the current file
  log_info("Unsupported operation: tile");
  EXPECT_EQ(file_text(next), "INFO: Unsupported operation: tile\n");
  EXPECT_EQ(file_text(path), text);
  EXPECT_EQ(console.warnings_text(), "");
}

// Whatever stands under the conversion's file name before its first record (a FIFO that
// would block, links that would redirect the records) is neither opened nor followed: one
// warning on standard error, and the log is not said to hold the records.
TEST(Logger, APlantedEntryIsNeitherOpenedNorFollowed) {
  LogPlace place;
  const std::string victim = place.base() + "/victim";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"symlink",
       [&](const std::string& path) { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
      {"dangling_symlink",
       [&](const std::string& path) {
         ASSERT_EQ(::symlink((victim + "_new").c_str(), path.c_str()), 0);
       }},
      {"hard_link",
       [&](const std::string& path) { ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0); }},
      {"regular_file", [](const std::string& path) { std::ofstream(path) << "old"; }},
      {"directory",
       [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim, std::ios::trunc) << "precious";
    ConsoleCapture console;
    const std::string path = setup_logger();
    c.plant(path);
    log_info("Unsupported operation: tile");  // returns: nothing waits on a reader
    log_info("Node name: t");
    EXPECT_EQ(file_text(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(victim + "_new"));
    EXPECT_EQ(console.warnings_text(), "WARNING: the log of unsupported operations '" + path +
                                           "' cannot be made (something else already exists "
                                           "under its name); their records are not written\n");
    EXPECT_FALSE(log_complete(path));

    // The closing warning does not send the user to a log that lacks the records.
    UnsupportedOperations unsupported;
    unsupported.record({"tile", "t", "node 1", {}, {}}, "passed through");
    console.clear();
    unsupported.warn_passed_through(path);
    EXPECT_EQ(console.warnings_text(),
              "WARNING: 1 operation without importer was passed through unchanged (their records "
              "could not all be written to the log): the converted model does not compute what "
              "the source model computes\n");
  }
}

// A directory that cannot take the file (not writable) is said so once, on standard error.
TEST(Logger, ALogThatCannotBeWrittenIsSaidSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  LogPlace place;
  ConsoleCapture console;
  const std::string path = setup_logger();
  ASSERT_EQ(::chmod(place.dir().c_str(), 0500), 0);
  log_info("Unsupported operation: tile");
  log_info("Node name: t");
  EXPECT_EQ(console.warnings_text(),
            "WARNING: the log of unsupported operations '" + path +
                "' cannot be made (Permission denied); their records are not written\n");
  EXPECT_FALSE(log_complete(path));
}

// Two conversions at once, in two processes: each writes its own file, with only its own
// records, whichever order their records come in.
TEST(Logger, TwoConversionsAtOnceKeepTheirRecordsApart) {
  LogPlace place;
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  char step = 0;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Interleaved with the parent: set up, wait, write, tell.
    const std::string path = setup_logger();
    bool ok = ::read(to_child[0], &step, 1) == 1;
    log_info("child record");
    ok = ok && ::write(to_parent[1], path.c_str(), path.size()) ==
                   static_cast<ssize_t>(path.size());
    ::_exit(ok ? 0 : 1);
  }
  const std::string path = setup_logger();
  log_info("parent record 1");
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ::close(to_parent[1]);
  std::string child_path;
  char buffer[512];
  for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;) child_path.append(buffer, n);
  log_info("parent record 2");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_child[0]);
  ::close(to_child[1]);
  ::close(to_parent[0]);
  EXPECT_NE(child_path, path);
  EXPECT_EQ(file_text(path), "INFO: parent record 1\nINFO: parent record 2\n");
  EXPECT_EQ(file_text(child_path), "INFO: child record\n");
}

// A directory that another user may enter keeps no log.
TEST(Logger, ADirectoryOthersMayEnterKeepsNoLog) {
  LogPlace place;
  ASSERT_EQ(::mkdir(place.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(place.dir().c_str(), 0755), 0);
  ConsoleCapture console;
  const std::string path = setup_logger();
  log_info("Unsupported operation: tile");
  EXPECT_EQ(console.warnings_text(), "WARNING: the log of unsupported operations cannot be kept in '" +
                                         place.dir() +
                                         "' (another user owns it or may enter it); their records "
                                         "are not written\n");
  EXPECT_TRUE(std::filesystem::is_empty(place.dir()));
  EXPECT_FALSE(log_complete(path));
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

/*
 * Plans small relu chains through the exporter and checks the picture that planning writes: where
 * the PNG lands, that its bytes repeat, the layer limit and a failed write. Each test takes a
 * fresh temporary directory, builds a chain in a fake driver and calls `memory_map` with a save
 * path. Two of them go through a helper that returns the captured console text, while the failing
 * write calls the exporter directly so that the graph can be inspected after the throw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"
#include "kestrova_qnf/model_writer/memory/test_font_caches.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("kq_mem_map_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same seed and test name give the same path, so whatever an interrupted run left there is
    // cleared first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A chain of `n` relus after one input, each 1 block, with a constant beside them.
void relu_chain(FakeDriver& d, int n) {
  d.node("in", {{"op", "external"}, {"output_shape", IntList{256}}});
  d.node("k", {{"op", "constant"}, {"output_shape", IntList{256}}});
  std::string prev = "in";
  for (int i = 0; i < n; ++i) {
    const std::string name = fmt::format("r{}", i);
    d.node(name, {{"op", "relu"}, {"x", prev}, {"output_shape", IntList{256}}});
    d.edge(prev, name);
    prev = name;
  }
  // Only the last relu is an output; each earlier one is read just by its successor.
  d.orig_outputs = {prev};
}

std::string plan_picture(int relus, const std::string& save_map, bool opt_map = true) {
  FakeDriver d;
  relu_chain(d, relus);
  KestrovaExporter writer(d, "m");
  ConsoleCapture out;
  writer.memory_map(d.kx_nx_graph, 1024, opt_map, save_map, {"in"}, d.orig_outputs);
  // Warnings come last, so a test that compares the tail of this text exactly also fails on a
  // warning.
  return out.text() + out.warnings_text();
}

std::vector<char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryMapPicture, DirectoryGetsMemMapPngAndTwoRunsAreIdenticalAcrossAFontRelease) {
  TempDir dir;
  const std::string printed = plan_picture(5, dir.path().string());
  EXPECT_EQ(printed.substr(printed.find("Saving Map...")), "Saving Map...\nSaved\n");
  const fs::path png = dir.path() / "mem_map.png";
  const std::vector<char> first = read_file(png);
  // Stops the test here on a missing or short file, since the next line reads eight bytes.
  ASSERT_GT(first.size(), 8u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "\x89PNG\r\n\x1a\n");
  // Without this, the comparison below could pass on the first run's file.
  fs::remove(png);
  // The second after the fonts were released, as a program's end releases them: loaded again.
  memory_plan::release_picture_caches();
  plan_picture(5, dir.path().string());
  EXPECT_EQ(read_file(png), first);

  // Any other text is the file path itself.
  const fs::path file = dir.path() / "plan.png";
  plan_picture(5, file.string(), false);
  EXPECT_TRUE(fs::exists(file));
}

TEST(MemoryMapPicture, AtMost768PlannedLayers) {
  TempDir dir;
  // 767 relus + the input = 768 planned layers: still drawn.
  EXPECT_EQ(plan_picture(767, dir.path().string()).find("Too many"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "mem_map.png"));
  // Removed so that the last check shows the refused plan wrote nothing.
  fs::remove(dir.path() / "mem_map.png");

  // One more is refused: the picture was asked for.
  try {
    // 768 relus and the input make 769; the constant `k` is not counted.
    plan_picture(768, dir.path().string());
    ADD_FAILURE() << "a plan of 769 layers was not refused";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("save_map (--save-map): the memory-map picture draws at most "
                                               "768 planned layers, and this model plans 769"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "mem_map.png"));
}

TEST(MemoryMapPicture, UnwritablePathIsAnErrorAfterTheBlocksAreSet) {
  TempDir dir;
  FakeDriver d;
  relu_chain(d, 2);
  KestrovaExporter writer(d, "m");
  ConsoleCapture out;
  // The directory `missing` is never created, so writing the PNG fails.
  EXPECT_THROW(writer.memory_map(d.kx_nx_graph, 1024, true,
                                 (dir.path() / "missing" / "map.png").string(), {}, d.orig_outputs),
               ValueError);
  // The blocks stay in the graph although the call threw.
  EXPECT_TRUE(d.kx_nx_graph.node("r1").contains("block"));
}

}  // namespace
}  // namespace kestrova_qnf

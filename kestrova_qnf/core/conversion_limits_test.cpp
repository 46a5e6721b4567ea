// What bounds a conversion: the allocation budget, the unique-name helper for generated
// nodes, and the shared model-file loader.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {
namespace {

// The budget starts at 1000 bytes and grows by 2 bytes for each byte of model input noted. The
// arrays here are temporaries that die at once, yet used() keeps their bytes: the budget counts
// what was allocated in total, not what is alive.
TEST(AllocationBudget, ChargesArraysAndRefusesPastTheLimitNamingTheWork) {
  auto budget = std::make_shared<AllocationBudget>(1000, 2);
  const BudgetScope scope(budget);
  NdArray::zeros(dtypes::float32, {100});  // 400 bytes
  EXPECT_EQ(budget->used(), 400u);
  // The site gives the error its context: the message must name the work in hand as well as the
  // shape that was refused.
  const AllocationSite site("importing", "FILL", "big");
  try {
    NdArray::empty(dtypes::float64, {10, 10});  // 800 more: over 1000
    FAIL() << "allocation over the budget was not refused";
  } catch (const ValueError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("shape (10, 10)"), std::string::npos) << text;
    EXPECT_NE(text.find("importing FILL 'big'"), std::string::npos) << text;
  }
  EXPECT_EQ(budget->used(), 400u);  // nothing charged for the refused array
  // The limit rises from 1000 to 1600, so the same 800 bytes that were refused now fit: 400 + 800
  // = 1200.
  budget->note_input(300);          // +600
  NdArray::empty(dtypes::float64, {10, 10});
  EXPECT_EQ(budget->used(), 1200u);
}

// With a limit of 0, a single byte is refused, so a view that succeeds proves that it is not
// charged.
TEST(AllocationBudget, ViewsAreFreeAndNoScopeMeansNoBudget) {
  auto budget = std::make_shared<AllocationBudget>(0, 0);
  auto bytes = std::make_shared<std::vector<float>>(1000, 1.0f);
  {
    const BudgetScope scope(budget);
    const NdArray v = NdArray::view(bytes, bytes->data(), bytes->size() * sizeof(float),
                                    dtypes::float32, {1000});
    EXPECT_EQ(v.size(), 1000);
    EXPECT_THROW(NdArray::zeros(dtypes::int8, {1}), ValueError);
    {
      // An inner scope with a null budget lifts the limit while it lives; the outer budget applies
      // again after it, as the next check shows.
      const BudgetScope none(nullptr);
      EXPECT_NO_THROW(NdArray::zeros(dtypes::int8, {1}));
    }
    EXPECT_THROW(NdArray::zeros(dtypes::int8, {1}), ValueError);
  }
  EXPECT_EQ(current_budget(), nullptr);
  EXPECT_NO_THROW(NdArray::zeros(dtypes::int8, {1}));
}

// The base name is returned unchanged when free. Otherwise suffixes are tried in turn: with
// "bn_add" and "bn_add_1" taken, the result is "bn_add_2".
TEST(UniqueNodeName, FreeBaseOrFirstFreeSuffix) {
  Graph g;
  EXPECT_EQ(model_graph::unique_node_name(g, "bn_add"), "bn_add");
  g.add_node("bn_add");
  g.add_node("bn_add_1");
  EXPECT_EQ(model_graph::unique_node_name(g, "bn_add"), "bn_add_2");
  EXPECT_EQ(model_graph::unique_node_name(g, "other"), "other");
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("kq_model_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ModelFileTest, ReadsRegularFilesAndCountsThemAsModelInput) {
  const auto path = (dir_ / "m.bin").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(path, std::ios::binary) << "abcdef";
  auto budget = std::make_shared<AllocationBudget>(0, 10);
  const BudgetScope scope(budget);
  const FileContents file = read_model_file(path, "test model", 100);
  ASSERT_EQ(file.size, 6u);
  EXPECT_EQ(file.bytes()[5], 'f');
  // Six bytes read, times 10 per input byte, on a base of 0.
  EXPECT_EQ(budget->limit(), 60u);
  // The last argument is the largest size accepted: six bytes exceed 5.
  EXPECT_THROW(read_model_file(path, "test model", 5), ValueError);
  // The bytes are the reader's own: editing them leaves the file as it was.
  file.data[0] = std::byte{'X'};
  EXPECT_EQ(read_model_file(path, "test model", 100).bytes()[0], 'a');
  // Opening with trunc and writing nothing empties the file, which must read as size 0 rather than
  // as an error.
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  EXPECT_EQ(read_model_file(path, "test model", 100).size, 0u);
}

TEST_F(ModelFileTest, ReadsLargeFilesWholeAndByteForByte) {
  // Past the size where buffers take huge pages, and not a whole number of pages.
  const std::size_t size = (std::size_t{5} << 20) + 3;
  std::string bytes(size, '\0');
  // Neighbouring bytes differ, and the three past the last whole page are 0, 0xDD and 0xBB, so a
  // tail left as zeros would fail the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const auto path = (dir_ / "large.bin").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const FileContents file = read_model_file(path, "test model", size);
  ASSERT_EQ(file.size, size);
  EXPECT_EQ(std::memcmp(file.data.get(), bytes.data(), size), 0);
}

TEST_F(ModelFileTest, RefusesWhatIsNoRegularFileBeforeOpeningIt) {
  const auto fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO with no writer would block: it must be refused unopened.
  EXPECT_THROW(read_model_file(fifo, "test model", 100), ValueError);
  // A folder exists but is no regular file, so it gives ValueError like the FIFO; only the missing
  // path gives FileNotFoundError.
  EXPECT_THROW(read_model_file(dir_.string(), "test model", 100), ValueError);
  EXPECT_THROW(read_model_file((dir_ / "absent").string(), "test model", 100),
               FileNotFoundError);
  EXPECT_FALSE(is_regular_file(fifo));
}

TEST(ValidUtf8, AcceptsUtf8AndRefusesMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain/name:0", true},      {"\xc3\xa9t\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},             {"\xc0\xaf", false},           {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false},               {"a\x80", false},
  };
  // The cases carry no label, so a failure prints the text itself, raw bytes included.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kestrova_qnf

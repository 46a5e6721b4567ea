// Every model.onnx of the ONNX test corpus (the Debian package libonnx-testdata) through
// qnf-convert, in this process, one after the other, and every converted model on its
// numbers.
//
// - A model is covered when every op type of its graph has an importer in the ONNX reader
//   (decided from the file). A covered model converts: exit status 0 and a file that passes
//   the QNF verifier. Covered models that do not convert yet are listed in
//   onnx_corpus_expected_failures.inc, each with a reason; a listed model that converts
//   fails the test until it leaves the list, and so does an entry that no failing model
//   matches.
// - A converted model computes the corpus's stored outputs from its stored inputs
//   (test_data_set_*), through the reference evaluator: within 1e-4 + 1e-3 * |reference|,
//   or one quantisation step where the file quantises the output. Inputs and outputs that
//   the reader laid out as NHWC are compared in that layout. Models that convert into
//   files that compute something else are listed in onnx_corpus_wrong_numbers.inc, each
//   with the fault; a listed model that matches fails the test until it leaves the list.
// - Every other model ends with exit status 1, an error of the converter's own kinds on
//   standard error, and no output file.
// - Each model's name is printed before it runs, so a crash names its model.
//
// KQ_ONNX_CORPUS=<dir> reads another corpus folder. KQ_ONNX_CORPUS_PRINT_FAILING=1 prints,
// at the end, every covered model that fails or computes other numbers, in the lists'
// format (the error or the first difference as a draft reason), to regenerate the lists
// after the reader changes.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultCorpus = "/usr/share/libonnx-testdata/data";

// A model is named by its folder under the corpus ("node/test_relu"). A pattern may end in
// '*' (fnmatch rules) to share one reason among several models.
struct ExpectedFailure {
  const char* pattern;
  const char* reason;
};

// Covered models that do not convert yet.
const std::vector<ExpectedFailure>& expected_failures() {
  static const std::vector<ExpectedFailure> list = {
#include "onnx_corpus_expected_failures.inc"
  };
  return list;
}

// Converted models whose files compute other numbers than the stored outputs.
const std::vector<ExpectedFailure>& wrong_numbers() {
  static const std::vector<ExpectedFailure> list = {
#include "onnx_corpus_wrong_numbers.inc"
  };
  return list;
}

const ExpectedFailure* find_entry(const std::vector<ExpectedFailure>& list, const std::string& name,
                                  std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (fnmatch(list[i].pattern, name.c_str(), 0) == 0) {
      if (index != nullptr) *index = i;
      return &list[i];
    }
  }
  return nullptr;
}

// The differences between the file's numbers and every stored test case, "" when they match.
std::string numeric_differences(const fs::path& model, const testsupport::ConvertedModel& converted) {
  std::string report;
  for (const auto& folder : testsupport::reference_case_folders(model.parent_path())) {
    try {
      const std::string d =
          testsupport::compare_with_reference(converted, testsupport::read_reference_case(folder));
      if (!d.empty()) report += folder.filename().string() + ": " + d;
    } catch (const std::exception& e) {
      report += folder.filename().string() + ": the reference case cannot be read: " + e.what() + "\n";
    }
  }
  return report;
}

const std::vector<std::string_view>& error_kinds() {
  static const std::vector<std::string_view> kinds = {
      "ValueError", "KeyError", "IndexError", "TypeError", "AttributeError", "FileNotFoundError",
      "ModuleNotFoundError", "AssertionFailure", "ShapePropagationError", "GraphError"};
  return kinds;
}

bool starts_with_error_kind(const std::string& err) {
  for (const auto kind : error_kinds()) {
    if (err.rfind(std::string(kind) + ": ", 0) == 0) return true;
  }
  return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether every op type of the model's graph has an importer; false for a file that does not
// parse.
bool covered(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  onnx::ModelProto proto;
  if (!proto.ParseFromString(bytes)) return false;
  const auto& table = onnx_reader::importer_table();
  for (const auto& node : proto.graph().node()) {
    if (table.find(node.op_type()) == table.end()) return false;
  }
  return true;
}

bool verified(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  return !bytes.empty() && kestrova::qnfx::VerifyModelBuffer(verifier);
}

struct Outcome {
  int status;
  std::string err;
  bool file_written;
  bool file_verified;
};

Outcome convert(const fs::path& model, const fs::path& output) {
  fs::remove(output);
  const std::string model_text = model.string(), output_text = output.string();
  const char* argv[] = {"qnf-convert", model_text.c_str(), "-o", output_text.c_str()};
  std::ostringstream out, err;
  ConsoleCapture quiet;
  LogCapture quiet_log;
  const int status = cli::run(4, argv, out, err);
  const bool written = fs::exists(output);
  return {status, err.str(), written, written && verified(output)};
}

TEST(ONNXCorpus, CoveredModelsConvertAndTheOthersFailCleanly) {
  const char* given = std::getenv("KQ_ONNX_CORPUS");
  const fs::path corpus = given != nullptr && *given != '\0' ? given : kDefaultCorpus;
  ASSERT_TRUE(fs::is_directory(corpus))
      << "The ONNX test corpus " << corpus
      << " is missing: install libonnx-testdata (scripts/install-deps.sh)";
  std::vector<fs::path> models;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && entry.path().filename() == "model.onnx") {
      models.push_back(entry.path());
    }
  }
  std::sort(models.begin(), models.end());
  ASSERT_FALSE(models.empty()) << "The ONNX test corpus " << corpus << " holds no model.onnx";

  const char* print_env = std::getenv("KQ_ONNX_CORPUS_PRINT_FAILING");
  const bool print_failing = print_env != nullptr && *print_env != '\0' && *print_env != '0';
  const auto& listed_entries = expected_failures();
  std::vector<bool> entry_used(listed_entries.size(), false);
  std::vector<std::pair<std::string, std::string>> failing;  // covered models that fail
  testsupport::TempDir dir;
  const fs::path output = dir / "model.qnf";
  int covered_models = 0, converted = 0;

  const auto& wrong_entries = wrong_numbers();
  std::vector<bool> wrong_used(wrong_entries.size(), false);
  std::vector<std::pair<std::string, std::string>> computing_wrong;  // converted, other numbers
  int matching = 0;

  for (const auto& model : models) {
    const std::string name = fs::relative(model.parent_path(), corpus).generic_string();
    std::cout << name << std::endl;
    const bool is_covered = covered(model);
    const Outcome r = convert(model, output);
    SCOPED_TRACE(name);
    if (!is_covered) {
      EXPECT_EQ(r.status, cli::kExitConversionError) << "an uncovered model: " << r.err;
      EXPECT_TRUE(starts_with_error_kind(r.err)) << r.err;
      EXPECT_FALSE(r.file_written);
      continue;
    }
    ++covered_models;
    std::size_t index = 0;
    const ExpectedFailure* listed = find_entry(listed_entries, name, &index);
    if (listed != nullptr && r.status != cli::kExitOk) entry_used[index] = true;
    if (r.status == cli::kExitOk) {
      ++converted;
      EXPECT_TRUE(r.file_verified) << "the written file does not pass the QNF verifier";
      if (listed != nullptr) {
        ADD_FAILURE() << "converts now: take it off the expected failures (" << listed->pattern
                      << ": " << listed->reason << ")";
      }
      const std::string differences = numeric_differences(model, testsupport::convert_model(model.string()));
      std::size_t wrong_index = 0;
      const ExpectedFailure* wrong = find_entry(wrong_entries, name, &wrong_index);
      if (differences.empty()) {
        ++matching;
        if (wrong != nullptr && !print_failing) {
          ADD_FAILURE() << "computes the stored outputs now: take it off the wrong numbers ("
                        << wrong->pattern << ": " << wrong->reason << ")";
        }
        continue;
      }
      computing_wrong.emplace_back(name, first_line(differences));
      if (wrong != nullptr) {
        wrong_used[wrong_index] = true;
      } else if (!print_failing) {
        ADD_FAILURE() << "a converted model that computes other numbers:\n" << differences;
      }
      continue;
    }
    EXPECT_EQ(r.status, cli::kExitConversionError) << r.err;
    EXPECT_TRUE(starts_with_error_kind(r.err)) << r.err;
    EXPECT_FALSE(r.file_written);
    failing.emplace_back(name, first_line(r.err));
    if (listed == nullptr && !print_failing) {
      ADD_FAILURE() << "a covered model that does not convert: " << first_line(r.err);
    }
  }
  for (std::size_t i = 0; i < listed_entries.size(); ++i) {
    if (!entry_used[i] && !print_failing) {
      ADD_FAILURE() << "the expected failure '" << listed_entries[i].pattern
                    << "' matches no covered model that fails: take it off the list";
    }
  }
  for (std::size_t i = 0; i < wrong_entries.size(); ++i) {
    if (!wrong_used[i] && !print_failing) {
      ADD_FAILURE() << "the wrong-numbers entry '" << wrong_entries[i].pattern
                    << "' matches no converted model that computes other numbers: take it off the list";
    }
  }
  std::cout << models.size() << " models, " << covered_models << " covered, " << converted
            << " converted, " << matching << " compute the stored outputs\n";
  if (print_failing) {
    auto print = [](const char* title, const std::vector<std::pair<std::string, std::string>>& list) {
      std::cout << "// " << title << " (" << list.size() << "):\n";
      for (const auto& [name, reason] : list) {
        std::string escaped;
        for (const char c : reason) {
          if (c == '"' || c == '\\') escaped += '\\';
          escaped += c;
        }
        std::cout << "{\"" << name << "\", \"" << escaped << "\"},\n";
      }
    };
    print("Covered models that fail now", failing);
    print("Converted models that compute other numbers", computing_wrong);
  }
}

}  // namespace
}  // namespace kestrova_qnf

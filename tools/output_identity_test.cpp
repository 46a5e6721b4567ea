// The written file of every example model, byte for byte: a change made for speed or memory
// must not change what the converter writes. A change meant to change the output records
// the new values (build/release/tools/print-output-fingerprints prints this table).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "output_fingerprints.hpp"

namespace kestrova_qnf {
namespace {

const std::map<std::string, std::string> kRecorded = {
    {"mobilenet_float", "1891000:fd9ebdcda0dc34a5"},
    {"mobilenet_float_file", "1891000:fd9ebdcda0dc34a5"},
    {"mobilenet_int8", "561488:e975de37d7a6522e"},
    {"mobilenet_int8_file", "561488:e975de37d7a6522e"},
    {"all_operators", "19884:5e4b2c2e1145f9d0"},
    {"all_operators_file", "19884:5e4b2c2e1145f9d0"},
    {"conv_stack_file", "301388:197cccdd08a502a7"},
    {"vgg_like_file", "970028:197a731712bcc880"},
    {"thin_blocks_file", "178600:060057b09830c4e6"},
    {"zidud_classifier", "5004:73276c2ed74372b0"},
    {"zidud_classifier_no_weights", "5012:ea52e803ed55ad3e"},
    {"zidud_layer_zoo", "4228:f9b7ef2a94e54e14"},
    {"zidud_gru", "1700:e6fc6d47bca17375"},
    {"zidud_detection", "4012:2e308062591b49cb"},
    {"nnef_folder", "648:3d055e36341847b6"},
    {"qnf_round_trip", "1890864:2dd0f43bb01d43d2"},
};

TEST(OutputIdentity, EveryExampleModelIsWrittenAsRecorded) {
  const auto fingerprints = testsupport::output_fingerprints();
  EXPECT_EQ(fingerprints.size(), kRecorded.size());
  for (const auto& [name, fingerprint] : fingerprints) {
    const auto it = kRecorded.find(name);
    ASSERT_NE(it, kRecorded.end()) << "no recorded output for " << name;
    EXPECT_EQ(fingerprint, it->second) << name;
  }
}

}  // namespace
}  // namespace kestrova_qnf

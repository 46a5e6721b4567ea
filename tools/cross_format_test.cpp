// The cross-format numeric check: every network of testsupport/cross_format_networks.hpp is
// converted from its ONNX fixture, from its NNEF folder and from its ZIdud IR model, and each
// written file must compute the outputs that ONNX Runtime computed for the ONNX form
// (testdata/onnx_fixtures/xf_<network>/test_data_set_0). The ONNX form is checked too, so
// that a mismatch of the NNEF or ZIdud form is the reader's and not the fixture's. The
// NNEF and ZIdud forms are written from the descriptions at run time; that the checked-in
// ONNX forms are those of the descriptions today is the onnx_fixtures test's to check.
//
// Forms that a reader converts to the wrong numbers today are listed in kKnownFailures with
// the fault seen. Such a case must still fail, with the report the row names; once it
// passes, its row must go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/cross_format_networks.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;
using testsupport::ConvertedModel;
using testsupport::Layout;
using testsupport::ReferenceCase;
using testsupport::xf::Network;

enum class Form { onnx, nnef, zidud };

const char* form_name(Form form) {
  switch (form) {
    case Form::onnx: return "onnx";
    case Form::nnef: return "nnef";
    case Form::zidud: return "zidud";
  }
  return "?";
}

struct KnownFailure {
  const char* network;
  Form form;
  const char* fault;  // what the reader gets wrong, as observed
  const char* shows;  // a text the failure report holds
};

// The faults these networks show today, one row per network and form (none at present).
const std::vector<KnownFailure> kKnownFailures = {};

const KnownFailure* known_failure(const Network& network, Form form) {
  for (const auto& row : kKnownFailures) {
    if (row.network == network.name && row.form == form) return &row;
  }
  return nullptr;
}

fs::path fixture_dir(const Network& network) {
  const char* root = std::getenv("KQ_TESTDATA");
  if (root == nullptr) throw std::runtime_error("KQ_TESTDATA is not set (run through ctest)");
  return fs::path(root) / "onnx_fixtures" / testsupport::xf::fixture_name(network);
}

// The reference with every four-dimensional array in NHWC order: what the ZIdud form,
// NHWC from end to end, takes and gives.
ReferenceCase nhwc_reference(ReferenceCase reference) {
  for (auto* arrays : {&reference.inputs, &reference.outputs}) {
    for (auto& [name, array] : *arrays) array = testsupport::xf::nhwc_of_nchw(array);
  }
  return reference;
}

// Every input and output of the reference taken as the file's `four_d` layout when it has
// four dimensions, as it is otherwise.
void set_layouts(ConvertedModel& converted, const ReferenceCase& reference, Layout four_d) {
  converted.input_layouts.clear();
  converted.output_layouts.clear();
  for (const auto& [name, array] : reference.inputs) {
    converted.input_layouts[name] = array.ndim() == 4 ? four_d : Layout::as_is;
  }
  for (const auto& [name, array] : reference.outputs) {
    converted.output_layouts[name] = array.ndim() == 4 ? four_d : Layout::as_is;
  }
}

// "" when the form of `network` converts and computes the reference outputs; else what
// went wrong.
std::string check_form(const Network& network, Form form) {
  const fs::path fixture = fixture_dir(network);
  const ReferenceCase reference = testsupport::read_reference_case(fixture / "test_data_set_0");
  if (reference.inputs.empty() || reference.outputs.empty()) {
    return "no reference inputs or outputs in " + (fixture / "test_data_set_0").string() +
           " (scripts/make-onnx-fixtures.sh writes them)";
  }
  testsupport::TempDir dir;
  const std::string model = dir / "model";
  ConvertedModel converted;
  switch (form) {
    case Form::onnx:
      // The layouts are the converter's: the ONNX reader marks the inputs and outputs it
      // delivers in NHWC.
      converted = testsupport::convert_model((fixture / "model.onnx").string());
      if (!converted.converted) return "not converted: " + converted.error;
      return testsupport::compare_with_reference(converted, reference);
    case Form::nnef:
      // An NCHW model: its four-dimensional inputs become NHWC, and the reader says which
      // outputs it delivers in NHWC.
      testsupport::xf::write_nnef_model(network, model);
      converted = testsupport::convert_model(model, {"--nnef-format", "nchw"});
      if (!converted.converted) return "not converted: " + converted.error;
      return testsupport::compare_with_reference(converted, reference);
    case Form::zidud:
      testsupport::xf::write_zidud_model(network, model);
      converted = testsupport::convert_model(model);
      if (!converted.converted) return "not converted: " + converted.error;
      set_layouts(converted, reference, Layout::as_is);
      return testsupport::compare_with_reference(converted, nhwc_reference(reference));
  }
  return "no such form";
}

struct Case {
  const Network* network;
  Form form;
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Network& network : testsupport::xf::networks()) {
    out.push_back({&network, Form::onnx});
    if (network.has_nnef) out.push_back({&network, Form::nnef});
    if (network.has_zidud) out.push_back({&network, Form::zidud});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.network->name << " " << form_name(c.form); }

class CrossFormat : public ::testing::TestWithParam<Case> {};

TEST_P(CrossFormat, ComputesTheReferenceOutputs) {
  const Network& network = *GetParam().network;
  const Form form = GetParam().form;
  SCOPED_TRACE(network.pattern);
  const std::string failure = check_form(network, form);
  if (const KnownFailure* known = known_failure(network, form)) {
    if (failure.empty()) {
      ADD_FAILURE() << "the known failure (" << known->fault << ") is gone: take its row out of kKnownFailures";
    } else {
      EXPECT_THAT(failure, ::testing::HasSubstr(known->shows))
          << "the known failure (" << known->fault << ") fails another way now";
    }
  } else {
    EXPECT_EQ(failure, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, CrossFormat, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.network->name + "_" + form_name(info.param.form);
                         });

// Every row names a form that a network has, once.
TEST(CrossFormatKnownFailures, NameFormsOfTheNetworks) {
  std::set<std::pair<std::string, Form>> seen;
  for (const auto& row : kKnownFailures) {
    SCOPED_TRACE(std::string(row.network) + " " + form_name(row.form));
    EXPECT_TRUE(seen.emplace(row.network, row.form).second) << "listed twice";
    bool found = false;
    for (const Case& c : all_cases()) found = found || (c.network->name == row.network && c.form == row.form);
    EXPECT_TRUE(found) << "no such network and form";
    EXPECT_STRNE(row.fault, "");
    EXPECT_STRNE(row.shows, "");
  }
}

}  // namespace
}  // namespace kestrova_qnf

/*
 * Checks lookups in the writer's real table, then joins small hand-made tables to pin down which
 * entries are refused.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"

namespace kestrova_qnf {
namespace {

TEST(EncoderTable, LooksUpTheWritersOwnEncoders) {
  EXPECT_EQ(find_encoder("copy"), &KestrovaExporter::export_copy);
  // Reader-only ops and the writer's non-encoder methods are no entries.
  for (const char* op : {"floor", "cast", "tensor", "svm", "external_constant", ""}) {
    EXPECT_EQ(find_encoder(op), nullptr) << op;
  }
}

TEST(EncoderTable, RefusesDuplicateAndUnknownOps) {
  const EncoderEntries copy = {{"copy", &KestrovaExporter::export_copy}};
  // Two ops may share one method: duplicates are judged by op name alone.
  EXPECT_EQ(assemble_encoder_table({copy, {{"relu", &KestrovaExporter::export_copy}}}).size(), 2u);
  EXPECT_THROW(assemble_encoder_table({copy, copy}), AssertionFailure);
  EXPECT_THROW(assemble_encoder_table({{{"floor", &KestrovaExporter::export_copy}}}), AssertionFailure);
  // A known op with a null method is refused too, since nullptr is find_encoder's answer for no
  // entry.
  EXPECT_THROW(assemble_encoder_table({{{"relu", nullptr}}}), AssertionFailure);
}

}  // namespace
}  // namespace kestrova_qnf

/*
 * Exercises the byte-vector table's accessors on small buffers made by shared helpers. Several
 * tests bind through root_of and compare the element, array and length accessors on one buffer.
 * The others cover buffer lifetime, roots that do not start at byte 0, and objects that are
 * unbound or bound a second time.
 */
#include "kestrova_qnf/tflite_schema_tables/CustomQuantBlob.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_schema_tables/test_buffers.hpp"

namespace kestrova_qnf::tflite {
namespace {

using testing::ByteList;
using testing::behind;
using testing::custom_quant_blob;
using testing::share;

CustomQuantBlob root_of(const ByteList& bytes) {
  return CustomQuantBlob::GetRootAsCustomQuantBlob(share(bytes), 0);
}

TEST(CustomQuantBlob, RoundTripReadsTheBytesInWrittenOrder) {
  // 200 is above 127, so reading the bytes as signed would show up here.
  const CustomQuantBlob blob = root_of(custom_quant_blob(ByteList{7, 200, 42}));
  EXPECT_EQ(blob.CustomLength(), 3u);
  EXPECT_EQ(blob.Custom(0), 7);
  EXPECT_EQ(blob.Custom(1), 200);
  EXPECT_EQ(blob.Custom(2), 42);

  const Value array = blob.CustomAsArray();
  ASSERT_TRUE(array.is_array());
  EXPECT_EQ(array.as_array().dtype(), dtypes::uint8);
  EXPECT_EQ(array.as_array().shape(), (Shape{3}));
  const auto values = array.as_array().values<std::uint8_t>();
  EXPECT_EQ(ByteList(values.begin(), values.end()), (ByteList{7, 200, 42}));
}

TEST(CustomQuantBlob, ArrayViewsTheCallersBufferAndKeepsItAlive) {
  Buffer buf = share(custom_quant_blob(ByteList{1, 2, 3, 4}));
  // Both ends are noted before the reset and serve only for comparing addresses: the array's four
  // bytes must lie between them, so a copy would fail.
  const std::uint8_t* first = buf->data();
  const std::uint8_t* last = buf->data() + buf->size();
  const CustomQuantBlob blob = CustomQuantBlob::GetRootAsCustomQuantBlob(buf, 0);
  buf.reset();  // the bound object and the array hold the buffer now
  const NdArray array = blob.CustomAsArray().as_array();
  const auto* data = static_cast<const std::uint8_t*>(array.raw_data());
  EXPECT_TRUE(data >= first && data + 4 <= last);
  EXPECT_EQ(array.get_int(3), 4);
}

TEST(CustomQuantBlob, AbsentAndEmptyVectorsDiffer) {
  const CustomQuantBlob absent = root_of(custom_quant_blob(std::nullopt));
  EXPECT_EQ(absent.CustomLength(), 0u);
  // With no vector there is no length to check against, so even -1 reads as 0 instead of throwing.
  for (std::int64_t j : {0, 1, 1000, -1}) EXPECT_EQ(absent.Custom(j), 0) << j;
  const Value none = absent.CustomAsArray();
  ASSERT_TRUE(none.is_int());
  EXPECT_EQ(none.as_int(), 0);

  const CustomQuantBlob empty = root_of(custom_quant_blob(ByteList{}));
  EXPECT_EQ(empty.CustomLength(), 0u);
  const Value array = empty.CustomAsArray();
  ASSERT_TRUE(array.is_array());
  EXPECT_EQ(array.as_array().shape(), (Shape{0}));
  EXPECT_THROW((void)empty.Custom(0), IndexError);
}

TEST(CustomQuantBlob, IndexOutsideTheVectorIsAnIndexError) {
  const CustomQuantBlob blob = root_of(custom_quant_blob(ByteList{5, 6}));
  // For length 2, index 2 is the first one past the end. The low 32 bits of 1 << 33 are 0, so
  // narrowing before the check would wrongly return element 0.
  for (std::int64_t j : {std::int64_t{2}, std::int64_t{3}, std::int64_t{-1}, std::int64_t{-2}, std::int64_t{1} << 33}) {
    EXPECT_THROW((void)blob.Custom(j), IndexError) << j;
  }
}

TEST(CustomQuantBlob, RootOffsetCountsFromItsOwnPosition) {
  const ByteList table = custom_quant_blob(ByteList{9, 8, 7});
  for (std::size_t offset : {1u, 4u, 7u}) {
    const Buffer buf = share(behind(offset, table));
    const CustomQuantBlob blob = CustomQuantBlob::GetRootAsCustomQuantBlob(buf, offset);
    const std::uint32_t n = flatbuffers::ReadScalar<std::uint32_t>(table.data());
    // The stored root value n is relative to where it is stored: at offset 4 the table is at 4 +
    // n, not n.
    EXPECT_EQ(blob._tab->Pos, offset + n);
    EXPECT_EQ(blob.CustomLength(), 3u);
    EXPECT_EQ(blob.Custom(2), 7);
  }
}

TEST(CustomQuantBlob, UnboundObjectFailsAndInitRebinds) {
  CustomQuantBlob blob;
  EXPECT_THROW((void)blob.Custom(0), AttributeError);
  EXPECT_THROW((void)blob.CustomAsArray(), AttributeError);
  EXPECT_THROW((void)blob.CustomLength(), AttributeError);

  const ByteList two = custom_quant_blob(ByteList{1, 2});
  const ByteList none = custom_quant_blob(std::nullopt);
  // Init takes the table's own position, not that of the root offset, so the root value is read
  // first; at byte 0 it equals the position.
  blob.Init(share(two), flatbuffers::ReadScalar<std::uint32_t>(two.data()));
  EXPECT_EQ(blob.CustomLength(), 2u);
  // The length must drop from 2 to 0, which shows that nothing of the earlier table is kept.
  blob.Init(share(none), flatbuffers::ReadScalar<std::uint32_t>(none.data()));
  EXPECT_EQ(blob.CustomLength(), 0u);
}

}  // namespace
}  // namespace kestrova_qnf::tflite

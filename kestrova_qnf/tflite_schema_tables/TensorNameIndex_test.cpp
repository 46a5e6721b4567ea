/*
 * Builds small tables with the shared test helpers, turns the bytes into a Buffer and reads them
 * back through TensorNameIndex, so the add functions and the accessors are checked against each
 * other. The helpers return a plain byte copy, which lets a test put filler in front or cut the
 * end off before sharing it. Identifier checks run on the raw buffer without binding a table. One
 * small test pins the Padding constants.
 */
#include "kestrova_qnf/tflite_schema_tables/TensorNameIndex.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_schema_tables/Padding.hpp"
#include "kestrova_qnf/tflite_schema_tables/test_buffers.hpp"

namespace kestrova_qnf::tflite {
namespace {

using testing::ByteList;
using testing::Finish;
using testing::behind;
using testing::share;
using testing::tensor_name_index;

TensorNameIndex root_of(const ByteList& bytes) {
  return TensorNameIndex::GetRootAsTensorNameIndex(share(bytes), 0);
}

TEST(TensorNameIndex, RoundTripInEitherAddOrder) {
  struct Case {
    std::string name;
    std::uint32_t index;
    // Both add orders must read alike, because a field is found through its vtable entry and not
    // by its position in the table.
    bool index_first;
  };
  const Case cases[] = {
      {"conv1/weights", 17, false},
      {"conv1/weights", 17, true},
      {"", 0xFFFFFFFFu, false},
      {std::string("a\0b", 3), 1, true},  // a name is bytes, not a C string
  };
  for (const Case& c : cases) {
    const TensorNameIndex table = root_of(tensor_name_index(c.name, c.index, {}, c.index_first));
    EXPECT_EQ(table.Name(), c.name);
    EXPECT_EQ(table.TensorIndex(), c.index);
  }
}

TEST(TensorNameIndex, AbsentFieldsReadAsNoneAndZero) {
  EXPECT_EQ(root_of(tensor_name_index(std::nullopt, 5)).Name(), std::nullopt);
  EXPECT_EQ(root_of(tensor_name_index(std::nullopt, 5)).TensorIndex(), 5u);
  EXPECT_EQ(root_of(tensor_name_index("x", std::nullopt)).TensorIndex(), 0u);
  // Index 0 equals the default, so it is not written and reads like an absent one.
  const ByteList zero = tensor_name_index("x", 0);
  // Comparing the whole buffers covers the vtable as well as the value, so a stored 0 could not
  // slip through.
  EXPECT_EQ(zero, tensor_name_index("x", std::nullopt));
  EXPECT_EQ(root_of(zero).TensorIndex(), 0u);
}

TEST(TensorNameIndex, RootOffsetCountsFromItsOwnPosition) {
  const ByteList table = tensor_name_index("input", 3, {"TFL3"});
  // Offset 2 also takes the table off its 4-byte alignment, which works because scalars are read
  // through memcpy. With root value n the table sits at 2 + n, not at n.
  for (std::size_t offset : {2u, 8u}) {
    const TensorNameIndex read =
        TensorNameIndex::GetRootAsTensorNameIndex(share(behind(offset, table)), offset);
    EXPECT_EQ(read.Name(), "input");
    EXPECT_EQ(read.TensorIndex(), 3u);
  }
}

TEST(TensorNameIndex, FileIdentifierTest) {
  const ByteList plain = tensor_name_index("t", 1, {"TFL3"});
  const ByteList other = tensor_name_index("t", 1, {"TFL2"});
  const ByteList none = tensor_name_index("t", 1);
  const ByteList prefixed = tensor_name_index("t", 1, {"TFL3", true});
  struct Case {
    const char* what;
    ByteList bytes;
    std::size_t offset;
    bool size_prefixed;
    bool expected;
  };
  // The identifier sits at bytes 4 to 7 after the offset, or 8 to 11 behind a size prefix. A plain
  // check therefore needs 8 bytes, so the 7-byte case fails, and a size-prefixed check needs 12,
  // so the 8-byte case fails.
  const Case cases[] = {
      {"TFL3", plain, 0, false, true},
      {"other identifier", other, 0, false, false},
      {"no identifier", none, 0, false, false},
      {"size-prefixed, read as such", prefixed, 0, true, true},
      {"size-prefixed, read plain", prefixed, 0, false, false},
      {"plain, read as size-prefixed", plain, 0, true, false},
      {"behind filler, at its offset", behind(3, plain), 3, false, true},
      {"behind filler, at 0", behind(3, plain), 0, false, false},
      {"prefixed behind filler", behind(5, prefixed), 5, true, true},
      {"too short for an identifier", ByteList{0, 0, 0, 0, 'T', 'F', 'L'}, 0, false, false},
      {"too short once size-prefixed", ByteList(plain.begin(), plain.begin() + 8), 0, true, false},
      {"offset beyond the end", plain, plain.size() + 1, false, false},
      {"empty", ByteList{}, 0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TensorNameIndex::TensorNameIndexBufferHasIdentifier(share(c.bytes), c.offset,
                                                                  c.size_prefixed),
              c.expected)
        << c.what;
  }
  EXPECT_TRUE(TensorNameIndex::TensorNameIndexBufferHasIdentifier(share(plain), 0));
  EXPECT_FALSE(TensorNameIndex::TensorNameIndexBufferHasIdentifier(nullptr, 0));
}

TEST(TensorNameIndex, UnboundObjectFails) {
  const TensorNameIndex table;
  EXPECT_THROW((void)table.Name(), AttributeError);
  EXPECT_THROW((void)table.TensorIndex(), AttributeError);
}

TEST(Padding, ValuesAreTheStoredNumbers) {
  // Comparing with bare integers needs constants that convert to int; a scoped enum would not
  // compile here.
  EXPECT_EQ(Padding::SAME, 0);
  EXPECT_EQ(Padding::VALID, 1);
}

}  // namespace
}  // namespace kestrova_qnf::tflite

/*
 * Checks Record and Value through their public interface: key order and merging for records;
 * strict access, conversion, copying, equality and text form for values. The record tests compare
 * key lists as well as values, because order is part of what a Record promises. The value tests
 * pair accepted input with refused or unequal input, so a conversion that becomes looser fails
 * here too. Each test builds its own data and depends on no other.
 */
#include "kestrova_qnf/core/value.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

TEST(Record, KeepsInsertionOrderAndPlaceOnReplace) {
  Record r{{"op", "conv"}, {"stride", IntList{1, 2, 2, 1}}};
  r.set("bias", 0.0);
  r.set("op", "dense");  // keeps its place
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"op", "stride", "bias"}));
  EXPECT_EQ(r.at("op").as_text(), "dense");
  EXPECT_TRUE(r.erase("stride"));
  EXPECT_FALSE(r.erase("stride"));
  // Erasing gives up the key's place, so setting it again appends it after 'bias'.
  r.set("stride", IntList{1});
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"op", "bias", "stride"}));
  EXPECT_EQ(r.repr(), "{'op': 'dense', 'bias': 0.0, 'stride': [1]}");
}

// Both forms of update merge the same way: existing keys keep their place and take the new
// value, new keys go to the end in the other record's order; an update from itself is a
// no-op.
TEST(Record, UpdateFromCopyOrMovedRecord) {
  const Record base{{"op", "conv"}, {"stride", IntList{1, 1, 1, 1}}};
  const Record other{{"bias", "b"}, {"op", "dense"}, {"output_shape", IntList{1, 8}}};
  Record copied = base;
  copied.update(other);
  Record moved = base;
  // `other` is const, and moving from it would select the const overload; this mutable copy
  // reaches the Record&& one.
  Record source = other;
  moved.update(std::move(source));
  for (const Record* r : {&copied, &moved}) {
    EXPECT_EQ(r->keys(), (std::vector<std::string>{"op", "stride", "bias", "output_shape"}));
    EXPECT_EQ(r->at("op"), Value("dense"));
    EXPECT_EQ(r->at("output_shape"), Value(IntList{1, 8}));
  }
  copied.update(copied);
  // Equality compares the entry vectors, so a difference in order alone would also fail.
  EXPECT_EQ(copied, moved);
}

TEST(Record, MissingKeyIsKeyErrorNamingTheKey) {
  const Record r{{"op", "relu"}};
  // Caught by hand because EXPECT_THROW would check the type but not the key and message.
  try {
    (void)r.at("input");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "input");
    EXPECT_STREQ(e.what(), "'input'");
  }
  EXPECT_EQ(r.get("input"), nullptr);
  EXPECT_EQ(r.get_or("input", 3).as_int(), 3);
}

TEST(Value, NodeNameIsATypeTest) {
  const Value name("conv1_bias");
  const Value zero(0.0);
  EXPECT_TRUE(name.is_text());
  EXPECT_FALSE(zero.is_text());
  EXPECT_TRUE(zero.is_number());
  // A boolean is its own kind here, although to_double and to_int accept one.
  EXPECT_FALSE(Value(true).is_number());
  EXPECT_THROW(zero.as_text(), TypeError);
}

TEST(Value, Conversions) {
  EXPECT_EQ(Value(3).to_double(), 3.0);
  EXPECT_EQ(Value(2.0).to_int(), 2);
  // A fractional part is refused, not rounded or cut off.
  EXPECT_THROW(Value(2.5).to_int(), TypeError);
  EXPECT_EQ(Value(NdArray::scalar(dtypes::int32, 4)).to_int(), 4);
  EXPECT_EQ(Value(DoubleList{1.0, 2.0}).to_int_list(), (IntList{1, 2}));
  EXPECT_EQ(Value(ValueList{Value(1), Value(2)}).to_int_list(), (IntList{1, 2}));
  EXPECT_EQ(Value(IntList{1, 2}).to_double_list(), (DoubleList{1.0, 2.0}));
  EXPECT_EQ(Value(ValueList{Value("a"), Value("b")}).to_text_list(), (TextList{"a", "b"}));
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_TRUE(Value("arm").truthy());
  EXPECT_FALSE(Value(IntList{}).truthy());
}

TEST(Value, ListsAreCopiedArraysShared) {
  Value a(IntList{1, 2});
  Value b = a;
  b.as_int_list().push_back(3);
  EXPECT_EQ(a.as_int_list().size(), 2u);

  NdArray arr = NdArray::zeros(dtypes::float32, {2});
  Value va(arr);
  Value vb = va;
  // Written after both values were made: vb sees the 5 because NdArray copies share their
  // elements.
  arr.set_double(0, 5);
  EXPECT_EQ(vb.as_array().get_double(0), 5);
}

TEST(Value, EqualityAndRepr) {
  EXPECT_EQ(Value(IntList{1, 2}), Value(IntList{1, 2}));
  // The kind counts: integer 1 and double 1.0 differ despite equal magnitude.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(NdArray::scalar(dtypes::float32, 1)), Value(NdArray::scalar(dtypes::float32, 1)));
  EXPECT_EQ(Value(ValueList{Value(IntList{0, 0}), Value(IntList{1, 1})}).repr(), "[[0, 0], [1, 1]]");
  EXPECT_EQ(Value(dtypes::int8).repr(), "int8");
  EXPECT_EQ(Value(TextList{"a"}).repr(), "['a']");
}

}  // namespace
}  // namespace kestrova_qnf

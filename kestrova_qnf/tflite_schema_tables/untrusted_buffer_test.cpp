// Buffers handed to the table modules are untrusted: whatever they hold, a read ends in
// a value or a clear error, never outside the buffer (AddressSanitizer watches these).
// Builder misuse is an error instead of a library assertion.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_schema_tables/CustomQuantBlob.hpp"
#include "kestrova_qnf/tflite_schema_tables/TensorNameIndex.hpp"
#include "kestrova_qnf/tflite_schema_tables/test_buffers.hpp"

namespace kestrova_qnf::tflite {
namespace {

using testing::ByteList;
using testing::custom_quant_blob;
using testing::share;
using testing::tensor_name_index;

// Each call copies the whole list into a fresh Buffer, which is cheap at this size and lets
// read_scalar check the bounds: a bad position throws IndexError.
std::uint32_t u32(const ByteList& b, std::size_t pos) { return read_scalar<std::uint32_t>(share(b), pos); }
std::uint16_t u16(const ByteList& b, std::size_t pos) { return read_scalar<std::uint16_t>(share(b), pos); }
// Writes little-endian like the format and checks no bounds, so the caller must pass a position
// with all four bytes inside the list.
void put_u32(ByteList& b, std::size_t pos, std::uint32_t v) { flatbuffers::WriteScalar(&b[pos], v); }
void put_u16(ByteList& b, std::size_t pos, std::uint16_t v) { flatbuffers::WriteScalar(&b[pos], v); }

// Where the parts of a finished one-table buffer sit.
struct Layout {
  // Expects a buffer without a size prefix whose table carries slot 0. In the eight-element blob
  // fixture further down, the root value 12 is the table, the signed offset 6 stored there puts
  // the vtable at 12 - 6 = 6, and the entry at byte 10 holds 4, so the first field is at 16. The
  // cast to a signed type matters because a vtable may also lie after its table.
  explicit Layout(const ByteList& b)
      : table(u32(b, 0)),
        vtable(table - static_cast<std::int32_t>(u32(b, table))),
        first_field(table + u16(b, vtable + 4)) {}
  // Members are initialized in this declaration order, and each one is computed from those before
  // it, so reordering them would read unset values.
  std::size_t table, vtable, first_field;
  // The object (vector or string) that the first field's offset points at.
  std::size_t first_object(const ByteList& b) const { return first_field + u32(b, first_field); }
};

// What one accessor call gave: its value, printed, or the kind of the error it raised. An
// exception of any other kind fails the test.
template <class F>
std::string outcome(F&& read, const char* what) {
  // The first matching handler wins, so the two accepted kinds must stand before their base class
  // Error. ADD_FAILURE does not leave the function; after it, control falls through to the final
  // return. PrintToString keeps quotes around a string, so a name read from a buffer cannot be
  // mistaken for one of the bare words returned here.
  try {
    return ::testing::PrintToString(read());
  } catch (const IndexError&) {
    return "IndexError";
  } catch (const ValueError&) {
    return "ValueError";
  } catch (const Error& e) {
    ADD_FAILURE() << what << ": unexpected " << e.kind() << ": " << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": an exception of no kind of the converter's: " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << ": an exception of no kind of the converter's";
  }
  return "failed";
}

// Calls every accessor on the buffer read at `offset`, in a fixed order.
std::vector<std::string> read_everything(const Buffer& buf, std::size_t offset) {
  std::vector<std::string> out;
  // Binding happens inside the lambda, and so inside outcome's try block, because reading the root
  // offset can already throw. Each buffer is read as both table types, even though it was written
  // as one of them.
  const auto blob = [&] { return CustomQuantBlob::GetRootAsCustomQuantBlob(buf, offset); };
  for (std::int64_t j : {0, 1, 2, 3}) {
    // The cast makes the byte print as a number instead of a character.
    out.push_back(outcome([&] { return static_cast<int>(blob().Custom(j)); }, "Custom"));
  }
  out.push_back(outcome([&] { return blob().CustomLength(); }, "CustomLength"));
  out.push_back(outcome([&] { return blob().CustomAsArray().repr(); }, "CustomAsArray"));
  const auto named = [&] { return TensorNameIndex::GetRootAsTensorNameIndex(buf, offset); };
  out.push_back(outcome(
      [&] {
        const std::optional<std::string> name = named().Name();
        return name ? "'" + *name + "'" : std::string("no name");
      },
      "Name"));
  out.push_back(outcome([&] { return named().TensorIndex(); }, "TensorIndex"));
  // The two identifier tests must stay last: the truncation test recognizes them by their place at
  // the end of the list.
  out.push_back(outcome(
      [&] { return TensorNameIndex::TensorNameIndexBufferHasIdentifier(buf, offset, false); },
      "HasIdentifier"));
  out.push_back(outcome(
      [&] { return TensorNameIndex::TensorNameIndexBufferHasIdentifier(buf, offset, true); },
      "HasIdentifier size-prefixed"));
  return out;
}

// A truncated buffer keeps every offset of the whole one: each read gives the whole
// buffer's value or an IndexError (the identifier tests: the whole buffer's answer, or
// "false" when the identifier is cut off). A corrupted byte may give any value, or an
// IndexError or ValueError; nothing else.
TEST(UntrustedBuffer, TruncatedOrCorruptedBuffersNeverReadOutside) {
  const ByteList fixtures[] = {custom_quant_blob(ByteList{1, 2, 3}, {"TFL3"}),
                               tensor_name_index("weights", 12, {"TFL3"})};
  for (const ByteList& good : fixtures) {
    const std::vector<std::string> whole = read_everything(share(good), 0);
    // Starts at the empty buffer and stops one byte short of the whole, which is already the
    // baseline.
    for (std::size_t length = 0; length < good.size(); ++length) {
      const std::vector<std::string> part =
          read_everything(share(ByteList(good.begin(), good.begin() + length)), 0);
      for (std::size_t i = 0; i < part.size(); ++i) {
        // With ten results, this picks indexes 8 and 9, the plain and the size-prefixed identifier
        // test.
        const bool identifier_test = i + 2 >= part.size();
        if (part[i] == "IndexError" || (identifier_test && part[i] == "false")) continue;
        EXPECT_EQ(part[i], whole[i]) << "read " << i << " of a prefix of " << length;
      }
    }
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      // In the top byte of a signed table-to-vtable offset, 0x7F gives a huge positive value and
      // 0x80 or 0xFF a negative one, so the vtable is pushed both before and after the table.
      for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        ByteList bad = good;
        bad[pos] = value;
        for (const std::string& o : read_everything(share(bad), 0)) EXPECT_NE(o, "failed");
      }
    }
  }
}

TEST(UntrustedBuffer, PositionsLeadingOutsideAreIndexErrors) {
  using Mutation = std::function<void(ByteList&)>;
  using Read = std::function<void(const Buffer&)>;
  const Read blob_length = [](const Buffer& b) {
    (void)CustomQuantBlob::GetRootAsCustomQuantBlob(b, 0).CustomLength();
  };
  const Read blob_array = [](const Buffer& b) {
    (void)CustomQuantBlob::GetRootAsCustomQuantBlob(b, 0).CustomAsArray();
  };
  // Index 90 is below the false length of 100 set in its case, yet the element would lie at 24 +
  // 90 = 114 in a 32-byte buffer. A check against the stored length alone would let it pass.
  const Read blob_byte = [](const Buffer& b) {
    (void)CustomQuantBlob::GetRootAsCustomQuantBlob(b, 0).Custom(90);
  };
  const Read name = [](const Buffer& b) {
    (void)TensorNameIndex::GetRootAsTensorNameIndex(b, 0).Name();
  };
  const Read index = [](const Buffer& b) {
    (void)TensorNameIndex::GetRootAsTensorNameIndex(b, 0).TensorIndex();
  };
  const ByteList blob = custom_quant_blob(ByteList(8, 1));
  const ByteList named = tensor_name_index("weights", 12);
  struct Case {
    const char* what;
    // A reference, so the fixtures must outlive the case array; the loop mutates a copy, which
    // keeps the cases independent.
    const ByteList& fixture;
    Mutation mutate;
    Read read;
  };
  // Each mutation computes its Layout from the intact bytes before writing. Taken after the write,
  // the positions would follow the damaged offsets.
  const Case cases[] = {
      {"root offset beyond the end", blob, [](ByteList& b) { put_u32(b, 0, 0xFFFFFFF0u); }, blob_length},
      {"vtable before the buffer", blob,
       [](ByteList& b) { put_u32(b, Layout(b).table, 0x7FFFFFF0u); }, blob_length},
      {"vtable beyond the end", blob,
       [](ByteList& b) { put_u32(b, Layout(b).table, static_cast<std::uint32_t>(-4096)); }, blob_length},
      {"field offset beyond the end", blob,
       [](ByteList& b) { put_u16(b, Layout(b).vtable + 4, 0xFFF0); }, blob_length},
      {"vector offset beyond the end", blob,
       [](ByteList& b) { put_u32(b, Layout(b).first_field, 0x7FFFFFF0u); }, blob_length},
      {"vector longer than the buffer, as array", blob,
       [](ByteList& b) { put_u32(b, Layout(b).first_object(b), 0xFFFFFFFFu); }, blob_array},
      {"vector longer than the buffer, one byte", blob,
       [](ByteList& b) { put_u32(b, Layout(b).first_object(b), 100); }, blob_byte},
      {"string longer than the buffer", named,
       [](ByteList& b) { put_u32(b, Layout(b).first_object(b), 0xFFFFFFFFu); }, name},
      {"string offset beyond the end", named,
       [](ByteList& b) { put_u32(b, Layout(b).first_field, 0x7FFFFFF0u); }, name},
      {"scalar field crossing the end", named,
       [](ByteList& b) {
         // Makes slot 1 start two bytes before the end: table + (size - 2 - table) = size - 2. The
         // start is inside, but a 4-byte read has only two bytes left, so the check must count the
         // width of the value.
         const Layout at(b);
         put_u16(b, at.vtable + 6, static_cast<std::uint16_t>(b.size() - 2 - at.table));
       },
       index},
      {"empty buffer", blob, [](ByteList& b) { b.clear(); }, blob_length},
  };
  for (const Case& c : cases) {
    ByteList bad = c.fixture;
    c.mutate(bad);
    EXPECT_THROW(c.read(share(bad)), IndexError) << c.what;
  }
}

TEST(UntrustedBuffer, CallerPositionsOutsideTheBufferAreIndexErrors) {
  const Buffer buf = share(custom_quant_blob(ByteList{1}));
  // The root offset needs four bytes: three are left at size - 3 and none at size. The largest
  // size_t guards against wrapping, since adding 4 to it would give 3 and look like a position
  // inside.
  for (std::size_t offset : {buf->size() - 3, buf->size(), std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW((void)CustomQuantBlob::GetRootAsCustomQuantBlob(buf, offset), IndexError) << offset;
  }
  // A null Buffer counts as one of zero bytes, so it takes the same IndexError path.
  EXPECT_THROW((void)CustomQuantBlob::GetRootAsCustomQuantBlob(nullptr, 0), IndexError);
  // Here the error comes from the first accessor, when it reads the vtable offset at the bound
  // position.
  for (std::size_t pos : {buf->size(), std::numeric_limits<std::size_t>::max()}) {
    CustomQuantBlob blob;
    blob.Init(buf, pos);  // binding reads nothing
    EXPECT_THROW((void)blob.CustomLength(), IndexError) << pos;
    TensorNameIndex named;
    named.Init(buf, pos);
    EXPECT_THROW((void)named.Name(), IndexError) << pos;
  }
}

TEST(BuilderMisuse, IsAnErrorBeforeTheBufferChanges) {
  using Steps = std::function<void(Builder&)>;
  struct Case {
    const char* what;
    Steps steps;
    std::string kind;
  };
  // StartObject tests the library's nested flag, which an open vector sets too, so one check
  // covers both nesting cases. The slot limit is (65535 - 4) / 2 = 32765, which 40000 exceeds.
  const Case cases[] = {
      {"table inside a table", [](Builder& b) { TensorNameIndexStart(b); CustomQuantBlobStart(b); },
       "ValueError"},
      {"table inside a vector",
       [](Builder& b) { CustomQuantBlobStartCustomVector(b, 2); CustomQuantBlobStart(b); }, "ValueError"},
      {"vector inside a table",
       [](Builder& b) { CustomQuantBlobStart(b); CustomQuantBlobStartCustomVector(b, 2); }, "ValueError"},
      {"end without start", [](Builder& b) { TensorNameIndexEnd(b); }, "ValueError"},
      {"field outside a table", [](Builder& b) { TensorNameIndexAddTensorIndex(b, 4); }, "ValueError"},
      {"field set twice",
       [](Builder& b) {
         // Both values differ from the default 0 on purpose: a default value is not stored and
         // does not mark its slot as set.
         TensorNameIndexStart(b);
         TensorNameIndexAddTensorIndex(b, 4);
         TensorNameIndexAddTensorIndex(b, 5);
       },
       "ValueError"},
      {"offset to nothing written",
       [](Builder& b) { TensorNameIndexStart(b); TensorNameIndexAddName(b, 4096); }, "ValueError"},
      {"slot beyond the table", [](Builder& b) { CustomQuantBlobStart(b); b.PrependUint32Slot(1, 3, 0); },
       "IndexError"},
      {"too many slots", [](Builder& b) { b.StartObject(40000); }, "ValueError"},
  };
  for (const Case& c : cases) {
    // A new builder for each case, since a refused step can leave a table or vector open.
    Builder builder;
    try {
      c.steps(builder);
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
    }
  }
}

TEST(BuilderMisuse, TableCanBeFinishedAfterARefusedField) {
  Builder builder;
  const flatbuffers::uoffset_t text = builder.CreateString("kept").o;
  TensorNameIndexStart(builder);
  // The string takes 12 bytes (length, four characters, terminator, padding), so text is 12 and 76
  // lies beyond the buffer. The refusal comes before the slot is marked as set, so the next call
  // can still fill it. Its offset 12 equals the buffer size and is valid, because offsets count
  // from the end.
  EXPECT_THROW(TensorNameIndexAddName(builder, text + 64), ValueError);
  TensorNameIndexAddName(builder, text);
  TensorNameIndexAddTensorIndex(builder, 2);
  builder.Finish(flatbuffers::Offset<void>(TensorNameIndexEnd(builder)));
  // These bytes belong to the builder; the copy below gives the table its own.
  const std::uint8_t* data = builder.GetBufferPointer();
  const TensorNameIndex read =
      TensorNameIndex::GetRootAsTensorNameIndex(share(ByteList(data, data + builder.GetSize())), 0);
  EXPECT_EQ(read.Name(), "kept");
  EXPECT_EQ(read.TensorIndex(), 2u);
}

}  // namespace
}  // namespace kestrova_qnf::tflite

/*
 * Checks the bytes that BetterBuilder produces and the requests it refuses. small_model supplies a
 * root table for the tests of the finish, and the finished bytes are then read back through Output
 * or ReleaseFile. The deferred path is compared with a builder that copies its arrays at once,
 * both when streamed and when laid out in memory. The remaining tests cover bad identifiers,
 * stored default values and the size limit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/better_builder.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;

// A small Model with a few differently aligned objects before the root.
flatbuffers::Offset<qnfx::Model> small_model(BetterBuilder& b) {
  // Strings and vectors are created before the table that refers to them is started, since
  // FlatBuffers does not allow one object to be built inside another.
  const auto name = b.CreateString("m");
  const auto data = b.CreateVector(std::vector<std::uint8_t>{1, 2, 3});
  // Raises the buffer's minimum alignment to 8, which the finish test checks.
  const auto wide = b.CreateVector(std::vector<double>{1.5});  // 8-byte alignment, unused
  (void)wide;
  qnfx::ResourceBuilder r(b);
  r.add_Data(data);
  const auto resource = r.Finish();
  const auto meta = b.CreateVector(std::vector<flatbuffers::Offset<qnfx::Resource>>{resource});
  qnfx::ModelBuilder m(b);
  m.add_Name(name);
  m.add_Meta(meta);
  return m.Finish();
}

TEST(BetterBuilder, FinishPutsRootOffsetThenIdentifierInFront) {
  BetterBuilder b(0);
  const auto root = small_model(b);
  b.FinishWithFileIdentifierx(root, "QNFx");
  const std::vector<std::uint8_t> out = b.Output();

  // The reads below touch bytes 0 to 7, so a shorter buffer must stop the test.
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 8)),
            (std::vector<std::uint8_t>{0x51, 0x4E, 0x46, 0x78}));
  const std::uint32_t root_offset = flatbuffers::ReadScalar<std::uint32_t>(out.data());
  // An offset counts from the end of the buffer, which is built backwards: in a buffer of 96
  // bytes, an offset of 60 is position 36.
  EXPECT_EQ(root_offset, out.size() - root.o);  // the Model table's position from byte 0
  EXPECT_EQ(out.size() % b.GetBufferMinAlignment(), 0u);
  EXPECT_EQ(b.GetBufferMinAlignment(), 8u);
  const auto* model = read_model(out);
  EXPECT_EQ(model->Name()->str(), "m");
}

// Deferred transpositions (a 2-D one larger than one written piece, a 3-D one, one of
// bytes) between ordinary vectors: the file streamed to disk, the bytes read in memory and a
// builder that copies every array at once must agree byte for byte.
TEST(BetterBuilder, DeferredVectorsAreWrittenAsIfCopiedAtOnce) {
  const auto numbered = [](DType t, const Shape& shape) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(checked_numel(shape)));
    // No dimension used below is a multiple of 251, so neighbouring rows differ and a misplaced
    // element shows: a row of 600 starts 98 further on in the cycle.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i % 251);
    return NdArray::from_ints(t, v, shape);
  };
  const auto build = [&](bool defer) {
    // The first array takes 700 * 600 * 4 = 1680000 bytes, more than the 1048576 of one piece, so
    // write_to loops over it. The int8 array takes 9450 bytes, which is no multiple of 4, so
    // padding is needed next to it.
    const std::vector<NdArray> arrays = {
        deferred_transpose(numbered(dtypes::float32, {700, 600}), {1, 0}),
        numbered(dtypes::float32, {5}),
        deferred_transpose(numbered(dtypes::int8, {3, 70, 9, 5}), {1, 3, 0, 2}),
        deferred_transpose(numbered(dtypes::float32, {64, 3, 3, 40}), {1, 2, 3, 0}),
    };
    BetterBuilder b(0);
    std::vector<flatbuffers::Offset<qnfx::Resource>> resources;
    for (const NdArray& a : arrays) {
      const NdArray plain = defer ? a : a.copy();  // laid out at once unless deferred
      // Holds the bare offset, because the vectors differ in element type.
      flatbuffers::uoffset_t data = 0;
      if (a.dtype() == dtypes::int8) {
        data = defer ? b.CreateDeferredVector<std::int8_t>(a).o
                     : b.CreateVector(plain.data<std::int8_t>(), static_cast<std::size_t>(a.size())).o;
      } else {
        data = defer ? b.CreateDeferredVector<float>(a).o
                     : b.CreateVector(plain.data<float>(), static_cast<std::size_t>(a.size())).o;
      }
      qnfx::ResourceBuilder r(b);
      // Only the offset is stored, so the retyping changes no element; the vector's length still
      // counts elements, not bytes.
      r.add_Data(flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(data));
      resources.push_back(r.Finish());
    }
    const auto meta = b.CreateVector(resources);
    qnfx::ModelBuilder m(b);
    m.add_Meta(meta);
    b.FinishWithFileIdentifierx(m.Finish(), "QNFx");
    // The result owns the buffer and so outlives the local builder.
    return b.ReleaseFile();
  };
  const FileBytes expected = build(false);
  const FileBytes streamed = build(true);
  std::ostringstream out;
  // Must come before any access to the bytes of streamed: data() would lay the deferred elements
  // out in memory and empty the list, and the streaming would go untested.
  streamed.write_to(out);
  const std::string written = out.str();
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(),
                         [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; }));
  // A fresh build, whose elements are still deferred when the comparison calls begin().
  EXPECT_TRUE(build(true) == expected);  // laid out in memory on first access
}

TEST(BetterBuilder, IdentifierMustBeFourAsciiCharacters) {
  for (std::optional<std::string_view> fid :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"QNF"},
        std::optional<std::string_view>{"QNFxy"}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{std::string_view("QN\0x", 4)},
        std::optional<std::string_view>{"Q\xC3\xA9"}}) {
    BetterBuilder b(0);
    const auto root = small_model(b);
    // Taken after the model is built, so that only bytes added by the refused finish would change
    // it.
    const auto size_before = b.GetSize();
    try {
      b.FinishWithFileIdentifierx(root, fid);
      ADD_FAILURE() << "accepted an identifier of " << (fid ? fid->size() : 0) << " bytes";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "fid must be 4 chars");
    }
    EXPECT_EQ(b.GetSize(), size_before);  // nothing written, still unfinished
    EXPECT_THROW(b.Output(), ValueError);
  }
}

TEST(BetterBuilder, WritesPresentFieldsEvenWithDefaultValues) {
  BetterBuilder b(0);
  const auto name = b.CreateString("n");
  qnfx::LayerBuilder l(b);
  l.add_Type(qnfx::Op::none);
  l.add_Name(name);
  const auto read = finish(b, l.Finish());
  // Reading Type() alone could not tell, as an absent field reads as its default; the field must
  // be present in the table.
  EXPECT_TRUE(has_field(read.root(), qnfx::Layer::VT_TYPE));
  EXPECT_EQ(read.root()->Type(), qnfx::Op::none);
}

TEST(BetterBuilder, GrowingPastTheLimitIsAValueError) {
  // The limit is 65536 + 4096 = 69632 bytes. On the empty builder 1024 + 65536 = 66560 fits, while
  // 8192 + 65536 = 73728 does not.
  BetterBuilder b(0, BetterBuilder::kRoomSlack + 4096);
  EXPECT_NO_THROW(b.require_room(1024));
  EXPECT_THROW(b.require_room(8192), ValueError);
  // The largest size_t would wrap round to 65535 once the slack is added and seem to fit;
  // require_room compares the request alone with the limit first.
  EXPECT_THROW(b.require_room(static_cast<std::size_t>(-1)), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf

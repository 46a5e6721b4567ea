// The weights file: files written by the real NumPy, the test builder's files, and hostile
// files that must end in a clear error with nothing run.
#include <algorithm>
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/array_file.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/zidud_reader/weights_file.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::zidud {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The null check comes first because building a std::string from a null pointer is undefined.
std::string testdata(const std::string& rel) {
  const char* root = std::getenv("KQ_TESTDATA");
  if (root == nullptr) throw std::runtime_error("KQ_TESTDATA is not set (run through ctest)");
  return std::string(root) + "/zidud/" + rel;
}

// Reads unformatted bytes, so whitespace and line ends survive. A file that cannot be opened gives
// an empty vector, not an error.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes into a shared vector and passes a view of that copy, not of the argument, so
// arrays that view the file stay valid after the caller's vector is gone.
WeightsDict read(const Bytes& bytes) {
  auto owner = std::make_shared<const Bytes>(bytes);
  return read_weights(owner, *owner);
}

// Compares the values as doubles, so one list of expected numbers serves each element type.
void expect_array(const WeightsDict& w, const std::string& node, const std::string& role,
                  DType type, const Shape& shape, const std::vector<double>& values) {
  SCOPED_TRACE(node + " / " + role);
  // Stops this helper before the at() calls could throw on a missing key; the calling test goes on
  // to its next check.
  ASSERT_TRUE(w.count(node) && w.at(node).count(role));
  const NdArray& a = w.at(node).at(role);
  EXPECT_EQ(a.dtype(), type);
  EXPECT_EQ(a.shape(), shape);
  EXPECT_EQ(a.to_doubles(), values);
}

// The dictionary of make_zidud_npy_fixtures.py's weights().
void expect_fixture_dict(const WeightsDict& w) {
  EXPECT_EQ(w.size(), 3u);
  expect_array(w, "conv1", "weights", dtypes::float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  expect_array(w, "conv1", "bias", dtypes::float64, {2}, {1.5, -2.25});
  expect_array(w, "bn/1", "mean", dtypes::float32, {3}, {1, 2, 3});      // stored big-endian
  expect_array(w, "bn/1", "var", dtypes::int16, {2, 3}, {0, 1, 2, 3, 4, 5});  // stored Fortran-ordered
  expect_array(w, "bn/1", "scale", dtypes::bool_, {3}, {1, 0, 1});
  // The literal is split because 'd' and 'e' are hex digits and would otherwise be read as part of
  // the \xb6 escape. The name holds non-ASCII UTF-8 text, which must come through unchanged as a
  // key.
  const std::string node = "n\xc3\xb6" "de/\xce\xb1";
  expect_array(w, node, "weights", dtypes::int8, {3}, {-1, 0, 127});
  expect_array(w, node, "bias", dtypes::float16, {2}, {0.5, 1.0});
  // 2^40 does not fit in 32 bits, so this fails if the integers are narrowed on the way.
  EXPECT_EQ(w.at(node).at("mean").to_ints(), (std::vector<std::int64_t>{std::int64_t{1} << 40, -3}));
  expect_array(w, node, "var", dtypes::float32, {0}, {});
}

TEST(WeightsFile, FilesWrittenByNumpyUnderEveryProtocol) {
  for (const char* name : {"weights_p3.npy", "weights_p4_numpy2.npy", "weights_p2.npy"}) {
    SCOPED_TRACE(name);
    expect_fixture_dict(load_weights_file(testdata(name)));
  }
  // A Python 2 writer's stream (str keys and data): one pass gives what NumPy's second,
  // latin1 load gives.
  const WeightsDict py2 = load_weights_file(testdata("weights_py2.npy"));
  EXPECT_EQ(py2.size(), 1u);
  expect_array(py2, "conv1", "weights", dtypes::float32, {2, 2}, {1, -2, 0.25, 3});
  expect_array(py2, "conv1", "bias", dtypes::float32, {2}, {7, 8});
  // Over 256 memo entries: LONG_BINPUT and LONG_BINGET.
  const WeightsDict many = load_weights_file(testdata("weights_many_nodes.npy"));
  // Ends the test on a wrong count, before the last node is looked up.
  ASSERT_EQ(many.size(), 80u);
  expect_array(many, "node079", "weights", dtypes::float32, {2}, {79, 79});
  expect_array(many, "node079", "bias", dtypes::int32, {1}, {79});
}

TEST(WeightsFile, ArraysViewTheFileWhereTheyCan) {
  const Bytes bytes = file_bytes(testdata("weights_many_nodes.npy"));
  auto owner = std::make_shared<const Bytes>(bytes);
  const WeightsDict w = read_weights(owner, *owner);
  // Every array keeps the file's bytes alive, or was copied where unaligned; none is lost.
  owner.reset();
  // The test's own handle is gone here, so these values are read through memory that only the
  // arrays in w can still be holding.
  expect_array(w, "node003", "weights", dtypes::float32, {2}, {3, 3});
}

TEST(WeightsFile, TheBuilderWritesWhatNumpyWrites) {
  const Bytes p3 = file_bytes(testdata("weights_many_nodes.npy"));
  const WeightsDict many = read(p3);
  // Compares whole files byte for byte: the dictionary read from the protocol 3 file is written
  // again under each protocol and must equal NumPy's file for that protocol.
  EXPECT_EQ(testsupport::npy_weights_bytes(many, {.protocol = 3}), p3);
  EXPECT_EQ(testsupport::npy_weights_bytes(many, {.protocol = 2}),
            file_bytes(testdata("weights_many_nodes_p2.npy")));
  EXPECT_EQ(testsupport::npy_weights_bytes(many, {.protocol = 4}),
            file_bytes(testdata("weights_many_nodes_p4.npy")));
  // Every type, big frames (an array over 64 KiB) and NumPy 2's names read back unchanged.
  WeightsDict all;
  for (const DType t : {dtypes::float16, dtypes::float32, dtypes::float64, dtypes::int8,
                        dtypes::int16, dtypes::int32, dtypes::int64, dtypes::uint8,
                        dtypes::uint16, dtypes::uint32, dtypes::uint64, dtypes::bool_,
                        dtypes::complex64, dtypes::complex128}) {
    // Only 0 and 1 are used because each listed type, bool included, holds them exactly, so the
    // conversion loses nothing. The type's name serves as the role, which works because the reader
    // accepts any role text.
    all["n"][t.name()] = astype(NdArray::from_doubles(dtypes::float64, {0, 1, 1, 0, 1, 1}, Shape{3, 2}), t);
  }
  // 5 * 20000 float32 elements take 400000 bytes, well over 64 KiB.
  all["big"]["weights"] = NdArray::full(dtypes::float32, {5, 1, 1, 20000}, 0.5);
  // Has no elements, yet its shape {0, 3} must still read back as it was.
  all["empty"]["bias"] = NdArray::zeros(dtypes::float32, {0, 3});
  for (const int protocol : {2, 3, 4}) {
    for (const bool numpy2 : {false, true}) {
      SCOPED_TRACE(protocol);
      const WeightsDict back = read(testsupport::npy_weights_bytes(all, {protocol, numpy2}));
      // With equal sizes, a renamed node would still make at() below throw, which also fails the
      // test.
      ASSERT_EQ(back.size(), all.size());
      for (const auto& [node, roles] : all) {
        for (const auto& [role, a] : roles) {
          const NdArray& b = back.at(node).at(role);
          EXPECT_EQ(b.dtype(), a.dtype()) << role;
          EXPECT_EQ(b.shape(), a.shape()) << role;
          EXPECT_TRUE(array_equal(a, b)) << role;
        }
      }
    }
  }
}

// ---- hostile and broken files ----

using namespace std::string_literals;

// An array file around a pickle stream.
Bytes npy(const std::string& pickle, const std::string& header_dict =
                                         "{'descr': '|O', 'fortran_order': False, 'shape': (), }") {
  // The header comes from the given dictionary text and the stream follows directly, so a case can
  // pair a valid stream with a wrong header or the reverse.
  Bytes out = array_file::header_bytes(header_dict);
  out.insert(out.end(), pickle.begin(), pickle.end());
  return out;
}

// Adds the PROTO opcode for protocol 3 in front and the STOP opcode '.' behind. Streams that need
// another protocol or no STOP are spelled out in full by their cases. The s suffix on literals
// keeps zero bytes, which a plain C string would end at.
std::string pickle3(const std::string& body) { return "\x80\x03"s + body + "."; }

// The smallest weights stream: _reconstruct(ndarray, (0,), b'b') built with the state
// (1, (), dtype('O8'), False, [{}]).
const std::string kEmptyWeights =
    "cnumpy.core.multiarray\n_reconstruct\nq\x00"
    "cnumpy\nndarray\nq\x01"
    "K\x00\x85"
    "C\x01"
    "b\x87R"
    "(K\x01)"
    "cnumpy\ndtype\nX\x02\x00\x00\x00"
    "O8\x89\x88\x87R"
    "(K\x03X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb"
    "\x89]}atb"s;

TEST(WeightsFile, TheSmallestStreamIsAnEmptyDictionary) {
  EXPECT_TRUE(read(npy(pickle3(kEmptyWeights))).empty());
}

TEST(WeightsFile, BrokenOrHostileFilesEndInAClearError) {
  const Bytes valid = npy(pickle3(kEmptyWeights));
  // Byte 40 falls inside the header's dictionary text, which starts at byte 10 and is over 50
  // characters long.
  const Bytes cut_header(valid.begin(), valid.begin() + 40);
  // The last ten bytes run from the '?' operand to STOP, so the stream now ends in a K opcode
  // whose one-byte operand is gone.
  const Bytes cut_pickle(valid.begin(), valid.end() - 10);
  Bytes wrong_magic = valid;
  // Byte 1 is the 'N' of the magic string "\x93NUMPY"; byte 6, changed below, is the major format
  // version.
  wrong_magic[1] = 'X';
  Bytes version9 = valid;
  version9[6] = 9;
  const testsupport::TempDir dir;
  // The "os system" case asks for a shell command that would create this file, so its absence at
  // the end shows that nothing ran.
  const std::string marker = dir / "ran";
  const std::string shape2 = "{'descr': '|O', 'fortran_order': False, 'shape': (2,), }";
  const std::string extra_key = "{'descr': '|O', 'fortran_order': False, 'shape': (), 'x': 1}";
  // A dtype, an array placeholder and a state, for the array cases.
  const std::string f4 = "cnumpy\ndtype\nX\x02\x00\x00\x00" "f4\x89\x88\x87R"
                         "(K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb"s;
  // Leaves an array that has been made by _reconstruct but not yet given its state; the cases
  // append a state tuple and BUILD. "C\x01" stands apart from "b" because "\x01b" would be read as
  // the single byte 0x1b.
  const std::string placeholder = "cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85"
                                  "C\x01"
                                  "b\x87R"s;
  struct Case {
    const char* name;
    Bytes file;
    const char* message;  // a part of the error's text
  };
  // Each stream is meant to break one rule. For example, "array data too short" declares shape
  // (2,) of f4, which needs 8 bytes, and supplies 4. The huge shape is the little-endian integer
  // 2^60 - 1 with no data at all. The deep cases nest 40 containers against a limit of 32. "list
  // changed after use" puts a list into a tuple, fetches it again from the memo and appends to it,
  // which a sealed object must refuse.
  const std::vector<Case> cases = {
      {"wrong magic", wrong_magic, "magic"},
      {"unknown version", version9, "version 9.0"},
      {"cut header", cut_header, "cut short"},
      {"cut pickle", cut_pickle, "ends"},
      {"plain array", file_bytes(testdata("plain_array.npy")), "'<f4', not a weights dictionary"},
      {"not 0-d", npy(pickle3(kEmptyWeights), shape2), "1 dimensions"},
      {"extra header key", npy(pickle3(kEmptyWeights), extra_key), "unexpected"},
      {"os system", npy(pickle3("cos\nsystem\nX"s + char(6 + marker.size()) + "\0\0\0touch "s + marker + "\x85R")),
       "'os system' is not allowed"},
      {"builtins eval", npy("\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93X\x01\x00\x00\x00" "1\x85R."s),
       "'builtins eval' is not allowed"},
      {"numpy scalar", npy(pickle3("cnumpy.core.multiarray\nscalar\n")), "not allowed"},
      {"protocol 5", npy("\x80\x05N."s), "protocol 5"},
      {"INST opcode", npy(pickle3("(iposix\nsystem\n")), "opcode 0x69"},
      {"REDUCE of a tuple", npy(pickle3(")))R")), "not an allowed global"},
      {"bad memo index", npy(pickle3("]q\x00h\x07"s)), "memo entry 7"},
      {"long memo index", npy(pickle3("]j\xff\xff\xff\xff"s)), "memo entry 4294967295"},
      {"deep lists", npy(pickle3(std::string(40, ']') + std::string(39, 'a'))), "nested more than 32"},
      {"deep tuples", npy(pickle3("N" + std::string(40, '\x85'))), "nested more than 32"},
      {"list holding itself", npy(pickle3("]q\x00h\x00" "a"s)), "contain itself"},
      {"list changed after use", npy(pickle3("]q\x00\x85h\x00Na"s)), "already in use"},
      {"array built twice",
       npy(pickle3(placeholder + "(K\x01K\x00\x85"s + f4 + "\x89" "C\x00tb(K\x01K\x00\x85"s + f4 + "\x89" "C\x00tb"s)),
       "twice"},
      {"array data too short",
       npy(pickle3(placeholder + "(K\x01K\x02\x85"s + f4 + "\x89" "C\x04\x00\x00\x00\x00tb"s)),
       "holds 4 bytes"},
      {"array of a huge shape",
       npy(pickle3(placeholder + "(K\x01\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x0f\x85"s + f4 + "\x89" "C\x00tb"s)),
       "array"},
      {"array state with a bad type", npy(pickle3(placeholder + "(K\x01)NK\x00" "C\x00tb"s)), "not a dtype"},
      {"unknown element type", npy(pickle3("cnumpy\ndtype\nX\x02\x00\x00\x00V8\x89\x88\x87R"s)), "'V8'"},
      {"huge BINBYTES8", npy("\x80\x04\x8e\xff\xff\xff\xff\xff\xff\xff\x3f"s), "middle of an opcode"},
      {"huge BINUNICODE", npy(pickle3("X\xff\xff\xff\xff"s)), "middle of an opcode"},
      {"negative BINSTRING", npy(pickle3("T\xff\xff\xff\xff"s)), "negative length"},
      {"9-byte LONG1", npy(pickle3("\x8a\x09"s + std::string(9, '\x01'))), "64 bits"},
      {"text not UTF-8", npy(pickle3("X\x01\x00\x00\x00\xff"s)), "UTF-8"},
      {"bytes as a key", npy(pickle3("}C\x01kNs"s)), "dictionary key is not a text"},
      {"stack underflow", npy(pickle3("a")), "underflows"},
      {"no MARK", npy(pickle3("t")), "no MARK"},
      {"no STOP", npy("\x80\x03N"s), "before its STOP"},
      {"not a dictionary", npy(pickle3("N")), "0-d object array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Reaching the next line means the file was accepted. That is recorded without leaving the
      // loop, so the remaining cases still run.
      read(c.file);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // Matching part of the text matters because a file refused for some other reason would also
      // throw a ValueError. Another exception type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the file ran a command";
}

TEST(WeightsFile, ObjectsAreChargedToTheConversionBudget) {
  // A stream of two-byte memo fetches: tiny on disk, many objects in memory.
  std::string body = "N";
  // Together with the first "N" this makes 200001 one-byte opcodes, each pushing None, in a file
  // of about 200 KB.
  for (int i = 0; i < 200000; ++i) body += "N";
  const Bytes file = npy(pickle3(body));
  // 4 << 20 is 4194304, about 21 for each of the 200001 pushes, while a single Object with its
  // strings, vector and map is far larger. The scope must be in place before read() and last until
  // it returns.
  const BudgetScope scope(std::make_shared<AllocationBudget>(std::uint64_t{4} << 20, 16));
  try {
    read(file);
    FAIL();
  } catch (const ValueError& e) {
    // The text must name the object charge, so a ValueError about the stream itself, such as a
    // stack left with too many items, does not pass.
    EXPECT_NE(std::string(e.what()).find("an object of the weights file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud

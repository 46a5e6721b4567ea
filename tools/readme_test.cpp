// README.md against the code, so that it stays true for a user who scans it:
//
// - "Operators read, by format" lists, per format, the operator names the reader has an
//   importer for, between "<!-- operators:<format> -->" and "<!-- /operators -->" (names
//   separated by commas and white space; backticks and a closing full stop are ignored). Each
//   list must hold exactly the keys of the reader's importer table: an importer added or
//   removed without its README entry fails here, naming the names on either side. The TFLite
//   reader's own entries (CUSTOM and the builtin operators it reports as not supported) are
//   no importers of an operator and are not listed.
// - The "At a glance" tables quote the first words of the errors and warnings that each limit
//   ends in, in backticks between "<!-- refusals -->" and "<!-- /refusals -->", with "…"
//   where the message fills in a name or a number. Each row is run: a model of the kind the
//   row names goes through qnf-convert, and what it prints must hold every quoted text, its
//   pieces between the "…" marks in order (the README is the one place the texts are
//   written, so a reworded message is mended there). The few rows whose model is too costly
//   to make here are listed with the reason, and their pieces must at least occur in the
//   converter's sources (kestrova_qnf/, tests left out).
// - The option texts the README states about qnf-convert's own behaviour: where the file
//   goes without -o.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "convert_test_support.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/fuzz_findings.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/readme_refusals.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string, std::less<>>;

// Takes a path, so callers can join folders with "/", and hands its text form to the test support
// function of the same name. The qualified call matters: an unqualified one with a string would
// find this function again, through the conversion from string to path.
std::string file_text(const fs::path& path) { return testsupport::file_text(path.string()); }

// The README is read on the first call and kept for the rest of the run, so the operator, refusal
// and package tests see one text and the returned reference stays valid. KQ_SOURCE_DIR has to be
// defined by the build as the root of the source tree.
const std::string& readme() {
  static const std::string text = file_text(fs::path(KQ_SOURCE_DIR) / "README.md");
  return text;
}

// The text between `open` and the next `close`; empty with a test failure when either marker
// is missing.
std::string marked_text(const std::string& text, std::string_view open, std::string_view close) {
  // The failure recorded here does not end the test: the caller goes on with an empty text. For an
  // operator list this means that a lost marker is reported first, and then again as a list from
  // which each imported name is missing.
  const auto body = testsupport::between_markers(text, open, close);
  if (!body) ADD_FAILURE() << "README.md has no marker " << open << " followed by " << close;
  return body.value_or("");
}

// Splits the list by hand: a separator ends the current name, a backtick is dropped, and other
// characters join the name. From "`A`, `B`.", with a space and a line break behind it, the result
// is A and B. The result is a set, so a name listed twice counts once, and its sorted order is
// what the comparison with the importer table relies on.
Names listed_operators(std::string_view format) {
  const std::string list = marked_text(readme(), "<!-- operators:" + std::string(format) + " -->",
                                           "<!-- /operators -->");
  Names names;
  std::string name;
  const auto flush = [&] {
    // The full stop is taken off when a name ends, not while characters are read, so a dot inside
    // a name survives and one at its end goes. Two separators in a row, as in a comma and a space,
    // flush an empty name, which is not inserted.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) names.insert(name);
    name.clear();
  };
  for (const char c : list) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t') {
      flush();
    } else if (c != '`') {
      name += c;
    }
  }
  // A list that runs right up to the closing marker has no separator behind its last name, so that
  // name is still pending here and would otherwise be lost.
  flush();
  return names;
}

// Works for a container whose elements are pairs with a key that a string can be built from; the
// values, the importers themselves, are ignored. Copying the keys into one set type gives the four
// readers' tables a common, sorted form.
template <class Table>
Names keys_of(const Table& table) {
  Names names;
  for (const auto& entry : table) names.emplace(entry.first);
  return names;
}

// Starts from the keys of the full table and takes out the names that core_importers() holds.
// Those entries are in the table too, so without the removal the test would ask the README to list
// them as imported operators. Erasing a name that the table does not hold changes nothing.
Names tflite_operators() {
  Names names = keys_of(tflite_reader::importer_table());
  for (const auto& own : tflite_reader::core_importers()) names.erase(std::string(own.builtin_name));
  return names;
}

// Formats one side of the difference for the failure message: A and B become "A, B". An empty side
// reads "none", so that the message shows plainly which of its two lines has nothing to report.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

// Compares in both directions: names in the table but not in the list, and names in the list but
// not in the table. A renamed importer therefore shows up twice, its new name on the first line of
// the message and its old name on the second.
TEST(ReadmeOperatorLists, EachFormatListsExactlyTheOperatorsItsReaderImports) {
  // The tables are held as functions of one signature because the TFLite names need entries
  // removed, while the other three are plain key sets. The first member is also the format's name
  // in the README marker, so it must match the marker's spelling.
  const std::vector<std::pair<std::string_view, std::function<Names()>>> formats = {
      {"tflite", tflite_operators},
      {"onnx", [] { return keys_of(onnx_reader::importer_table()); }},
      {"nnef", [] { return keys_of(nnef_reader::importer_table()); }},
      {"zidud", [] { return keys_of(zidud_reader::importer_table()); }},
  };
  for (const auto& [format, imported] : formats) {
    const Names listed = listed_operators(format);
    const Names table = imported();
    // An empty table would agree with an empty list, and the comparison below would pass without
    // having compared a name. The assertion ends the test there, so the formats behind it in the
    // list are not looked at.
    ASSERT_FALSE(table.empty()) << format;
    std::vector<std::string> missing, extra;
    // set_difference needs both ranges sorted by the same order, which the two Names sets give.
    // Swapping the ranges, as in the next call, yields the other side of the difference.
    std::set_difference(table.begin(), table.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), table.begin(), table.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "README.md's " << format << " operator list differs from the reader's importer table:\n"
        << "  imported but not listed: " << joined(missing) << "\n"
        << "  listed without importer: " << joined(extra);
  }
}

// The converter's own sources, tests and test support left out.
std::string converter_sources() {
  // Joins the sources into one text to search for quoted pieces. The iterator promises no order of
  // files, which does not matter for a search that looks for each piece on its own.
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KQ_SOURCE_DIR) / "kestrova_qnf")) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    // Tests and their support code are likely to quote the messages they expect. If they were
    // searched too, a piece could be found there after the converter itself had stopped spelling
    // it out.
    if (name.ends_with("_test.cpp") || name.find("test_support") != std::string::npos) continue;
    all += file_text(entry.path());
  }
  return all;
}

// The rows of the tables, each failing the test when README.md lacks the markers.
std::vector<testsupport::RefusalRow> refusal_rows() {
  // Called for its side effect alone: it records a failure when a marker is missing, and the text
  // it returns is dropped. The rows themselves are parsed from the whole README by the test
  // support function in the next line.
  marked_text(readme(), "<!-- refusals -->", "<!-- /refusals -->");
  return testsupport::refusal_rows(readme());
}

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using TP = onnx::TensorProto;

// The models of each row: one qnf-convert run per model (its path and the options after -o).
using Runs = std::vector<std::vector<std::string>>;
using MakeRuns = std::function<Runs(const TempDir&)>;

// Wraps the body in a complete graph whose input is [1, 4, 8, 8], writes it as a model folder with
// the given variables, and returns the folder's path. The body has to assign output, the graph's
// declared result. A row that needs an extension or a fragment passes its own head, which replaces
// the version line and so must contain one.
std::string nnef_graph(const TempDir& dir, const std::string& name, const std::string& body,
                       const std::vector<std::pair<std::string, NdArray>>& variables = {},
                       const std::string& head = "version 1.0;\n") {
  const std::string path = dir / name;
  write_nnef_folder(path,
                    head + "graph net( input ) -> ( output )\n{\n  input = external(shape = [1, 4, 8, 8]);\n" + body +
                        "\n}\n",
                    variables);
  return path;
}

// The element count is given beside the shape, and the caller keeps the two in step: 72 for [4, 2,
// 3, 3], 108 for [3, 3, 3, 4]. The value 0.5 is exact in float32 and inside its range, so the data
// itself gives a conversion nothing to object to.
NdArray floats(std::size_t n, Shape shape) { return NdArray::from_vector(std::vector<float>(n, 0.5f), std::move(shape)); }

// x [1, 4] -> op -> y, with the given TFLite operator and x's tensor (tensor 0) damaged.
std::string tflite_add_of_constant(const TempDir& dir, const std::string& name,
                                   const std::function<void(TFLiteModelBuilder&, int)>& damage) {
  // Builds a valid ADD of x and the constant w first, and then lets the callback spoil it. The
  // callback receives the builder and the index of w, and runs before finish(), so that its edits
  // to the tensor or its buffer end up in the bytes written.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int w = b.constant<float>("w", {4}, {1, 2, 3, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::ADD, {x, w}, {y}, ts::AddOptionsT());
  b.output(y);
  damage(b, w);
  return write_bytes(dir / name, b.finish());
}

// A tar archive of empty regular files of the given names, in the ustar format.
std::string tar_of_empty_files(const std::string& path, const std::vector<std::string>& names) {
  // Each member is a single 512-byte header: the size field holds zeros, so no data blocks follow
  // it. The name goes to the start of the header and must fit in the 100 bytes before the mode
  // field, since nothing here cuts a longer one. The archive costs little to write even with
  // thousands of members.
  std::ofstream out(path, std::ios::binary);
  for (const std::string& name : names) {
    std::array<char, 512> header{};
    std::copy(name.begin(), name.end(), header.begin());
    // Writes a field's digits without their terminating null. The header was zeroed on
    // declaration, so the byte behind each text already ends it.
    const auto field = [&](std::size_t at, const char* text) { std::copy(text, text + std::strlen(text), &header[at]); };
    field(100, "0000644");
    field(108, "0000000");
    field(116, "0000000");
    field(124, "00000000000");
    field(136, "00000000000");
    header[156] = '0';
    field(257, "ustar");
    field(263, "00");
    // The tar format defines the checksum over the header with the checksum field itself read as
    // eight spaces. The fill therefore has to come before the sum, and the sum after the other
    // fields are set; a field changed later would make the header invalid.
    std::fill(&header[148], &header[156], ' ');
    unsigned sum = 0;
    // Summed as unsigned bytes. Where char is signed, a byte above 127 in a name would otherwise
    // count as negative and give a different checksum.
    for (const char c : header) sum += static_cast<unsigned char>(c);
    // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
    // With the null that snprintf appends, seven of the field's eight bytes are written, and the
    // last one keeps the space from the fill.
    std::snprintf(&header[148], 8, "%06o", sum);
    out.write(header.data(), header.size());
  }
  // Two blocks of zeros, 2 x 512 bytes, mark the end of a tar archive. They are written once,
  // after the last member.
  const std::array<char, 1024> end{};
  out.write(end.data(), end.size());
  return path;
}

// A tar archive of `members` empty regular files, m0, m1, ...
std::string tar_of_empty_files(const std::string& path, int members) {
  // Generates the names and leaves the writing to the overload above. The names are distinct, and
  // the last one carries members - 1: 10,001 members run from m0 to m10000.
  std::vector<std::string> names;
  for (int i = 0; i < members; ++i) names.push_back("m" + std::to_string(i));
  return tar_of_empty_files(path, names);
}

// x [1, 8, 8, 3] -> Conv L (3 x 3 to 4 channels), without weights.
zidud_ir::NodeDef& zidud_conv(ZIdudModelBuilder& b) {
  // The node is returned so that a row can change it before the model is written, for instance set
  // a group or switch use_bias off again. The kernel shape is height, width, input channels and
  // output channels, so matching weights hold 3 x 3 x 3 x 4 = 108 values and the bias 4.
  b.data_input("x", {1, 8, 8, 3});
  auto& c = b.op("L", "Conv", {"x"}, {-1, 8, 8, 4});
  set_attr_ints(c, "strides", {1, 1, 1, 1});
  set_attr_ints(c, "kernel_shape", {3, 3, 3, 4});
  set_attr_bool(c, "use_bias", true);
  return c;
}

// Runs the given function on a fresh builder and writes the result under the name. Rows reuse
// names such as "unpack" and "none", which is fine because each row gets a temporary folder of its
// own; within one row the names must differ.
std::string zidud_model(const TempDir& dir, const std::string& name, const std::function<void(ZIdudModelBuilder&)>& build) {
  ZIdudModelBuilder b;
  build(b);
  b.write(dir / name);
  return dir / name;
}

// The model of a past finding (testsupport/fuzz_findings.hpp), written into `dir`.
std::string fuzz_finding(const TempDir& dir, const std::string& file) {
  // Looks the finding up by its file name. If the list has no such name, a failure is recorded and
  // the path of a file that was never written is returned, so that the row fails by name and not
  // by a crash here.
  for (const auto& finding : tflite_fuzz_findings()) {
    if (finding.file == file) return write_bytes(dir / file, finding.bytes);
  }
  ADD_FAILURE() << "no finding " << file;
  return dir / file;
}

// One model (or more) per row of the At a glance tables, by the row's format and text.
std::map<std::pair<std::string, std::string>, MakeRuns> refusal_models() {
  // The key must equal the README row's format and description character for character, backticks
  // and quotes included; the string literals that are split over lines join without anything
  // between them. A reworded row is noticed from both sides by the test below: the row finds no
  // model, and the model finds no row.
  std::map<std::pair<std::string, std::string>, MakeRuns> m;
  // Makes the common case of one model and one run. The model's path has to stand first and the
  // options behind it, because the test inserts "-o" and the output path right after the first
  // element.
  const auto one = [](std::string model, std::vector<std::string> options = {}) {
    std::vector<std::string> run{std::move(model)};
    run.insert(run.end(), options.begin(), options.end());
    return Runs{run};
  };
  // Every format.
  m[{"Every format", "A model whose sizes ask for more memory than it can justify"}] = [one](const TempDir& dir) {
    // The file stays tiny while asking for much: the shape initializer holds two 64-bit numbers,
    // and ConstantOfShape turns them into 2^14 x 2^14 = 2^28 elements, which at four bytes each
    // are 2^30 bytes. Adding x and returning y makes the constant one that the output depends on.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    b.initializer(tensor<std::int64_t>("shape", {2}, {std::int64_t{1} << 14, std::int64_t{1} << 14}));  // 1 GiB of floats
    b.node("ConstantOfShape", {"shape"}, {"c"});
    b.node("Add", {"x", "c"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "huge.onnx", b.finish()));
  };
  m[{"Every format", "A tar archive of more than 10,000 members or 32 GiB unpacked"}] = [one](const TempDir& dir) {
    // One member more than the 10,000 the row names. The members are empty, so this run exercises
    // the count and not the unpacked size.
    return one(tar_of_empty_files(dir / "many.tar", 10'001));
  };
  m[{"Every format", "A tar archive without \"saved_model.pb\" at its top or in `<its path without the tar suffixes>/"
                     "saved_model`, the two places a SavedModel is looked for (a packed NNEF folder, a SavedModel "
                     "folder archived under its own name); told from the member names, before anything is "
                     "unpacked"}] = [one](const TempDir& dir) {
    // The member lies in my_model/, which is neither the top of the archive nor
    // my_model/saved_model, the two places the row speaks of. The name of the archive matters,
    // because the second place is derived from it.
    return one(tar_of_empty_files(dir / "my_model.tar", {"my_model/saved_model.pb"}));
  };
  // The file holds the five letters "keras" and no real HDF5 data. The row is about which kind of
  // model is named, not about what a valid one contains.
  m[{"Every format", "Keras models, SavedModels, TensorFlow, PyTorch, MXNet and Caffe models"}] =
      [one](const TempDir& dir) { return one(dir.file("model.h5", "keras")); };
  m[{"Every format", "`--output-type int8` or `uint8` for a model output that is a float result with no quantisation grid"}] =
      [](const TempDir& dir) {
        // No QuantizeLinear or DequantizeLinear stands around the Relu, so nothing in the graph
        // gives y a scale or zero point that uint8 values could be written on.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 4});
        b.node("Relu", {"x"}, {"y"});
        b.output("y");
        return Runs{{write_bytes(dir / "float_output.onnx", b.finish()), "--output-type", "uint8"}};
      };
  m[{"Every format", "`--output-type int8` or `uint8` for a model output dequantised from int32 values (a bias)"}] =
      [](const TempDir& dir) {
        // The output b has a scale, 0.25, so the stored 40 stands for 10.0, but its stored values
        // are int32. That separates this row from the one above, where the output has no grid at
        // all. The second output y gives the graph a result that is computed from the input.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 4});
        b.initializer(tensor<std::int32_t>("bias", {4}, {1, -2, 3, 40}));
        b.initializer(tensor<float>("scale", {}, {0.25f}));
        b.node("DequantizeLinear", {"bias", "scale"}, {"b"});
        b.node("Add", {"x", "b"}, {"y"});
        b.output("b");
        b.output("y");
        return Runs{{write_bytes(dir / "bias_output.onnx", b.finish()), "--output-type", "int8"}};
      };
  m[{"Every format", "`--copy-layers` of a pair that the file would hold in two element types or on two quantisation "
                     "grids: a float source and an int8 target, a source that `--output-type int8` quantises and a "
                     "float target (a copy writes its source's stored elements as they are)"}] = [](const TempDir& dir) {
    // y = x + dequantised kq (int8) copied into kq; y = a QDQ relu copied into the float S under
    // --output-type int8.
    ONNXModelBuilder into_int8;
    // The source y and the target kq have the same shape, [1, 4], so the element types are what
    // stands in the way of the copy: y is computed as float and kq is stored as int8.
    into_int8.input("x", TP::FLOAT, {1, 4});
    into_int8.initializer(tensor<std::int8_t>("kq", {1, 4}, {10, -20, 30, 40}));
    into_int8.initializer(tensor<float>("s", {}, {0.05f}));
    into_int8.initializer(tensor<std::int8_t>("z", {}, {0}));
    into_int8.node("DequantizeLinear", {"kq", "s", "z"}, {"kd"});
    into_int8.node("Add", {"x", "kd"}, {"y"});
    into_int8.output("y");
    // Here the target S is a float and the source y comes out of a quantise and dequantise pair,
    // so --output-type int8 has a grid to put it on. Without that option both would be floats,
    // which is why the second run passes it and the first does not.
    ONNXModelBuilder typed;
    typed.input("x", TP::FLOAT, {1, 4});
    typed.initializer(tensor<float>("s", {}, {0.05f}));
    typed.initializer(tensor<std::int8_t>("z", {}, {0}));
    typed.initializer(tensor<float>("S", {1, 4}, {0.5f, -1.f, 0.25f, 2.f}));
    typed.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
    typed.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
    typed.node("Relu", {"xd"}, {"r"});
    typed.node("QuantizeLinear", {"r", "s", "z"}, {"rq"});
    typed.node("DequantizeLinear", {"rq", "s", "z"}, {"y"});
    // Reads S, and its result a is listed as an output, so that S belongs to what the outputs
    // need. A target that no output depends on could drop out of the converted graph before the
    // copy is considered.
    typed.node("Add", {"xd", "S"}, {"a0"});
    typed.node("QuantizeLinear", {"a0", "s", "z"}, {"aq"});
    typed.node("DequantizeLinear", {"aq", "s", "z"}, {"a"});
    typed.output("y");
    typed.output("a");
    return Runs{{write_bytes(dir / "into_int8.onnx", into_int8.finish()), "--copy-layers", "y:kq"},
                {write_bytes(dir / "typed.onnx", typed.finish()), "--copy-layers", "y:S", "--output-type", "int8"}};
  };
  m[{"Every format", "`--input-type` or `--output-type` for a model input or output of values the type asked cannot "
                     "hold: int32 or other integers than int8 and uint8 (a bias, an index; `--output-type uint8` on an "
                     "int32 output), plain integers without a quantisation grid, float16, float64 or bool elements"}] =
      [](const TempDir& dir) {
        // x int32 (plain integers) + c = y, int32.
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::INT32, {1, 4});
        const int c = b.constant<std::int32_t>("c", {1, 4}, {1, 2, 3, 4});
        const int y = b.tensor("y", TensorType::INT32, {1, 4});
        b.op(BuiltinOperator::ADD, {x, c}, {y}, ts::AddOptionsT());
        b.output(y);
        const std::string model = write_bytes(dir / "int32.tflite", b.finish());
        // One file is converted twice, once with the output option and once with the input option,
        // so both halves of the row are run on the same int32 tensors.
        return Runs{{model, "--output-type", "uint8"}, {model, "--input-type", "float32"}};
      };
  m[{"Every format", "`--quant-tensor` on a filter of one scale per channel whose weights, requantised to its largest "
                     "scale about each channel's zero point, leave the int8 range"}] = [](const TempDir& dir) {
    // Channel 0 has the largest scale and zero point 5: its weight -128 stands for -133 steps.
    ONNXModelBuilder b;
    // Channel 1 stays in range and shows that one channel is enough: its weight 1 at scale 0.05 is
    // 0.05, half a step of the largest scale 0.1. Channel 0 has the scale 0.1 already, so moving
    // its zero point from 5 to 0 is what pushes -128 to -133, below int8's -128.
    b.input("x", TP::FLOAT, {1, 1, 2, 2});
    b.initializer(tensor<float>("xs", {}, {0.02f}));
    b.initializer(tensor<std::int8_t>("xz", {}, {0}));
    b.initializer(tensor<std::int8_t>("wq", {2, 1, 1, 1}, {-128, 1}));
    b.initializer(tensor<float>("ws", {2}, {0.1f, 0.05f}));
    b.initializer(tensor<std::int8_t>("wz", {2}, {5, 0}));
    b.initializer(tensor<float>("ys", {}, {0.1f}));
    // The input and the output are both wrapped in quantise and dequantise pairs, and the filter
    // is dequantised along axis 0, its output channels. The Conv is thus quantised throughout,
    // with one scale per channel for the filter alone.
    b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xd"});
    b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}, {attribute("axis", std::int64_t{0})});
    b.node("Conv", {"xd", "w"}, {"c"});
    b.node("QuantizeLinear", {"c", "ys", "xz"}, {"cq"});
    b.node("DequantizeLinear", {"cq", "ys", "xz"}, {"y"});
    b.output("y");
    return Runs{{write_bytes(dir / "quant_tensor_range.onnx", b.finish()), "--quant-tensor"}};
  };
  m[{"Every format", "A depthwise convolution of 32,768 channels or more (TFLite, ONNX, NNEF): a layer holds its groups "
                     "in 16 bits"}] = [](const TempDir& dir) {
    // 32768 is 2^15, one more than the largest signed 16-bit number. It is the smallest channel
    // count the row covers, so a limit that is off by one would show here.
    constexpr std::int32_t kChannels = 32768;
    TFLiteModelBuilder tflite;
    const int x = tflite.input("x", TensorType::FLOAT32, {1, 1, 1, kChannels});
    // The TFLite filter keeps its channels last, [1, 1, 1, 32768], with a depth multiplier of 1.
    // The ONNX filter below puts them first with one input channel each, and its group attribute
    // equals the channel count, which is what makes that Conv depthwise.
    const int w = tflite.constant<float>("w", {1, 1, 1, kChannels}, std::vector<float>(kChannels, 0.5f));
    const int y = tflite.tensor("y", TensorType::FLOAT32, {1, 1, 1, kChannels});
    ts::DepthwiseConv2DOptionsT options;
    options.stride_h = options.stride_w = 1;
    options.depth_multiplier = 1;
    // The -1 in the operand list stands for an optional operand that is left out, here the bias.
    // Other convolutions and fully connected operators in these rows use it in the same way.
    tflite.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y}, options);
    tflite.output(y);
    ONNXModelBuilder onnx;
    onnx.input("x", TP::FLOAT, {1, kChannels, 1, 1});
    onnx.initializer(tensor<float>("w", {kChannels, 1, 1, 1}, std::vector<float>(kChannels, 0.5f)));
    onnx.node("Conv", {"x", "w"}, {"y"}, {attribute("group", std::int64_t{kChannels})});
    onnx.output("y");
    return Runs{{write_bytes(dir / "depthwise_32768.tflite", tflite.finish())},
                {write_bytes(dir / "depthwise_32768.onnx", onnx.finish())}};
  };
  m[{"Every format", "A stride of a convolution or pool, or a Slice step, of 2^31 or more (ONNX, NNEF; a TFLite stride "
                     "is at most 2^31 − 1): a layer holds them in 32 bits"}] = [](const TempDir& dir) {
    // 2^31 is one more than the largest signed 32-bit number, 2147483647. ONNX attributes and step
    // operands are 64-bit and NNEF writes its numbers as text, so all three files can state the
    // value without any overflow of their own.
    const std::vector<std::int64_t> strides{std::int64_t{1} << 31, 1};
    ONNXModelBuilder conv;
    conv.input("x", TP::FLOAT, {1, 2, 4, 4});
    conv.initializer(tensor<float>("w", {2, 2, 1, 1}, {1, 2, 3, 4}));
    conv.node("Conv", {"x", "w"}, {"y"}, {attribute("strides", strides)});
    conv.output("y");
    ONNXModelBuilder slice;
    slice.input("x", TP::FLOAT, {1, 2, 4, 4});
    slice.initializer(tensor<std::int64_t>("starts", {1}, {0}));
    slice.initializer(tensor<std::int64_t>("ends", {1}, {4}));
    slice.initializer(tensor<std::int64_t>("axes", {1}, {2}));
    // With start 0, end 4 and a step this large, the slice is well defined and picks row 0 alone.
    // What remains for the converter to object to is the size of the step, not an empty or
    // malformed slice.
    slice.initializer(tensor<std::int64_t>("steps", {1}, {std::int64_t{1} << 31}));
    slice.node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"y"});
    slice.output("y");
    return Runs{{write_bytes(dir / "stride_2_31.onnx", conv.finish())},
                {write_bytes(dir / "slice_step_2_31.onnx", slice.finish())},
                {nnef_graph(dir, "pool_stride_2_31",
                            "  output = max_pool(input, size = [1, 1, 1, 1], stride = [1, 1, 2147483648, 1]);")}};
  };
  m[{"Every format", "`--input-names` and `--output-names` giving one name to a model input and to an output of another tensor"}] =
      [](const TempDir& dir) {
        // The tensors x and y are different, with a Relu between them, yet both are to be called
        // p. Each option alone would be a plain renaming; the clash arises from the two together.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 4});
        b.node("Relu", {"x"}, {"y"});
        b.output("y");
        return Runs{{write_bytes(dir / "names.onnx", b.finish()), "--input-names", "p", "--output-names", "p"}};
      };
  m[{"Every format", "`--input-type` or `--output-type` that changes a model input which the model also lists as an "
                     "output, without `--output-names` giving that output a name of its own"}] = [](const TempDir& dir) {
    // The same tensor x is the input and, beside y, an output. The first run asks for the change
    // through --input-type, the second through --output-type, since either option reaches the
    // tensor that both lists share. Neither run passes --output-names.
    ONNXModelBuilder onnx;
    onnx.input("x", TP::FLOAT, {1, 4});
    onnx.node("Relu", {"x"}, {"y"});
    onnx.output("y");
    onnx.output("x");
    TFLiteModelBuilder tflite;
    const int x = tflite.input("x", TensorType::INT8, {1, 4}, Quant::per_tensor(0.02f, 3));
    const int y = tflite.tensor("y", TensorType::INT8, {1, 4}, Quant::per_tensor(0.02f, 3));
    tflite.op(BuiltinOperator::RELU, {x}, {y});
    tflite.output(y);
    tflite.output(x);
    return Runs{{write_bytes(dir / "x_out.onnx", onnx.finish()), "--input-type", "uint8"},
                {write_bytes(dir / "x_out.tflite", tflite.finish()), "--output-type", "float32"}};
  };
  m[{"Every format", "A constant of int64, uint64, uint32 or uint16 values that the file would hold (a model output, "
                     "such as an ONNX Shape result or an initializer listed as an output, or a constant a layer reads) "
                     "holding a value beyond int32, the type the file stores such integers in"}] =
      [one](const TempDir& dir) {
        // No node reads big; being listed as an output is what makes the file hold it. Its first
        // value fits easily and its second, 2^40, does not fit in 32 bits, so a check that looked
        // at the first element would miss it.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 4});
        b.initializer(tensor<std::int64_t>("big", {2}, {1, std::int64_t{1} << 40}));
        b.node("Relu", {"x"}, {"y"});
        b.output("y");
        b.output("big");
        return one(write_bytes(dir / "int64_beyond_int32.onnx", b.finish()));
      };
  m[{"Every format", "`--ext-constant` holding a finite number beyond float32's range, the type the file stores its "
                     "values in (`kx=1e39`)"}] = [](const TempDir& dir) {
    // The largest finite float32 is about 3.4e38, and both 1e39 and -1e300 are finite as doubles.
    // The second run places the value behind one that fits and makes it negative, so the list has
    // to be checked entry by entry and by magnitude.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    const std::string model = write_bytes(dir / "relu.tflite", b.finish());
    return Runs{{model, "--ext-constant", "kx=1e39"}, {model, "--ext-constant", "kx=0.5,-1e300"}};
  };
  m[{"Every format", "A model with nothing to convert: no graph (an empty ONNX file) or subgraph, a graph that lists "
                     "no outputs, a ZIdud graph none of whose nodes can be an output, a QNF file without outputs"}] =
      [](const TempDir& dir) {
        // Five ways of having no outputs, one per file. A file of no bytes is a valid protobuf
        // message with its fields absent, so empty.onnx parses and simply has no graph. The ONNX
        // and TFLite models have a graph with an input and no output, the ZIdud model has an input
        // node alone, and the NNEF graph declares an empty result list.
        ONNXModelBuilder onnx_inputs_only;
        onnx_inputs_only.input("x", TP::FLOAT, {1, 3});
        TFLiteModelBuilder tflite_inputs_only;
        tflite_inputs_only.input("x", TensorType::FLOAT32, {1, 4});
        const std::string nnef = dir / "no_outputs";
        write_nnef_folder(nnef, "version 1.0;\ngraph net( input ) -> ( )\n{\n  input = external(shape = [1, 4]);\n}\n");
        return Runs{{dir.file("empty.onnx", "")},
                    {write_bytes(dir / "no_outputs.onnx", onnx_inputs_only.finish())},
                    {write_bytes(dir / "no_outputs.tflite", tflite_inputs_only.finish())},
                    {zidud_model(dir, "inputs_only", [](ZIdudModelBuilder& b) { b.data_input("x", {1, 4}); })},
                    {nnef}};
      };
  // TFLite.
  m[{"TFLite", "An operator without importer (ARG_MAX, LSTM, GATHER, CUSTOM, ...) that the outputs depend on"}] =
      [one](const TempDir& dir) { return one(write_bytes(dir / "spectrum.tflite", spectrum_model())); };
  m[{"TFLite", "Tensor data outside the FlatBuffer (external buffers, files over 2 GiB), sparse tensors"}] =
      [](const TempDir& dir) {
        // The inline data is removed and replaced by an offset and a size, so that the buffer
        // points at bytes elsewhere; 16 bytes are the four floats of w. The second run leaves the
        // buffer alone and marks the tensor itself as sparse.
        return Runs{{tflite_add_of_constant(dir, "offset.tflite",
                                            [](TFLiteModelBuilder& b, int t) {
                                              auto& buffer = b.buffers()[b.tensors()[t].buffer];
                                              buffer.data.reset();
                                              buffer.offset = 4096;
                                              buffer.size = 16;
                                            })},
                    {tflite_add_of_constant(dir, "sparse.tflite",
                                            [](TFLiteModelBuilder& b, int t) { b.tensors()[t].sparse = true; })}};
      };
  m[{"TFLite", "A tensor without a name (the reader names every node after its tensor)"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    // The name member is left unset, so the tensor carries no name field at all. It is the
    // operator's output and the model's output, so the missing name belongs to a tensor the
    // conversion needs.
    TensorSpec nameless;  // no name field
    nameless.shape = std::vector<std::int32_t>{1, 4};
    const int y = b.tensor(nameless);
    b.op(BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    return one(write_bytes(dir / "nameless.tflite", b.finish()));
  };
  m[{"TFLite", "NEG, SIN, COS, ELU: written as layers of type none"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    // An ordinary float NEG without options. The operator is imported, which sets this row apart
    // from those about operators without an importer.
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::NEG, {x}, {y});
    b.output(y);
    return one(write_bytes(dir / "neg.tflite", b.finish()));
  };
  m[{"TFLite", "Quantisation with details (custom, blockwise, multi-axis)"}] = [one](const TempDir& dir) {
    // The per-tensor grid itself is an ordinary one, scale 0.5 and zero point 0. The details kind
    // set on top of it is what the row is about.
    return one(tflite_add_of_constant(dir, "details.tflite", [](TFLiteModelBuilder& b, int t) {
      Quant q = Quant::per_tensor(0.5f, 0);
      q.details = ts::QuantizationDetails::CustomQuantization;
      b.tensors()[t].quantization = q;
    }));
  };
  m[{"TFLite", "A quantised SOFTMAX with a beta other than 1"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    // The output uses the grid that TFLite prescribes for an int8 softmax: scale 1/256 and zero
    // point -128, so that -128 stands for 0 and 127 for 255/256. The grids are therefore in order,
    // and the beta of 2 is the remaining peculiarity.
    const int x = b.input("x", TensorType::INT8, {1, 9}, Quant::per_tensor(0.1f, 0));
    const int y = b.tensor("y", TensorType::INT8, {1, 9}, Quant::per_tensor(1.0f / 256, -128));
    ts::SoftmaxOptionsT options;
    options.beta = 2.0f;
    b.op(BuiltinOperator::SOFTMAX, {x}, {y}, options);
    b.output(y);
    return one(write_bytes(dir / "softmax.tflite", b.finish()));
  };
  m[{"TFLite", "A SOFTMAX of a tensor of rank 0 (a scalar constant, a MEAN over every axis), which has no axis to "
              "normalise"}] = [](const TempDir& dir) {
    Runs runs;
    // Two models: the softmax of a scalar constant, and of the mean over both axes of x. In the
    // second the index s is moved from the constant to the computed tensor m, so the code behind
    // the branch builds the SOFTMAX the same way for both.
    for (const bool mean : {false, true}) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {2, 3});
      int s = b.constant<float>("s", {}, {0.5f});
      if (mean) {
        const int axes = b.constant<std::int32_t>("axes", {2}, {0, 1});
        s = b.tensor("m", TensorType::FLOAT32, {});
        b.op(BuiltinOperator::MEAN, {x, axes}, {s}, ts::ReducerOptionsT{});
      }
      const int y = b.tensor("y", TensorType::FLOAT32, {});
      b.op(BuiltinOperator::SOFTMAX, {s}, {y}, ts::SoftmaxOptionsT{});
      // A second output computed from x. In the scalar case the SOFTMAX depends on a constant
      // alone, and r gives the model a result that depends on its input.
      const int r = b.tensor("r", TensorType::FLOAT32, {2, 3});
      b.op(BuiltinOperator::RELU, {x}, {r});
      b.output(y);
      b.output(r);
      runs.push_back({write_bytes(dir / (mean ? "softmax_of_mean.tflite" : "softmax_of_scalar.tflite"), b.finish())});
    }
    return runs;
  };
  m[{"TFLite", "CAST, L2_NORMALIZATION, FLOOR of non-constant data (no QNF layer)"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    // The float input is cast to int32 and the result is the model's output, so the cast can
    // neither be computed at conversion nor left out as unused.
    const int y = b.tensor("y", TensorType::INT32, {1, 4});
    b.op(BuiltinOperator::CAST, {x}, {y});
    b.output(y);
    return one(write_bytes(dir / "cast.tflite", b.finish()));
  };
  m[{"TFLite", "A FILL whose value the model computes (no QNF layer fills a tensor: the converter computes each FILL "
              "into a constant when it converts, which a value known only when the model runs does not allow)"}] =
      [one](const TempDir& dir) {
        TFLiteModelBuilder b;
        // The dimensions are constant, so the extents [2, 3] are known; the value is a model input
        // of rank 0. That leaves the value as the one thing that conversion cannot know.
        const int v = b.input("v", TensorType::FLOAT32, {});
        const int dims = b.constant<std::int32_t>("dims", {2}, {2, 3});
        const int y = b.tensor("y", TensorType::FLOAT32, {2, 3});
        b.op(BuiltinOperator::FILL, {dims, v}, {y});
        b.output(y);
        return one(write_bytes(dir / "fill_of_input.tflite", b.finish()));
      };
  // x [1, 4] -> RELU -> a -> ADD(a, a) fusing RELU_N1_TO_1 -> y; the output is y, or a.
  const auto fused = [](const TempDir& dir, bool output_needs_it) {
    // The flag decides which tensor is the output. With y the ADD is needed. With a, the ADD and
    // its fused activation hang on a branch that leads to no output, although the operator is
    // still in the file. Two rows share this model and differ in nothing else.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    const int a = b.tensor("a", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::RELU, {x}, {a});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    ts::AddOptionsT add;
    add.fused_activation_function = ts::ActivationFunctionType::RELU_N1_TO_1;
    b.op(BuiltinOperator::ADD, {a, a}, {y}, add);
    b.output(output_needs_it ? y : a);
    return write_bytes(dir / "fused.tflite", b.finish());
  };
  m[{"TFLite", "A fused activation without QNF form (RELU_N1_TO_1, SIGN_BIT) that the outputs need"}] =
      [one, fused](const TempDir& dir) { return one(fused(dir, true)); };
  m[{"TFLite", "The same on a branch that no output needs"}] = [one, fused](const TempDir& dir) {
    return one(fused(dir, false));
  };
  m[{"TFLite", "A FULLY_CONNECTED whose weights are not two-dimensional"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 8});
    // The filter has 4 x 2 x 1 x 4 = 32 values, as many as 4 units over 8 inputs need. The element
    // count therefore fits and the number of dimensions alone is out of line.
    const int w = b.constant<float>("w", {4, 2, 1, 4}, std::vector<float>(32, 0.25f));
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y}, ts::FullyConnectedOptionsT());
    b.output(y);
    return one(write_bytes(dir / "fc.tflite", b.finish()));
  };
  m[{"TFLite", "A STRIDED_SLICE with a negative stride on computed data (a model input, or a tensor an operator computes)"}] =
      [one](const TempDir& dir) {
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, {1, 4});
        // This reverses axis 1 completely. The end -5 counts from behind: -5 + 4 = -1, one place
        // before index 0, so the slice takes the entries 3, 2, 1 and 0. Axis 0 is taken whole with
        // stride 1. An end of -1 would instead have meant index 3 and left nothing.
        const int begin = b.constant<std::int32_t>("begin", {2}, {0, 3});
        const int end = b.constant<std::int32_t>("end", {2}, {1, -5});
        const int strides = b.constant<std::int32_t>("strides", {2}, {1, -1});
        const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
        b.op(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y}, ts::StridedSliceOptionsT());
        b.output(y);
        return one(write_bytes(dir / "reversed.tflite", b.finish()));
      };
  m[{"TFLite", "A STRIDED_SLICE with an ellipsis or new-axis mask (a bit of ellipsis_mask or new_axis_mask set for a "
              "listed axis)"}] = [](const TempDir& dir) {
    Runs runs;
    // The begin, end and strides describe an ordinary slice, rows 0 to 1 and columns 1 to 2, which
    // would give the recorded [2, 2]. Setting bit 0 of one mask or the other changes the meaning
    // of the first listed axis, and each run sets one of the two.
    for (const bool ellipsis : {false, true}) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {2, 4});
      const int begin = b.constant<std::int32_t>("begin", {2}, {0, 1});
      const int end = b.constant<std::int32_t>("end", {2}, {2, 3});
      const int strides = b.constant<std::int32_t>("strides", {2}, {1, 1});
      const int y = b.tensor("y", TensorType::FLOAT32, {2, 2});
      ts::StridedSliceOptionsT o;
      (ellipsis ? o.ellipsis_mask : o.new_axis_mask) = 1;
      b.op(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y}, o);
      b.output(y);
      runs.push_back({write_bytes(dir / (ellipsis ? "ellipsis.tflite" : "new_axis.tflite"), b.finish())});
    }
    return runs;
  };
  m[{"TFLite", "A CONV_2D, DEPTHWISE_CONV_2D or TRANSPOSE_CONV filter that is no constant: a model input, computed "
              "from one, or computed from constants alone by an operator the converter does not compute when it "
              "converts (a convolution, SPACE_TO_BATCH_ND, a PAD of negative amounts, an operator of quantised "
              "integers whose result holds integers without a grid)"}] = [](const TempDir& dir) {
    // The filter [2, 1, 1, 3] of the conv y: the model input x, and the conv of constants k by kw.
    Runs runs;
    for (const bool input : {true, false}) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 3});
      ts::Conv2DOptionsT o;
      o.stride_h = o.stride_w = 1;
      const int f =
          input ? b.input("f", TensorType::FLOAT32, {2, 1, 1, 3}) : b.tensor("f", TensorType::FLOAT32, {2, 1, 1, 3});
      if (!input) {
        const int k = b.constant<float>("k", {2, 1, 1, 3}, {1, 2, 3, 4, 5, 6});
        // This is the 3 x 3 identity as three 1 x 1 filters, so the convolution of k by kw would
        // give back k itself. The filter f thus depends on constants alone, and still has no
        // constant data of its own in the file.
        const int kw = b.constant<float>("kw", {3, 1, 1, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        b.op(BuiltinOperator::CONV_2D, {k, kw, -1}, {f}, o);
      }
      const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
      // The same convolution closes both models, and f is the one thing that differs: a second
      // model input, or the result of the convolution of constants above.
      b.op(BuiltinOperator::CONV_2D, {x, f, -1}, {y}, o);
      b.output(y);
      runs.push_back({write_bytes(dir / (input ? "filter_input.tflite" : "filter_conv.tflite"), b.finish())});
    }
    return runs;
  };
  m[{"TFLite", "A SPACE_TO_BATCH_ND read by anything but a CONV_2D or DEPTHWISE_CONV_2D of stride and dilation 1 "
              "whose batched result a BATCH_TO_SPACE_ND of the same block shape alone reads (that result no model "
              "output nor requested subgraph output), or whose own result is a model output"}] =
      [](const TempDir& dir) {
        // A pool between the pair; a convolution whose batched result is the output, nothing closing it.
        Runs runs;
        // The first model has the pair complete but the wrong operator between its halves; the
        // second has the right operator but no closing half, since the batched p is the model's
        // output. Each breaks one of the row's conditions and keeps the others.
        for (const bool conv : {false, true}) {
          TFLiteModelBuilder b;
          const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
          // A 2 x 2 block turns [1, 4, 4, 2] into [4, 2, 2, 2]: four times the batch, half the
          // height and width. The same zeros serve as the paddings of the first operator and as
          // the crops of the second.
          const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
          const int zeros = b.constant<std::int32_t>("zeros", {2, 2}, {0, 0, 0, 0});
          const int s = b.tensor("s", TensorType::FLOAT32, {4, 2, 2, 2});
          const int p = b.tensor("p", TensorType::FLOAT32, {4, 2, 2, 2});
          b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, zeros}, {s});
          if (conv) {
            const int w = b.constant<float>("w", {2, 1, 1, 2}, {1, 0, 0, 1});
            ts::Conv2DOptionsT o;
            o.stride_h = o.stride_w = 1;
            b.op(BuiltinOperator::CONV_2D, {s, w, -1}, {p}, o);
            b.output(p);
          } else {
            ts::Pool2DOptionsT pool;
            // A 1 x 1 window with stride 1 leaves the extents as they are, so the shapes on both
            // sides of the pool agree with the pair and the kind of operator is what is left to
            // refuse.
            pool.filter_height = pool.filter_width = pool.stride_h = pool.stride_w = 1;
            b.op(BuiltinOperator::MAX_POOL_2D, {s}, {p}, pool);
            const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
            b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {p, block, zeros}, {y});
            b.output(y);
          }
          runs.push_back({write_bytes(dir / (conv ? "conv_output.tflite" : "pair.tflite"), b.finish())});
        }
        return runs;
      };
  m[{"TFLite", "A BATCH_TO_SPACE_ND without that pair in front of it"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    // The batched tensor [4, 2, 2, 2] is the model input itself, so there is no SPACE_TO_BATCH_ND
    // from which the pair could start.
    const int x = b.input("x", TensorType::FLOAT32, {4, 2, 2, 2});
    const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
    const int zeros = b.constant<std::int32_t>("zeros", {2, 2}, {0, 0, 0, 0});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
    b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {x, block, zeros}, {y});
    b.output(y);
    return one(write_bytes(dir / "batch_to_space.tflite", b.finish()));
  };
  m[{"TFLite", "A BATCH_TO_SPACE_ND whose crops leave nothing of the dilated convolution's result"}] =
      [one](const TempDir& dir) {
        // A 1 x 1 convolution between the pair keeps the 4 x 4 input's extent; the crops take 4 rows.
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
        const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
        const int zeros = b.constant<std::int32_t>("zeros", {2, 2}, {0, 0, 0, 0});
        // Undoing the 2 x 2 blocks gives back 4 rows and 4 columns. Cropping 2 rows at the top and
        // 2 at the bottom leaves 4 - 2 - 2 = 0 rows, while the columns are not cropped, which is
        // why y is recorded as [1, 0, 4, 2].
        const int crops = b.constant<std::int32_t>("crops", {2, 2}, {2, 2, 0, 0});
        const int s = b.tensor("s", TensorType::FLOAT32, {4, 2, 2, 2});
        const int c = b.tensor("c", TensorType::FLOAT32, {4, 2, 2, 2});
        const int y = b.tensor("y", TensorType::FLOAT32, {1, 0, 4, 2});
        b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, zeros}, {s});
        const int w = b.constant<float>("w", {2, 1, 1, 2}, {1, 0, 0, 1});
        ts::Conv2DOptionsT o;
        o.stride_h = o.stride_w = 1;
        b.op(BuiltinOperator::CONV_2D, {s, w, -1}, {c}, o);
        b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {c, block, crops}, {y});
        b.output(y);
        return one(write_bytes(dir / "cropped_away.tflite", b.finish()));
      };
  m[{"TFLite", "A CONV_2D, DEPTHWISE_CONV_2D, TRANSPOSE_CONV, AVERAGE_POOL_2D or MAX_POOL_2D without its options "
              "table (whose defaults give a stride, and a pool size, of 0), or whose options table gives a stride, "
              "dilation or pool size below 1"}] = [](const TempDir& dir) {
    // The operator is added without an options argument, so the file has no table to read a stride
    // or window from. The second run covers the other half of the row with a stored model whose
    // table is present.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
    b.op(BuiltinOperator::MAX_POOL_2D, {x}, {y});
    b.output(y);
    return Runs{{write_bytes(dir / "pool_without_options.tflite", b.finish())},
                {fuzz_finding(dir, "finding_max_pool_window_0.tflite")}};
  };
  m[{"TFLite", "An options table holding a code TFLite does not define: a padding other than SAME (0) and VALID (1), "
              "a FULLY_CONNECTED weights format or a bias type"}] = [one](const TempDir& dir) {
    return one(fuzz_finding(dir, "finding_max_pool_padding_7.tflite"));
  };
  m[{"TFLite", "A FULLY_CONNECTED whose weights are stored shuffled (SHUFFLED4x16INT8) that the outputs need"}] =
      [one](const TempDir& dir) {
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, {1, 8});
        // The shape [4, 8] suits 8 inputs and 4 units, and the values are plain floats. The
        // weights format set in the options is the one departure from a convertible layer, as
        // opposed to the row about weights of another rank.
        const int w = b.constant<float>("w", {4, 8}, std::vector<float>(32, 0.25f));
        const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
        ts::FullyConnectedOptionsT options;
        options.weights_format = ts::FullyConnectedOptionsWeightsFormat::SHUFFLED4x16INT8;
        b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y}, options);
        b.output(y);
        return one(write_bytes(dir / "shuffled.tflite", b.finish()));
      };
  m[{"TFLite", "A VALID window larger than the input: AVERAGE_POOL_2D, MAX_POOL_2D, and CONV_2D or "
              "DEPTHWISE_CONV_2D (its taps spread by the dilation)"}] = [one](const TempDir& dir) {
    // A dilation of 3 spreads the 3 taps over 1 + (3 - 1) x 3 = 7 entries, more than the 5 rows
    // and the 6 columns. Undilated, the 3 x 3 window would fit, so the check has to use the spread
    // extent and not the filter's own.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 5, 6, 3});
    const int w = b.constant<float>("w", {4, 3, 3, 3}, std::vector<float>(108, 0.25f));
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 2, 4});
    ts::Conv2DOptionsT options;
    options.padding = ts::Padding::VALID;
    options.stride_h = options.stride_w = 1;
    options.dilation_h_factor = options.dilation_w_factor = 3;
    b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, options);
    b.output(y);
    return one(write_bytes(dir / "dilated_past_the_input.tflite", b.finish()));
  };
  m[{"TFLite", "A DEPTHWISE_CONV_2D whose depth multiplier is below 1 or does not divide its output channels"}] =
      [one](const TempDir& dir) {
        // The filter and both tensors have 2 channels, which would suit a multiplier of 1. The 0
        // in the options is what disagrees with them.
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
        const int w = b.constant<float>("w", {1, 1, 1, 2}, {0.5f, 0.25f});
        const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
        ts::DepthwiseConv2DOptionsT options;
        options.stride_h = options.stride_w = 1;
        options.depth_multiplier = 0;
        b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y}, options);
        b.output(y);
        return one(write_bytes(dir / "multiplier_0.tflite", b.finish()));
      };
  m[{"TFLite", "A grouped CONV_2D: a filter that takes a part of the input's channels (input channels / groups, "
              "the groups dividing the output channels), the form TFLite gives a grouped convolution; the "
              "converter takes a grouped convolution only as a DEPTHWISE_CONV_2D"}] = [one](const TempDir& dir) {
    // The filter's last extent is 2 while the input has 4 channels, so it describes 4 / 2 = 2
    // groups, and those divide the 2 output channels. This is a valid grouped convolution and not
    // a filter of mismatched channels.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 4});
    const int w = b.constant<float>("w", {2, 1, 1, 2}, {0.5f, 0.25f, -1, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
    ts::Conv2DOptionsT options;
    options.stride_h = options.stride_w = 1;
    b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y}, options);
    b.output(y);
    return one(write_bytes(dir / "grouped_conv.tflite", b.finish()));
  };
  m[{"TFLite", "An axis outside the rank of the operands: CONCATENATION, PACK and UNPACK axes, SPLIT, SPLIT_V, MEAN "
              "and EXPAND_DIMS axis operands, SQUEEZE dimensions, TRANSPOSE permutation entries"}] =
      [one](const TempDir& dir) { return one(fuzz_finding(dir, "finding_concatenation_axis_9.tflite")); };
  m[{"TFLite", "A TRANSPOSE whose permutation does not name each axis of its input once (an axis twice, or fewer or "
              "more entries than axes)"}] = [](const TempDir& dir) {
    // For an input of rank 2, {0, 0} has the right length but names axis 0 twice and axis 1 never,
    // and {1} names a valid axis but is one entry short. The permutation's own shape is taken from
    // the number of entries.
    const auto transpose = [&](const std::string& name, const std::vector<std::int32_t>& perm) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {4, 5});
      const int p = b.constant<std::int32_t>("perm", {static_cast<std::int32_t>(perm.size())}, perm);
      const int y = b.tensor("y", TensorType::FLOAT32, {4, 4});
      b.op(BuiltinOperator::TRANSPOSE, {x, p}, {y});
      b.output(y);
      return write_bytes(dir / (name + ".tflite"), b.finish());
    };
    return Runs{{transpose("twice", {0, 0})}, {transpose("short", {1})}};
  };
  m[{"TFLite", "A SPLIT_V whose sizes do not cover its axis: without a -1 size they sum to another extent than the "
              "axis', beside a -1 they sum past it, or a size below 0 other than one -1"}] = [](const TempDir& dir) {
    // The axis has extent 6, and the three calls miss it in different ways. The sizes {2, 3} sum
    // to 5. In {7, -1} the given size is already past 6, so nothing is left for the -1. In {-2, 8}
    // the sum is 6 as it should be, and one size is negative without being -1.
    const auto split_v = [&](const std::string& name, const std::vector<std::int32_t>& sizes) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {2, 6});
      const int s = b.constant<std::int32_t>("sizes", {2}, sizes);
      const int axis = b.constant<std::int32_t>("axis", {}, {1});
      const int y0 = b.tensor("y0", TensorType::FLOAT32, {2, 2});
      const int y1 = b.tensor("y1", TensorType::FLOAT32, {2, 3});
      b.op(BuiltinOperator::SPLIT_V, {x, s, axis}, {y0, y1});
      b.output(y0);
      b.output(y1);
      return write_bytes(dir / (name + ".tflite"), b.finish());
    };
    return Runs{{split_v("short", {2, 3})}, {split_v("past", {7, -1})}, {split_v("negative", {-2, 8})}};
  };
  m[{"TFLite", "A PAD or PADV2 whose paddings do not hold one [before, after] row per dimension of its input (empty "
              "paddings, of shape [0, 2], for an input that is no scalar)"}] = [](const TempDir& dir) {
    // The input has two dimensions, so two rows would be right, and paddings of 1 would then give
    // the recorded [4, 5]. The runs use 0, 1 and 3 rows. The vector is sized from the row count,
    // so the constant is well formed in each case and is empty for 0 rows.
    const auto pad = [&](const std::string& name, std::int32_t rows) {
      TFLiteModelBuilder b;
      const int x = b.input("x", TensorType::FLOAT32, {2, 3});
      const int p = b.constant<std::int32_t>("paddings", {rows, 2}, std::vector<std::int32_t>(static_cast<std::size_t>(rows) * 2, 1));
      const int y = b.tensor("y", TensorType::FLOAT32, {4, 5});
      b.op(BuiltinOperator::PAD, {x, p}, {y});
      b.output(y);
      return write_bytes(dir / (name + ".tflite"), b.finish());
    };
    return Runs{{pad("empty", 0)}, {pad("one_row", 1)}, {pad("three_rows", 3)}};
  };
  m[{"TFLite", "A PADV2, or a PAD of three operands, of integer data whose fill lies beyond the 16-bit integers "
              "and equals no 32-bit float (2^24 + 1, int32's largest; a fill such as 100000 converts)"}] =
      [](const TempDir& dir) {
        // PAD and PADV2 fill alike with a third operand.
        const auto padded = [&](const std::string& name, BuiltinOperator op, std::int32_t fill) {
          // 2^24 + 1 = 16777217 is the first positive integer that float32 cannot represent, and
          // 2147483647 rounds to 2147483648 there. A fill of 100000 is past 16 bits too, but is
          // below 2^24 and therefore exact.
          TFLiteModelBuilder b;
          const int x = b.input("x", TensorType::INT32, {1, 2});
          const int p = b.constant<std::int32_t>("paddings", {2, 2}, {0, 0, 1, 1});
          const int v = b.constant<std::int32_t>("fill", {}, {fill});
          const int y = b.tensor("y", TensorType::INT32, {1, 4});
          if (op == BuiltinOperator::PADV2) {
            b.op(op, {x, p, v}, {y}, ts::PadV2OptionsT());
          } else {
            b.op(op, {x, p, v}, {y});
          }
          b.output(y);
          return write_bytes(dir / (name + ".tflite"), b.finish());
        };
        return Runs{{padded("past_2_24", BuiltinOperator::PADV2, (1 << 24) + 1)},
                    {padded("int32_max", BuiltinOperator::PADV2, 2147483647)},
                    {padded("pad_int32_max", BuiltinOperator::PAD, 2147483647)}};
      };
  m[{"TFLite", "A FLOAT64 tensor holding a finite value beyond float32's range, the type the file stores floats in "
              "(1e300, which float32 rounds to infinity)"}] = [one](const TempDir& dir) {
    // A constant that the model lists as an output, beside x -> RELU -> y.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 2});
    b.op(BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    b.output(b.constant<double>("c", {2}, {0.5, 1e300}));
    return one(write_bytes(dir / "float64.tflite", b.finish()));
  };
  m[{"TFLite", "A window whose padding (or a TRANSPOSE_CONV's crop) on a side leaves 32 bits (a stride or dilation "
              "near 2^31)"}] = [one](const TempDir& dir) {
    return one(fuzz_finding(dir, "finding_transpose_conv_stride_2147483647.tflite"));
  };
  m[{"TFLite", "A CONCATENATION of inputs of different ranks, or whose extents differ off its axis"}] =
      [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    // An axis of -1 names the last axis, which is axis 3 for x and axis 2 for z. The two ranks
    // therefore disagree about which axis the result is joined along, although the extents 4, 4
    // and 2 are the same.
    const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
    const int z = b.input("z", TensorType::FLOAT32, {4, 4, 2});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 4});
    ts::ConcatenationOptionsT options;
    options.axis = -1;
    b.op(BuiltinOperator::CONCATENATION, {x, z}, {y}, options);
    b.output(y);
    return one(write_bytes(dir / "concatenation_ranks.tflite", b.finish()));
  };
  m[{"TFLite", "Constant operands whose result, computed at import, has extents too large to address (a broadcast of "
              "empty constants, an empty FILL)"}] = [](const TempDir& dir) {
    return Runs{{fuzz_finding(dir, "finding_broadcast_of_empty_fills.tflite")},
                {fuzz_finding(dir, "finding_broadcast_strides_overflow.tflite")}};
  };
  m[{"TFLite", "A model input of bool, float16, string or complex elements that nothing the outputs need reads"}] =
      [one](const TempDir& dir) {
        // The input flag is declared and read by no operator, while y depends on x alone. A
        // model's inputs are part of its interface, so the unread one still counts.
        TFLiteModelBuilder b;
        const int x = b.input("x", TensorType::FLOAT32, {1, 4});
        b.input("flag", TensorType::BOOL, {1});
        const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
        b.op(BuiltinOperator::RELU, {x}, {y});
        b.output(y);
        return one(write_bytes(dir / "flag.tflite", b.finish()));
      };
  // ONNX.
  m[{"ONNX", "An operator without importer that the outputs depend on"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    b.node("Sin", {"x"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "sin.onnx", b.finish()));
  };
  m[{"ONNX", "Initializers stored outside the model file (external data)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    // The tensor declares two elements and carries none, and its data location says that they are
    // stored elsewhere. No external file is written, so the refusal has to come from the
    // declaration.
    b.input("x", TP::FLOAT, {1, 2});
    onnx::TensorProto w = tensor<float>("w", {2}, {}, Storage::typed);
    w.set_data_location(TP::EXTERNAL);
    b.initializer(w);
    b.node("Add", {"x", "w"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "external.onnx", b.finish()));
  };
  m[{"ONNX", "A model of 2 GiB or more (file or bytes)"}] = [one](const TempDir& dir) {
    // Starts from an empty file and extends it to 2^31 bytes, exactly the 2 GiB at which the row
    // begins. The content reads as zeros and is no valid model, so the run is about the size
    // alone.
    const std::string path = dir.file("big.onnx", "");
    std::filesystem::resize_file(path, std::uintmax_t{1} << 31);  // sparse: no disk space taken
    return one(path);
  };
  m[{"ONNX", "A tensor defined twice (two nodes, or an initializer and a node)"}] = [one](const TempDir& dir) {
    // Both nodes are valid on their own and both write y, which is also the output. Which of the
    // two results the output means is undecided.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2});
    b.node("Relu", {"x"}, {"y"});
    b.node("Sigmoid", {"x"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "twice.onnx", b.finish()));
  };
  m[{"ONNX", "A node reading a tensor nothing defines"}] = [one](const TempDir& dir) {
    // The node reads z, while the graph declares x. Nothing else in the model mentions z.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2});
    b.node("Relu", {"z"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "undefined.onnx", b.finish()));
  };
  m[{"ONNX", "A Cast of a computed tensor (no QNF layer casts; a Cast of a constant is computed when the model "
             "converts)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    b.node("Cast", {"x"}, {"y"}, {attribute("to", std::int64_t{TP::INT32})});
    b.output("y");
    return one(write_bytes(dir / "cast.onnx", b.finish()));
  };
  m[{"ONNX", "A Gather whose indices the model computes (the converter reads the indices when it converts, to pick "
             "the entries)"}] = [one](const TempDir& dir) {
    // The second input i takes the place that an initializer would normally fill, so the indices
    // are unknown until the model runs.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    b.input("i", TP::INT64, {1});
    b.node("Gather", {"x", "i"}, {"y"}, {attribute("axis", std::int64_t{1})});
    b.output("y");
    return one(write_bytes(dir / "gather_by_input.onnx", b.finish()));
  };
  m[{"ONNX", "A weight given only as a sparse initializer"}] = [one](const TempDir& dir) {
    // The values tensor carries the name W under which MatMul reads the weight. The indices say
    // where its single value 3 goes, entry 0 of the 2 x 2 matrix that the two dims describe. No
    // dense initializer of that name exists.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2});
    auto* sparse = b.graph().add_sparse_initializer();
    *sparse->mutable_values() = tensor<float>("W", {1}, {3});
    *sparse->mutable_indices() = tensor<std::int64_t>("W_indices", {1}, {0});
    sparse->add_dims(2);
    sparse->add_dims(2);
    b.node("MatMul", {"x", "W"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "sparse.onnx", b.finish()));
  };
  m[{"ONNX", "A Clip whose bounds are not the constants 0 and 6"}] = [one](const TempDir& dir) {
    // Both bounds are constants, so they can be read at conversion; they are -1 and 1, where a
    // layer for this range would need 0 and 6.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2});
    b.initializer(tensor<float>("lo", {1}, {-1.0f}));
    b.initializer(tensor<float>("hi", {1}, {1.0f}));
    b.node("Clip", {"x", "lo", "hi"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "clip.onnx", b.finish()));
  };
  m[{"ONNX", "A Clip of quantised integers whose bounds do not stand for 0 and 6 on their grid"}] =
      [one](const TempDir& dir) {
        // The bounds look like 0 and 6 but are stored integers. At scale 0.1 and zero point 128
        // they stand for (0 - 128) x 0.1 = -12.8 and (6 - 128) x 0.1 = -12.2. The real bounds 0
        // and 6 would be stored as 128 and 188.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 2});
        b.initializer(tensor<float>("s", {}, {0.1f}));
        b.initializer(tensor<std::uint8_t>("z", {}, {128}));
        b.initializer(tensor<std::uint8_t>("lo", {}, {0}));
        b.initializer(tensor<std::uint8_t>("hi", {}, {6}));
        b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
        b.node("Clip", {"q", "lo", "hi"}, {"c"});
        b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
        b.output("y");
        return one(write_bytes(dir / "quantised_clip.onnx", b.finish()));
      };
  m[{"ONNX", "A model input of float16, bfloat16, string or complex elements"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT16, {1, 4});
    b.node("Relu", {"x"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "half.onnx", b.finish()));
  };
  m[{"ONNX", "A tensor of bool elements that the converted graph keeps (a constant the outputs need)"}] =
      [one](const TempDir& dir) {
        // No node reads flags, and it is held because it is listed as an output. Its bytes are
        // passed directly, one per element, together with the element type.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 2});
        b.initializer(tensor_bytes("flags", TP::BOOL, {2}, std::vector<std::uint8_t>{1, 0}));
        b.node("Relu", {"x"}, {"y"});
        b.output("y");
        b.output("flags");
        return one(write_bytes(dir / "bool_output.onnx", b.finish()));
      };
  m[{"ONNX", "A model input of another rank than 4 that leaves a dimension besides the batch open"}] =
      [one](const TempDir& dir) {
        // The batch N may stay open, but the second dimension T is open too. The run passes a
        // --default-shape of four extents, which has no meaning for an input of rank 3, so the
        // option does not fill the gap.
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {"N", "T", 5});
        b.node("Relu", {"x"}, {"y"});
        b.output("y");
        return one(write_bytes(dir / "rank3_open.onnx", b.finish()), {"--default-shape", "1,6,5,3"});
      };
  m[{"ONNX", "A node whose operands, or what it asks of them, the default shape of a model input does not fit (the "
             "input records no shape or leaves dimensions besides the batch open, and the node reads it directly or "
             "through others): Add, Sub, Mul, Div and Pow operands that do not broadcast, Concat operands of other "
             "extents, a Split, Squeeze, Transpose, Resize or Reshape its input's extents or rank cannot serve, a "
             "Gather index or Pad amounts its input's extents or rank do not hold, a Conv, Gemm or MatMul of other "
             "channels or of an input of another rank, a Conv or pooling window its input's extents do not fit"}] =
      [](const TempDir& dir) {
    // Two inputs without a shape meet at an Add, one through a Conv (NCHW); an input of open
    // dimensions meets a constant of two entries at a Mul.
    ONNXModelBuilder two;
    // Clearing the shape leaves the inputs with an element type and nothing else, which is
    // different from a shape of rank 0. The option given with this model then supplies the extents
    // of both inputs.
    for (const char* name : {"a", "b"}) two.input(name, TP::FLOAT, {}).mutable_type()->mutable_tensor_type()->clear_shape();
    // The filter takes 3 channels and makes 2, and the padding of 1 keeps the height and width
    // under its 3 x 3 window. The default shape suits the Conv, and the 2 channels of c are what
    // meets the other input at the Add.
    two.initializer(tensor<float>("w", {2, 3, 3, 3}, std::vector<float>(54, 0.5f)));
    two.node("Conv", {"a", "w"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
    two.node("Add", {"c", "b"}, {"y"});
    two.output("y");
    ONNXModelBuilder open;
    open.input("x", TP::FLOAT, {"d0", "d1", "d2", "d3"});
    // Broadcasting lines the two entries of k up with the last dimension of x, so the Mul works
    // for an extent of 1 or 2 there and for no other.
    open.initializer(tensor<float>("k", {2}, {1, 2}));
    open.node("Mul", {"k", "x"}, {"y"});
    open.output("y");
    // An input of open dimensions meets a Resize whose sampling no rule of the layer follows
    // at the default width.
    ONNXModelBuilder resize;
    resize.input("x", TP::FLOAT, {1, "c", "h", "w"});
    // Only the last axis is scaled, by 2. The empty string among the Resize operands stands for
    // the region of interest, which is left out, so that the scales keep their place as the third
    // operand.
    resize.initializer(tensor<float>("s", {4}, {1, 1, 1, 2}));
    resize.node("Resize", {"x", "", "s"}, {"y"},
                {attribute("mode", std::string("linear")),
                 attribute("coordinate_transformation_mode", std::string("align_corners"))});
    resize.output("y");
    // An input of open dimensions whose second entry of axis 0 a Gather picks (the batch
    // holds one), and an input without a shape padded as a tensor of rank 3.
    ONNXModelBuilder gather;
    gather.input("x", TP::FLOAT, {"d0", "d1", "d2", "d3"});
    // A scalar index picks one entry and drops the axis. The Gather below gives no axis attribute,
    // so it works along axis 0, the batch.
    gather.initializer(tensor<std::int64_t>("i", {}, {1}));
    gather.node("Gather", {"x", "i"}, {"y"});
    gather.output("y");
    ONNXModelBuilder pad;
    pad.input("x", TP::FLOAT, {}).mutable_type()->mutable_tensor_type()->clear_shape();
    // Pads come as the amounts before the data for each axis, followed by the amounts after it, so
    // six numbers describe a tensor of rank 3: one on each side of its last two axes. An input
    // taken as rank 4 would need eight.
    pad.initializer(tensor<std::int64_t>("p", {6}, {0, 1, 1, 0, 1, 1}));
    pad.node("Pad", {"x", "p"}, {"y"});
    pad.output("y");
    return Runs{{write_bytes(dir / "two_at_add.onnx", two.finish()), "--default-shape", "1,4,6,3"},
                {write_bytes(dir / "open_at_mul.onnx", open.finish())},
                {write_bytes(dir / "open_at_resize.onnx", resize.finish())},
                {write_bytes(dir / "open_at_gather.onnx", gather.finish())},
                {write_bytes(dir / "unshaped_at_pad.onnx", pad.finish())}};
  };
  m[{"ONNX", "A computed tensor without elements (an extent of 0, such as a Slice that leaves nothing) that the "
             "outputs need, whichever node reads it"}] = [one](const TempDir& dir) {
    // A start and an end of 5 on axis 3 select nothing, so s is [1, 3, 8, 0]. The pool behind it
    // would average no elements, and the output depends on it.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 8, 8});
    for (const auto& [name, value] : {std::pair{"starts", 5}, {"ends", 5}, {"axes", 3}}) {
      b.initializer(tensor<std::int64_t>(name, {1}, {value}));
    }
    b.node("Slice", {"x", "starts", "ends", "axes"}, {"s"});
    b.node("GlobalAveragePool", {"s"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "empty_slice.onnx", b.finish()));
  };
  m[{"ONNX", "A convolution whose filter the model computes"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 8, 8});
    // Declaring w as an input with the shape of a filter makes it valid ONNX, with the weight
    // arriving when the model runs.
    b.input("w", TP::FLOAT, {2, 3, 1, 1});
    b.node("Conv", {"x", "w"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "computed_filter.onnx", b.finish()));
  };
  m[{"ONNX", "A tensor of five or more dimensions whose first extent is not 1, which a node computes (a stack along a "
            "new first axis; an Identity, LeakyRelu, Clip or Softmax of such a model input) or reads (a Slice, Split, "
            "Gather or Reshape of such a model input, also one that leaves a first extent of 1); a Pad that pads the "
            "leading 1 of a tensor held as four"}] = [](const TempDir& dir) {
    using Ints = std::vector<std::int64_t>;
    // One node of `op` over x (of `shape`), with its constant operands, its outputs y (and z).
    const auto model = [&](const std::string& name, const char* op, const Ints& shape,
                           const std::function<std::vector<std::string>(ONNXModelBuilder&)>& operands = {},
                           std::vector<onnx::AttributeProto> attrs = {}, std::vector<std::string> outputs = {"y"}) {
      // The steps have an order: the input comes first in the operand list, the callback then adds
      // its initializers to the builder and returns their names, and the node is added once the
      // list is complete. An empty callback means that x is the single operand. The result is a
      // finished run, so the list of models below can be returned as it stands.
      ONNXModelBuilder b;
      b.input("x", TP::FLOAT, std::vector<Dim>(shape.begin(), shape.end()));
      std::vector<std::string> in{"x"};
      if (operands) {
        const auto more = operands(b);
        in.insert(in.end(), more.begin(), more.end());
      }
      b.node(op, in, outputs, std::move(attrs));
      for (const auto& o : outputs) b.output(o);
      return std::vector<std::string>{write_bytes(dir / (name + ".onnx"), b.finish())};
    };
    // A tensor of 24 elements whose first extent is 2, so it cannot be held as four dimensions by
    // leaving out a leading 1.
    const Ints two{2, 3, 1, 2, 2};
    // Returns a function that adds one initializer and gives back its name. It captures the name
    // and the values by copy, because it is called after this lambda has returned. It serves
    // directly as the operands of a model with one extra operand, and is called by hand where
    // several are needed.
    const auto ints = [](const char* name, const Ints& values) {
      return [=](ONNXModelBuilder& b) {
        b.initializer(tensor<std::int64_t>(name, {static_cast<std::int64_t>(values.size())}, values));
        return std::vector<std::string>{name};
      };
    };
    // The models fall into three groups. The stack joins x with itself along axis 0 and so makes a
    // first extent of 2 from a 1. Most others start from a first extent of 2, and the slice and
    // the gather leave less of it, while the reshape turns the 24 elements into 6 x 2 x 2. The
    // last one starts from a leading 1 and pads it by one entry at the front.
    return Runs{
        model("stack", "Concat", {1, 1, 1, 2, 2}, [](ONNXModelBuilder&) { return std::vector<std::string>{"x"}; },
              {attribute("axis", std::int64_t{0})}),
        model("identity", "Identity", two),
        model("leaky_relu", "LeakyRelu", two),
        model("clip", "Clip", two,
              [](ONNXModelBuilder& b) {
                b.initializer(tensor<float>("lo", {}, {0}));
                b.initializer(tensor<float>("hi", {}, {6}));
                return std::vector<std::string>{"lo", "hi"};
              }),
        model("softmax", "Softmax", two),
        model("slice_first", "Slice", two,
              [&](ONNXModelBuilder& b) {
                // The three calls are made for the initializers they add, and the names they
                // return are dropped in favour of the list below, which must keep Slice's order of
                // starts, ends and axes.
                ints("st", {0})(b);
                ints("en", {1})(b);
                ints("ax", {0})(b);
                return std::vector<std::string>{"st", "en", "ax"};
              }),
        model("split_first", "Split", two, ints("parts", {1, 1}), {attribute("axis", std::int64_t{0})}, {"y", "z"}),
        model("gather_first", "Gather", two, ints("index", {1})),
        model("reshape", "Reshape", two, ints("to", {6, 2, 2})),
        model("pad_leading_one", "Pad", {1, 2, 3, 2, 2}, ints("pads", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
    };
  };
  m[{"ONNX", "A Softmax along the leading 1 of a tensor of five or more dimensions (held as four)"}] =
      [one](const TempDir& dir) {
        ONNXModelBuilder b;
        // The first extent is 1, so the tensor can be held without it, and axis 0 is exactly the
        // one that goes. With axis 1 or later the Softmax would still have an axis to work along.
        b.input("x", TP::FLOAT, {1, 2, 3, 4, 5});
        b.node("Softmax", {"x"}, {"y"}, {attribute("axis", std::int64_t{0})});
        b.output("y");
        return one(write_bytes(dir / "softmax_leading_one.onnx", b.finish()));
      };
  m[{"ONNX", "A DequantizeLinear reading a computed quantised tensor on another grid than it is stored on"}] =
      [one](const TempDir& dir) {
        ONNXModelBuilder b;
        b.input("x", TP::FLOAT, {1, 4});
        // The integers are written on one grid and read on another. A stored 4 stands for 2.0 at
        // scale 0.5 and zero point 0, and would be read as (4 - 3) x 0.25 = 0.25, so the pair
        // changes the values instead of restoring them.
        b.initializer(tensor<float>("s1", {}, {0.5f}));
        b.initializer(tensor<std::int8_t>("z1", {}, {0}));
        b.initializer(tensor<float>("s2", {}, {0.25f}));
        b.initializer(tensor<std::int8_t>("z2", {}, {3}));
        b.node("QuantizeLinear", {"x", "s1", "z1"}, {"q"});
        b.node("DequantizeLinear", {"q", "s2", "z2"}, {"y"});
        b.output("y");
        return one(write_bytes(dir / "other_grid.onnx", b.finish()));
      };
  m[{"ONNX", "A node that computes on quantised integers as they are (a Relu, Add or Mul of int8 or uint8 in operator "
            "set 14, a Cast), where a converted layer would compute on their real values"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    // The zero point 3 makes the difference visible. A stored 1 stands for (1 - 3) x 0.5 = -1. The
    // node keeps it, as 1 is not below 0, and y is -1; a Relu on the real values would give 0.
    b.initializer(tensor<float>("s", {}, {0.5f}));
    b.initializer(tensor<std::int8_t>("z", {}, {3}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
    b.node("Relu", {"q"}, {"r"});
    b.node("DequantizeLinear", {"r", "s", "z"}, {"y"});
    b.output("y");
    // ONNX admits int8 operands for Relu from operator set 14 on. The version is raised after the
    // graph is built and before it is serialised, so the node is a valid one and not a type error.
    b.model().mutable_opset_import(0)->set_version(14);
    return one(write_bytes(dir / "relu_of_stored.onnx", b.finish()));
  };
  m[{"ONNX", "Stored integers on two grids in one tensor: a QLinear operator reading a tensor on another grid than it "
            "is stored on or than another reads it, a Concat of integers of two grids"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    // One input value shows the conflict: 1.0 is stored as 1.0 / 0.5 = 2 in q1 and as 1.0 / 0.25 +
    // 3 = 7 in q2. Read back together on the first grid, the halves of c give 1.0 and 3.5.
    b.input("x", TP::FLOAT, {1, 4});
    b.initializer(tensor<float>("s1", {}, {0.5f}));
    b.initializer(tensor<std::int8_t>("z1", {}, {0}));
    b.initializer(tensor<float>("s2", {}, {0.25f}));
    b.initializer(tensor<std::int8_t>("z2", {}, {3}));
    b.node("QuantizeLinear", {"x", "s1", "z1"}, {"q1"});
    b.node("QuantizeLinear", {"x", "s2", "z2"}, {"q2"});
    b.node("Concat", {"q1", "q2"}, {"c"}, {attribute("axis", 1)});
    b.node("DequantizeLinear", {"c", "s1", "z1"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "two_grids.onnx", b.finish()));
  };
  m[{"ONNX", "Plain integers (computed without a grid) that a QLinear operator reads on a grid"}] =
      [one](const TempDir& dir) {
        ONNXModelBuilder b;
        // The input is int8 with no scale or zero point anywhere, and the Relu hands on plain
        // integers. The QLinearSigmoid then states a grid for them that nothing before it
        // established.
        b.input("x", TP::INT8, {1, 4});
        b.initializer(tensor<float>("s", {}, {0.5f}));
        b.initializer(tensor<std::int8_t>("z", {}, {3}));
        b.node("Relu", {"x"}, {"r"});
        b.node("QLinearSigmoid", {"r", "s", "z", "s", "z"}, {"y"}, {}, "com.microsoft");
        b.output("y");
        // As for the Relu on stored integers above, operator set 14 is what lets the node take
        // int8.
        b.model().mutable_opset_import(0)->set_version(14);
        return one(write_bytes(dir / "plain_read_on_grid.onnx", b.finish()));
      };
  m[{"ONNX", "A Concat, Slice, Pad, MaxPool, Expand or nearest Resize of quantised integers along the axis of their "
            "grid of one scale per index"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 2, 2});
    b.initializer(tensor<float>("s", {3}, {0.5f, 0.25f, 0.125f}));
    b.initializer(tensor<std::int8_t>("z", {3}, {0, 1, 2}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, {attribute("axis", std::int64_t{1})});
    // The slice takes channels 1 and 2 of three, whose scales are 0.25 and 0.125. The grid would
    // have to be cut along with the data, and the DequantizeLinear behind it reads the remainder
    // on a single scale of 0.5.
    b.initializer(tensor<std::int64_t>("starts", {1}, {1}));
    b.initializer(tensor<std::int64_t>("ends", {1}, {3}));
    b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
    b.node("Slice", {"q", "starts", "ends", "axes"}, {"cut"});
    b.initializer(tensor<float>("s1", {}, {0.5f}));
    b.initializer(tensor<std::int8_t>("z1", {}, {0}));
    b.node("DequantizeLinear", {"cut", "s1", "z1"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "cut_axis.onnx", b.finish()));
  };
  m[{"ONNX", "A Reshape, Flatten, Squeeze or Unsqueeze that merges or splits the axis a tensor is quantised along (one "
            "scale per index)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 2, 2});
    b.initializer(tensor<float>("s", {3}, {0.5f, 0.25f, 0.125f}));
    b.initializer(tensor<std::int8_t>("z", {3}, {0, 1, 2}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, {attribute("axis", std::int64_t{1})});
    // Without an axis attribute, Flatten joins the dimensions from axis 1 on: [1, 3, 2, 2] becomes
    // [1, 12]. The scale of each channel then covers four neighbouring entries, 0 to 3, 4 to 7 and
    // 8 to 11, which a grid of one scale per index cannot say.
    b.node("Flatten", {"q"}, {"flat"});
    b.initializer(tensor<float>("s1", {}, {0.5f}));
    b.initializer(tensor<std::int8_t>("z1", {}, {0}));
    b.node("DequantizeLinear", {"flat", "s1", "z1"}, {"y"});
    b.output("y");
    return one(write_bytes(dir / "merged_axis.onnx", b.finish()));
  };
  m[{"ONNX", "Pad in a mode other than constant (reflect, edge)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 8, 8});
    // Eight amounts for four axes, the ones before the data first: one row above and below, one
    // column left and right. The extents are ordinary, and the edge mode is what is being refused.
    b.initializer(tensor<std::int64_t>("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
    b.node("Pad", {"x", "pads"}, {"padded"}, {attribute("mode", "edge")});
    b.output("padded");
    return one(write_bytes(dir / "pad.onnx", b.finish()));
  };
  m[{"ONNX", "A Pad of integer data whose fill lies beyond the 16-bit integers and equals no 32-bit float (2^24 + 1, "
             "int32's largest; a fill such as 100000 converts)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    // The amounts add one column on each side of axis 1. The fill 2147483647 fits the tensor's own
    // int32 type, and it is float32 that has no equal value.
    b.input("x", TP::INT32, {1, 2});
    b.initializer(tensor<std::int64_t>("pads", {4}, {0, 1, 0, 1}));
    b.initializer(tensor<std::int32_t>("fill", {}, {2147483647}));
    b.node("Pad", {"x", "pads", "fill"}, {"padded"});
    b.output("padded");
    return one(write_bytes(dir / "pad_fill.onnx", b.finish()));
  };
  m[{"ONNX", "A DOUBLE initializer, Constant, ConstantOfShape value or Pad fill holding a finite value beyond "
             "float32's range, the type the file stores floats in (1e300, which float32 rounds to infinity)"}] =
      [](const TempDir& dir) {
        // The two models put the value in different places and with different signs: 1e300 in a
        // constant operand and -1e300 as a fill. Input and output are declared as doubles so that
        // the graph is consistent in its types.
        ONNXModelBuilder mul;
        mul.input("x", TP::DOUBLE, {1, 2});
        mul.initializer(tensor<double>("c", {2}, {1e300, 0.5}));
        mul.node("Mul", {"x", "c"}, {"y"});
        mul.output("y", TP::DOUBLE);
        ONNXModelBuilder pad;
        pad.input("x", TP::DOUBLE, {1, 2});
        pad.initializer(tensor<std::int64_t>("pads", {4}, {0, 1, 0, 1}));
        pad.initializer(tensor<double>("fill", {}, {-1e300}));
        pad.node("Pad", {"x", "pads", "fill"}, {"padded"});
        pad.output("padded", TP::DOUBLE);
        return Runs{{write_bytes(dir / "mul.onnx", mul.finish())}, {write_bytes(dir / "pad.onnx", pad.finish())}};
      };
  // The forms of imported operators that QNF cannot express, one row each.
  m[{"ONNX", "A Resize whose sampling reads other source entries than every rule of the resize layer (by "
             "coordinate transformation, nearest rounding and scale)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 1, 2, 2});
    // The region of interest is an empty tensor that keeps the operand's place; scaling in this
    // coordinate mode does not use it. The scales double the height and the width.
    b.initializer(tensor<float>("roi", {0}, {}));
    b.initializer(tensor<float>("scales", {4}, {1, 1, 2, 2}));
    // For an axis of 2 entries scaled by 2, output i reads the entry i / 2 rounded up: 0, 0.5, 1
    // and 1.5 become 0, 1, 1 and 2, the last held at 1. The sequence is 0, 1, 1, 1, where
    // repeating each entry would give 0, 0, 1, 1.
    b.node("Resize", {"x", "roi", "scales"}, {"y"},
           {attribute("mode", "nearest"), attribute("coordinate_transformation_mode", "asymmetric"),
            attribute("nearest_mode", "ceil")});
    b.output("y");
    return one(write_bytes(dir / "resize.onnx", b.finish()));
  };
  m[{"ONNX", "An AveragePool that counts the padding in the average (count_include_pad)"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 1, 4, 4});
    // In a corner the 3 x 3 window covers 4 real entries and 5 of padding. With count_include_pad
    // their sum is divided by 9, without it by 4, so the attribute changes the values at the
    // border.
    b.node("AveragePool", {"x"}, {"y"},
           {attribute("kernel_shape", std::vector<std::int64_t>{3, 3}), attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1}),
            attribute("count_include_pad", std::int64_t{1})});
    b.output("y");
    return one(write_bytes(dir / "count_pad.onnx", b.finish()));
  };
  // x [1, 1, 5, 5] -> `op` of 2 x 2 windows, stride 2, ceil_mode: 3 x 3 where the layer gives 2 x 2.
  const auto ceil_pool = [](const TempDir& dir, const std::string& op) {
    // The extent follows from (5 - 2) / 2 = 1.5: rounded down plus one it is 2, rounded up plus
    // one it is 3. An input of extent 4 would give 2 either way, and ceil_mode would then make no
    // difference.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 1, 5, 5});
    b.node(op, {"x"}, {"y"},
           {attribute("kernel_shape", std::vector<std::int64_t>{2, 2}), attribute("strides", std::vector<std::int64_t>{2, 2}),
            attribute("ceil_mode", std::int64_t{1})});
    b.output("y");
    return write_bytes(dir / (op + ".onnx"), b.finish());
  };
  m[{"ONNX", "A MaxPool or AveragePool whose ceil_mode changes the output extents"}] = [ceil_pool](const TempDir& dir) {
    // Also one element under a window of 2 by 2, stride 2: ONNX gives one output, rounding down none.
    ONNXModelBuilder b;
    // Here the numerator is negative: (1 - 2) / 2 = -0.5 rounds up to 0 and down to -1, and adding
    // one gives 1 against 0. The case tests that rounding is done on the signed quotient.
    b.input("x", TP::FLOAT, {1, 4, 1, 1});
    b.node("MaxPool", {"x"}, {"y"},
           {attribute("kernel_shape", std::vector<std::int64_t>{2, 2}),
            attribute("strides", std::vector<std::int64_t>{2, 2}), attribute("ceil_mode", std::int64_t{1})});
    b.output("y");
    return Runs{{ceil_pool(dir, "MaxPool")}, {ceil_pool(dir, "AveragePool")},
                {write_bytes(dir / "ceil_mode_one_element.onnx", b.finish())}};
  };
  m[{"ONNX", "A ConvTranspose whose output padding exceeds its padding after the data"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 1, 2, 2});
    // No pads are given, so the padding after the data is 0 and an output padding of 1 exceeds it.
    // The output has 2 x (2 - 1) + 3 + 1 = 6 rows, the last of which no tap of the filter reaches.
    b.initializer(tensor<float>("w", {1, 1, 3, 3}, std::vector<float>(9, 0.5f)));
    b.node("ConvTranspose", {"x", "w"}, {"y"},
           {attribute("strides", std::vector<std::int64_t>{2, 2}),
            attribute("output_padding", std::vector<std::int64_t>{1, 1})});
    b.output("y");
    return one(write_bytes(dir / "output_padding.onnx", b.finish()));
  };
  m[{"ONNX", "A grouped or dilated ConvTranspose whose filter is not a float32 constant"}] = [one](const TempDir& dir) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 1, 3, 3});
    // The filter is constant but stored as int8 and dequantised by a node, so it is no float32
    // constant in the file. The dilation of 2 brings the ConvTranspose under this row; there is no
    // group attribute.
    b.initializer(tensor<std::int8_t>("wq", {1, 1, 2, 2}, {10, -20, 30, 40}));
    b.initializer(tensor<float>("ws", {}, {0.01f}));
    b.initializer(tensor<std::int8_t>("wz", {}, {0}));
    b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    b.node("ConvTranspose", {"x", "w"}, {"y"}, {attribute("dilations", std::vector<std::int64_t>{2, 2})});
    b.output("y");
    return one(write_bytes(dir / "dilated_transpose.onnx", b.finish()));
  };
  // ZIdud IR.
  m[{"ZIdud IR", "An operator without importer: converted, but computing something else"}] =
      [one](const TempDir& dir) {
        return one(zidud_model(dir, "tile", [](ZIdudModelBuilder& b) {
          b.data_input("x", {1, 4, 6, 3});
          b.op("t", "Tile", {"x"}, {1, 4, 6, 3});
        }));
      };
  m[{"ZIdud IR", "A model without its weights file (dir/model.npy): random weights"}] = [one](const TempDir& dir) {
    // The Conv is added and no weight is given to the builder, so the model has a graph and no
    // values for its filter or bias.
    return one(zidud_model(dir, "no_weights", [](ZIdudModelBuilder& b) { zidud_conv(b); }));
  };
  m[{"ZIdud IR", "A grouped convolution, a depthwise one included"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "grouped", [](ZIdudModelBuilder& b) { set_attr_int(zidud_conv(b), "group", 3); }));
  };
  m[{"ZIdud IR", "A StridedSlice with a stride other than 1"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "slice", [](ZIdudModelBuilder& b) {
      b.data_input("x", {1, 4, 6, 3});
      b.const_int("sb", {4}, {0, 0, 0, 0});
      b.const_int("se", {4}, {1, 4, 6, 3});
      // The second stride is 2, so of the 4 rows two remain, as the recorded shape says. The begin
      // and end operands take each axis whole.
      b.const_int("ss", {4}, {1, 2, 1, 1});
      b.op("every_other", "StridedSlice", {"x", "sb", "se", "ss"}, {-1, 2, 6, 3});
    }));
  };
  // Two [1, 4, 5, 3] stacked on axis 1 (or behind the last axis), then read by a Sum.
  const auto zidud_pack = [](std::int64_t axis) {
    // Returns the building function for one axis, which it copies, since the function is called
    // only when the model is written. The stacked result has five dimensions, and its reader is a
    // Sum and not a Reshape.
    return [axis](ZIdudModelBuilder& b) {
      b.data_input("x", {1, 4, 5, 3});
      b.data_input("y", {1, 4, 5, 3});
      auto& p = b.op("p", "Pack", {"x", "y"}, {-1, 2, 4, 5, 3});
      set_attr_int(p, "axis", axis);
      set_attr_int(p, "N", 2);
      // The Sum runs over axis 1, the new axis of the first row that uses this, and with keep_dims
      // off it brings [1, 2, 4, 5, 3] back to four dimensions.
      b.const_int("k", {1}, {1});
      set_attr_bool(b.op("s", "Sum", {"p", "k"}, {1, 4, 5, 3}), "keep_dims", false);
    };
  };
  m[{"ZIdud IR", "A Pack of inputs of four or more dimensions read by another operator than a Reshape, or that is a "
                 "model output"}] = [one, zidud_pack](const TempDir& dir) {
    return one(zidud_model(dir, "pack_sum", zidud_pack(1)));
  };
  m[{"ZIdud IR", "A Pack of inputs of four or more dimensions along a new last axis"}] =
      [one, zidud_pack](const TempDir& dir) { return one(zidud_model(dir, "pack_last", zidud_pack(4))); };
  m[{"ZIdud IR", "Weights that the weights file lacks for a node"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "lacking", [](ZIdudModelBuilder& b) {
      // A weight is written, but under the node name "other". The model thus has a weights file in
      // which nothing belongs to L, unlike the row above where there is no such file.
      zidud_conv(b);
      b.weight("other", "weights", floats(1, Shape{1}));
    }));
  };
  // x [5, 2, 3] and a blob of 108 values (4 units over 3 inputs, with input weights) read by
  // the CudnnRNN "g", whose attributes `attributes` sets.
  const auto zidud_gru = [](const TempDir& dir, const std::string& name,
                            const std::function<void(zidud_ir::NodeDef&)>& attributes) {
    return zidud_model(dir, name, [&](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {5, 2, 3}), {{5, 2, 3}});
      // The count follows from the GRU's three gates. Each has 4 x 3 input weights and 4 x 4
      // recurrent weights, in all 3 x 28 = 84, and two biases of 4 values, in all 24; 84 + 24 =
      // 108.
      b.const_float("blob", {108}, std::vector<float>(108, 0.5f));
      attributes(b.op("g", "CudnnRNN", {"x", "h", "unused", "blob"}, {}));
    });
  };
  m[{"ZIdud IR", "A CudnnRNN that is not a GRU (\"rnn_mode\" other than gru in any spelling case, or absent)"}] =
      [zidud_gru](const TempDir& dir) {
        // The first names another kind of network and the second sets no attribute at all. The
        // blob fits a GRU in both, so the mode is what the refusal rests on.
        return Runs{{zidud_gru(dir, "lstm", [](zidud_ir::NodeDef& g) { set_attr_string(g, "rnn_mode", "lstm"); })},
                    {zidud_gru(dir, "no_mode", [](zidud_ir::NodeDef&) {})}};
      };
  m[{"ZIdud IR", "A CudnnRNN whose parameter blob fits no GRU of its \"input_mode\" over its input features"}] =
      [zidud_gru](const TempDir& dir) {
        // With skip_input the features go in unweighted, so there must be as many units as
        // features. Three units need 3 x 9 recurrent weights and 18 biases, 45 values, and the
        // blob has 108.
        return Runs{{zidud_gru(dir, "skip", [](zidud_ir::NodeDef& g) {
                      set_attr_string(g, "rnn_mode", "gru");
                      set_attr_string(g, "input_mode", "skip_input");
                    })},
                    {zidud_model(dir, "short", [](ZIdudModelBuilder& b) {
                      set_output_shapes(b.data_input("x", {5, 2, 3}), {{5, 2, 3}});
                      // One value short. Over 3 features, a GRU of u units takes 3u^2 + 15u
                      // values: 72 for 3 units and 108 for 4, so no number of units gives 107.
                      b.const_float("blob", {107}, std::vector<float>(107, 0.5f));
                      set_attr_string(b.op("g", "CudnnRNN", {"x", "h", "unused", "blob"}, {}), "rnn_mode", "gru");
                    })}};
      };
  m[{"ZIdud IR", "A Conv or FullyConnected whose \"use_bias\" is false while the weights file holds a bias for it"}] =
      [](const TempDir& dir) {
        // The attribute set by zidud_conv is overwritten here, while the bias is written all the
        // same. The weights have the shape that the kernel states, so the contradiction lies in
        // the bias alone. The dense model does the same with weights of 3 inputs by 4 outputs.
        const std::string conv = zidud_model(dir, "conv", [](ZIdudModelBuilder& b) {
          set_attr_bool(zidud_conv(b), "use_bias", false);
          b.weight("L", "weights", floats(108, Shape{3, 3, 3, 4}));
          b.weight("L", "bias", floats(4, Shape{4}));
        });
        const std::string dense = zidud_model(dir, "dense", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
          set_attr_bool(b.op("fc", "FullyConnected", {"x"}, {2, 4}), "use_bias", false);
          b.weight("fc", "weights", floats(12, Shape{3, 4}));
          b.weight("fc", "bias", floats(4, Shape{4}));
        });
        return Runs{{conv}, {dense}};
      };
  m[{"ZIdud IR", "A Fill whose dimensions hold a negative extent"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "fill", [](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
      // The second extent is negative. The Add behind the Fill and its recorded [2, 3] are what a
      // positive 3 would have given, and they make the Fill one that the result needs.
      b.const_int("dims", {2}, {2, -3});
      b.const_float("v", {}, {1.5f});
      b.node("f", "Fill", {"dims", "v"});
      b.op("y", "Add", {"x", "f"}, {2, 3});
    }));
  };
  m[{"ZIdud IR", "A result whose shape the model records otherwise than its operands give it, whichever operator "
                 "computes it (each output against its own entry)"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "squeeze", [](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {1, 4, 1, 3}), {{1, 4, 1, 3}});
      // Without listed axes a Squeeze drops each extent of 1, so [1, 4, 1, 3] becomes [4, 3]. The
      // record says [1, 4, 3], which keeps the first one.
      b.op("sq", "Squeeze", {"x"}, {1, 4, 3});
    }));
  };
  m[{"ZIdud IR", "A Pack of inputs of different shapes"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "pack_shapes", [](ZIdudModelBuilder& b) {
      // Both inputs have six elements and rank 2, and their extents are swapped. A comparison of
      // sizes or ranks would let them pass.
      set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
      set_output_shapes(b.data_input("y", {3, 2}), {{3, 2}});
      set_attr_int(b.op("p", "Pack", {"x", "y"}, {2, 2, 3}), "N", 2);
    }));
  };
  m[{"ZIdud IR", "A Const of a shape of elements whose value list for the type its dtype code is read as is empty (no "
                 "values to fill it; code 1 is read as float32, where the IR's schema has int8), read by a node"}] =
      [one](const TempDir& dir) {
        return one(zidud_model(dir, "valueless", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
          // The shape asks for one value and the list is empty. The Mean reads the constant as its
          // axes, so the missing value is one that the graph needs.
          b.const_int("rows", {1}, {});
          b.op("m", "Mean", {"x", "rows"}, {3});
        }));
      };
  // x [2, 3, 4] transposed by the Const k of code 1 whose tensor `fill` fills.
  const auto zidud_permutation = [](const std::function<void(zidud_ir::LiteralTensor&)>& fill) {
    return [fill](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {2, 3, 4}), {{2, 3, 4}});
      // The constant is built by hand instead of through const_int, since the row depends on its
      // dtype code and on which of the tensor's fields holds the data. The shape [3] is set before
      // the callback runs, so that the callback can alter it.
      auto& t = attr_tensor(b.node("k", "Const"), "value");
      t.set_dtype(zidud_ir::DT_INT8);
      set_tensor_shape(*t.mutable_tensor_shape(), {3});
      fill(t);
      // The recorded [4, 2, 3] is what the permutation 2, 0, 1 makes of [2, 3, 4].
      b.op("t", "Transpose", {"x", "k"}, {4, 2, 3});
    };
  };
  m[{"ZIdud IR", "A Const whose raw content does not fit its shape in the type its dtype code is read as, or whose "
                 "shape is of unknown rank"}] = [zidud_permutation](const TempDir& dir) {
    // The length is passed explicitly because the content has a null byte in it, at which a string
    // made from the literal alone would end. Three bytes are too few for three float32 values,
    // which take twelve.
    const auto int8_bytes = [](zidud_ir::LiteralTensor& t) { t.set_tensor_content(std::string("\x02\x00\x01", 3)); };
    return Runs{{zidud_model(dir, "int8_bytes", zidud_permutation(int8_bytes))},
                {zidud_model(dir, "unknown_rank", zidud_permutation([](zidud_ir::LiteralTensor& t) {
                               t.mutable_tensor_shape()->set_unknown_rank(true);
                               // Here the three values are complete and stored in the list for
                               // floats, so the unknown rank of the shape is the one thing wrong
                               // with this constant.
                               for (const float v : {2.0f, 0.0f, 1.0f}) t.add_float_val(v);
                             }))}};
  };
  // x [1, 4, 4, 2] pooled 2 x 2 by `op` "p" with the text attribute `key` as `value` (none: absent).
  const auto zidud_pooling = [](const std::string& op, const std::string& key, std::optional<std::string> value,
                                std::int64_t window) {
    return [=](ZIdudModelBuilder& b) {
      // The window argument sets the height of the window alone, so that a caller can make it
      // taller than the input's 4 rows and keep the width at 2. The recorded output is the one for
      // a 2 x 2 window.
      b.data_input("x", {1, 4, 4, 2});
      auto& p = b.op("p", op, {"x"}, {-1, 2, 2, 2});
      // The two operators name the attribute for their window differently, so the name is chosen
      // by the operator. An absent text value leaves the attribute out, which is not the same as
      // setting it to an empty text.
      set_attr_ints(p, op == "Pool" ? "kernel_shape" : "ksize", {1, window, 2, 1});
      set_attr_ints(p, "strides", {1, 2, 2, 1});
      if (value) set_attr_string(p, key, *value);
    };
  };
  m[{"ZIdud IR", "A Pool whose \"pooling_type\" is not \"MAX\" or \"AVG\" as written (lower case included), or "
                 "absent"}] = [zidud_pooling](const TempDir& dir) {
    return Runs{{zidud_model(dir, "max", zidud_pooling("Pool", "pooling_type", "max", 2))},
                {zidud_model(dir, "none", zidud_pooling("Pool", "pooling_type", std::nullopt, 2))}};
  };
  m[{"ZIdud IR", "A MaxPoolWithArgmax whose \"padding\" is not \"SAME\" or \"VALID\" as written (lower case "
                 "included), or absent; one whose VALID window is larger than its input"}] =
      [zidud_pooling](const TempDir& dir) {
        // The first two models have a window that fits, and a padding that is in lower case or
        // missing. The third has a valid padding and a window of 5 rows over an input of 4.
        return Runs{{zidud_model(dir, "same", zidud_pooling("MaxPoolWithArgmax", "padding", "same", 2))},
                    {zidud_model(dir, "none", zidud_pooling("MaxPoolWithArgmax", "padding", std::nullopt, 2))},
                    {zidud_model(dir, "tall", zidud_pooling("MaxPoolWithArgmax", "padding", "VALID", 5))}};
      };
  // x [3, 4] unpacked by "u" of "num" 0, whose output `part` a Relu reads.
  const auto zidud_empty_unpack = [](const std::string& part) {
    return [part](ZIdudModelBuilder& b) {
      // The Unpack's num of 0 announces no outputs, although the axis it would split has 3
      // entries. The Relu is what makes a reference to one of them, by the name the caller gives.
      set_output_shapes(b.data_input("x", {3, 4}), {{3, 4}});
      set_attr_int(b.node("u", "Unpack", {"x"}), "num", 0);
      b.op("r", "Relu", {part}, {4});
    };
  };
  m[{"ZIdud IR", "A reference to output 0 of a node that the reader makes none for (a NoOp, a detection "
                 "post-process, an Unpack whose \"num\" is 0), or to a node the model does not have"}] =
      [zidud_empty_unpack](const TempDir& dir) {
        // x added to `operand`, after a NoOp "n".
        const auto added = [](const std::string& operand) {
          // The same Add serves two runs: given "n" it reads the NoOp, which is in the model but
          // yields no tensor, and given "ghost" it reads a name that no node has.
          return [operand](ZIdudModelBuilder& b) {
            set_output_shapes(b.data_input("x", {3, 4}), {{3, 4}});
            b.node("n", "NoOp");
            b.op("y", "Add", {"x", operand}, {3, 4});
          };
        };
        return Runs{{zidud_model(dir, "unpack", zidud_empty_unpack("u"))},
                    {zidud_model(dir, "noop", added("n"))},
                    {zidud_model(dir, "ghost", added("ghost"))}};
      };
  m[{"ZIdud IR", "A reference `name:K` to a further output that the reader makes no node for: a "
                 "MaxPoolWithArgmax's positions, a detection post-process's outputs, a part beyond an Unpack's "
                 "\"num\" (none where it is 0) or a Split's \"num_split\""}] =
      [zidud_pooling, zidud_empty_unpack](const TempDir& dir) {
        // Builds a valid pooling first and then adds a Relu that reads its second output, the
        // positions. Reading "p" itself would be an ordinary use of the pooling.
        const auto positions = [zidud_pooling](ZIdudModelBuilder& b) {
          zidud_pooling("MaxPoolWithArgmax", "padding", "VALID", 2)(b);
          b.op("where", "Relu", {"p:1"}, {-1, 2, 2, 2});
        };
        return Runs{{zidud_model(dir, "positions", positions)},
                    {zidud_model(dir, "unpack", zidud_empty_unpack("u:1"))}};
      };
  // boxes [1, 2, 4] decoded by the anchors of `anchors` [N, 4] under the detection post-process "det"
  // (one more named "det2" where `twice`); `scores` is a Sigmoid of logits or the model input.
  const auto zidud_detection = [](std::int64_t anchors, bool scores_computed, std::optional<float> y_scale,
                                  bool twice) {
    return [=](ZIdudModelBuilder& b) {
      // There are two boxes with scores for three classes, so two anchors fit and three do not.
      // The parameters each spoil one property of an otherwise complete model.
      set_output_shapes(b.data_input("boxes", {1, 2, 4}), {{1, 2, 4}});
      set_output_shapes(b.data_input("logits", {1, 2, 3}), {{1, 2, 3}});
      // When the scores are not computed, no Sigmoid is added and the post-process reads the input
      // logits directly, so no other node reads that input.
      if (scores_computed) b.node("scores", "Sigmoid", {"logits"});
      b.const_float("anchors", {anchors, 4}, std::vector<float>(static_cast<std::size_t>(anchors) * 4, 0.5f));
      for (const std::string name : {"det", "det2"}) {
        if (name == "det2" && !twice) break;
        auto& d = b.node(name, "TFLite_Detection_PostProcess", {"boxes", scores_computed ? "scores" : "logits", "anchors"});
        // An absent y_scale is left out of the node, while a given 0 is written as 0; the two are
        // separate runs. The other three scales are set to 5 in each model, so they cannot be the
        // cause.
        if (y_scale) set_attr_float(d, "y_scale", *y_scale);
        for (const char* key : {"x_scale", "h_scale", "w_scale"}) set_attr_float(d, key, 5);
      }
    };
  };
  m[{"ZIdud IR", "A detection post-process (TFLite_Detection_PostProcess) that gives no \"y_scale\", \"x_scale\", "
                 "\"h_scale\" or \"w_scale\", or one of 0; whose anchors are not of shape [N, 4], one per box; whose "
                 "scores are a model input that no other node reads; a second one in a model"}] =
      [zidud_detection](const TempDir& dir) {
        // The runs take the row's conditions in order: no y_scale, a y_scale of 0, three anchors
        // for two boxes, scores straight from an input, and two post-processes in one graph.
        return Runs{{zidud_model(dir, "no_scale", zidud_detection(2, true, std::nullopt, false))},
                    {zidud_model(dir, "zero_scale", zidud_detection(2, true, 0.0f, false))},
                    {zidud_model(dir, "anchors", zidud_detection(3, true, 10.0f, false))},
                    {zidud_model(dir, "input_scores", zidud_detection(2, false, 10.0f, false))},
                    {zidud_model(dir, "twice", zidud_detection(2, true, 10.0f, true))}};
      };
  m[{"ZIdud IR", "A Squeeze of an axis whose extent is not 1"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "squeeze_4", [](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {1, 4, 3}), {{1, 4, 3}});
      // The listed axis 1 has extent 4. Axis 0, which is 1 and could be dropped, is not listed,
      // and the recorded [4, 3] is what dropping it would have given.
      set_attr_ints(b.op("s", "Squeeze", {"x"}, {4, 3}), "squeeze_dims", {1});
    }));
  };
  m[{"ZIdud IR", "A model input whose record leaves a dimension other than the batch open (or is of unknown rank) "
                 "where its \"shape\" does not give it, or whose record and \"shape\" differ"}] =
      [](const TempDir& dir) {
        // Both parameters are optional, and their absence means different things: without a record
        // the input is written as of unknown rank, without a declared shape the attribute is left
        // out. The three runs use these to make an open second dimension, an unknown rank, and a
        // record and attribute that differ in one extent, 4 against 5.
        const auto input = [&](const std::string& name, std::optional<IntList> record,
                               std::optional<IntList> declared) {
          return zidud_model(dir, name, [&](ZIdudModelBuilder& b) {
            auto& x = b.node("x", "DataInput");
            if (record) {
              set_output_shapes(x, {*record});
            } else {
              set_output_shape_of_unknown_rank(x);
            }
            if (declared) set_attr_shape(x, "shape", *declared);
            b.op("y", "Relu", {"x"}, {-1, 4, 4, 3});
          });
        };
        return Runs{{input("open", IntList{-1, -1, 4, 3}, std::nullopt)},
                    {input("unknown", std::nullopt, std::nullopt)},
                    {input("differ", IntList{-1, 4, 4, 3}, IntList{1, 4, 5, 3})}};
      };
  m[{"ZIdud IR", "A Reshape whose record leaves several dimensions open (or is of unknown rank) and whose shape "
                 "operand is computed otherwise than from constants and Shape results"}] = [one](const TempDir& dir) {
    return one(zidud_model(dir, "computed_shape", [](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {1, 4, 6, 3}), {{1, 4, 6, 3}});
      set_output_shapes(b.data_input("s", {3}), {{3}});
      // The input has 1 x 4 x 6 x 3 = 72 elements, so with 18 in the last place the two open
      // extents must multiply to 4. They could be 1 and 4, 2 and 2, or 4 and 1, and the operand
      // that would settle it is a model input.
      b.op("r", "Reshape", {"x", "s"}, {-1, -1, 18});
    }));
  };
  m[{"ZIdud IR", "A DT_FLOAT64 Const, or float64 weights of the weights file, holding a finite value beyond "
                 "float32's range, the type the file stores floats in (1e300, which float32 rounds to infinity)"}] =
      [](const TempDir& dir) {
        return Runs{{zidud_model(dir, "const", [](ZIdudModelBuilder& b) {
                      set_output_shapes(b.data_input("x", {1, 2}), {{1, 2}});
                      // The first value, 0.5, converts without loss and the second does not, so
                      // the whole constant has to be examined. The weights in the next model put a
                      // negative value in the same place.
                      b.const_double("k", {2}, {0.5, 1e300});
                      b.op("y", "Add", {"x", "k"}, {1, 2});
                    })},
                    {zidud_model(dir, "weights", [](ZIdudModelBuilder& b) {
                      set_output_shapes(b.data_input("x", {1, 2}), {{1, 2}});
                      auto& fc = b.op("fc", "FullyConnected", {"x"}, {1, 2});
                      set_attr_int(fc, "units", 2);
                      set_attr_bool(fc, "use_bias", false);
                      b.weight("fc", "weights", NdArray::from_vector<double>({0.5, -1e300, 1.0, 2.0}, Shape{2, 2}));
                    })}};
      };
  // x [2, 3] summed over every axis (rank 0), read by `op`.
  const auto zidud_of_rank_0 = [](const std::string& op) {
    // Summing over both axes of [2, 3] leaves a single value without dimensions. The operator
    // under test then finds no axis that it could work along.
    return [op](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
      b.const_int("all", {2}, {0, 1});
      b.op("s", "Sum", {"x", "all"}, {});
      b.op("n", op, {"s"}, {});
      // Softmax and Log_softmax take no weights, while a BatchNorm reads its statistics from the
      // weights file, so its model is given a mean of one value.
      if (op == "BatchNorm") b.weight("n", "mean", floats(1, Shape{1}));
    };
  };
  m[{"ZIdud IR", "A Softmax, Log_softmax or BatchNorm of an input of rank 0"}] = [zidud_of_rank_0](const TempDir& dir) {
    Runs runs;
    for (const char* op : {"Softmax", "Log_softmax", "BatchNorm"}) runs.push_back({zidud_model(dir, op, zidud_of_rank_0(op))});
    return runs;
  };
  m[{"ZIdud IR", "A FullyConnected whose \"units\" is below 1 or differs from its weights' columns, or that gives "
                 "none where neither weights nor its record give its outputs"}] = [](const TempDir& dir) {
    // x [2, 3] -> FullyConnected "fc" recording `recorded`, of `units` (0: none given), with
    // weights of `columns` columns (0: no weights file).
    const auto dense = [&](const std::string& name, const IntList& recorded, std::int64_t units, std::int64_t columns) {
      // In this helper 0 means that the attribute or the weights file is left out. A units value
      // below 1 is therefore written as -1 in the first run, although the model's name says 0.
      return zidud_model(dir, name, [&](ZIdudModelBuilder& b) {
        set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
        auto& fc = b.op("fc", "FullyConnected", {"x"}, recorded);
        if (units != 0) set_attr_int(fc, "units", units);
        if (columns != 0) b.weight("fc", "weights", floats(static_cast<std::size_t>(3 * columns), Shape{3, columns}));
      });
    };
    // The second run states 5 units for weights of 4 columns. The third gives neither units nor
    // weights, and its record leaves the outputs open with -1, so no source for the number is
    // left.
    return Runs{{dense("units_0", {2, 4}, -1, 4)}, {dense("units_apart", {2, 4}, 5, 4)}, {dense("no_units", {2, -1}, 0, 0)}};
  };
  m[{"ZIdud IR", "A flag (keep_dims, use_bias, transpose_b, ...) that holds another value than a bool, 0 or 1; a "
                 "number (alpha, epsilon, the detection scales, a Pad's constant_values), an integer (group, units, "
                 "num_split, ...) or a text (data_format, mode, ...) given as a value of another kind or as a list of "
                 "other than one; Squeeze axes that are no integers, or that \"squeeze_dims\" and \"axis\" give "
                 "differently"}] =
      [](const TempDir& dir) {
        // Four models, one for each kind of attribute. The flag is the integer 2, neither 0 nor 1;
        // the Squeeze gives axes 0 and 2 under one name and 0 under the other; the alpha is a
        // text, although it reads like a number; the data format is an integer where a text
        // belongs.
        const std::string flag = zidud_model(dir, "flag", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
          b.const_int("rows", {1}, {0});
          set_attr_int(b.op("m", "Mean", {"x", "rows"}, {1, 3}), "keep_dims", 2);
        });
        const std::string axes = zidud_model(dir, "axes", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {1, 3, 1}), {{1, 3, 1}});
          auto& sq = b.op("sq", "Squeeze", {"x"}, {3});
          set_attr_ints(sq, "squeeze_dims", {0, 2});
          set_attr_ints(sq, "axis", {0});
        });
        const std::string alpha = zidud_model(dir, "alpha", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
          set_attr_string(b.op("l", "Leaky_relu", {"x"}, {2, 3}), "alpha", "0.3");
        });
        const std::string format = zidud_model(dir, "format", [](ZIdudModelBuilder& b) {
          set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
          b.const_float("k", {3}, {1, 2, 3});
          set_attr_int(b.op("a", "BiasAdd", {"x", "k"}, {2, 3}), "data_format", 1);
        });
        return Runs{{flag}, {axes}, {alpha}, {format}};
      };
  // x [1, 4, 4, 2] padded by one row above and below and two columns left into "p", which
  // `pad` makes, read by a 2 x 2 max pool.
  const auto zidud_pad = [](const std::function<void(ZIdudModelBuilder&, const IntList&)>& pad) {
    return [pad](ZIdudModelBuilder& b) {
      set_output_shapes(b.data_input("x", {1, 4, 4, 2}), {{1, 4, 4, 2}});
      // One row of amounts per axis, before and after: the height grows by 1 + 1 and the width by
      // 2 + 0, so [1, 4, 4, 2] becomes the [1, 6, 6, 2] handed to the callback. The 2 x 2 pool
      // with stride 2 then gives 3 x 3. The node the callback adds must be called p, because the
      // pool reads that name.
      b.const_int("k", {4, 2}, {0, 0, 1, 1, 2, 0, 0, 0});
      pad(b, {1, 6, 6, 2});
      auto& pool = b.op("m", "Pool", {"p"}, {1, 3, 3, 2});
      set_attr_string(pool, "pooling_type", "MAX");
      set_attr_ints(pool, "kernel_shape", {1, 2, 2, 1});
      set_attr_ints(pool, "strides", {1, 2, 2, 1});
    };
  };
  m[{"ZIdud IR", "A Pad in another mode than CONSTANT (REFLECT, SYMMETRIC), whatever reads it"}] =
      [zidud_pad](const TempDir& dir) {
        Runs runs;
        // The mode is captured by value in the function that adds the Pad. The text also names the
        // model, which keeps the two folders of this row apart.
        for (const char* mode : {"REFLECT", "SYMMETRIC"}) {
          runs.push_back({zidud_model(dir, mode, zidud_pad([mode](ZIdudModelBuilder& b, const IntList& out) {
                                        set_attr_string(b.op("p", "Pad", {"x", "k"}, out), "mode", mode);
                                      }))});
        }
        return runs;
      };
  m[{"ZIdud IR", "A Pad whose fill value (its third operand) the model computes, or that holds more than one value"}] =
      [zidud_pad](const TempDir& dir) {
        // In the first model the fill is an input with one element, so its size is right and its
        // value is unknown. In the second it is a constant and so known, but it has two elements.
        return Runs{{zidud_model(dir, "computed", zidud_pad([](ZIdudModelBuilder& b, const IntList& out) {
                                   set_output_shapes(b.data_input("f", {1}), {{1}});
                                   b.op("p", "Pad", {"x", "k", "f"}, out);
                                 }))},
                    {zidud_model(dir, "two", zidud_pad([](ZIdudModelBuilder& b, const IntList& out) {
                                   b.const_float("f", {2}, {1, 2});
                                   b.op("p", "Pad", {"x", "k", "f"}, out);
                                 }))}};
      };
  m[{"ZIdud IR", "A CudnnRNN over both directions; one whose \"input_mode\" auto_select meets a blob that fits a GRU "
                 "with input weights and one without, where its recorded output shape leaves the units open"}] =
      [](const TempDir& dir) {
        // x [5, 2, 6] and a blob of 144 values: one direction's 4 units over 6 inputs, or 6
        // units that take the input as it is.
        const auto gru = [&](const std::string& name, const char* key, const char* value) {
          // For 4 units over 6 inputs the count is 3 x (24 + 16) + 24 = 144, and for 6 units
          // without input weights it is 3 x 36 + 36 = 144. Both readings fit, and no output shape
          // is recorded on the node that could tell them apart. The key and value set last are
          // where the two runs differ.
          return zidud_model(dir, name, [&](ZIdudModelBuilder& b) {
            set_output_shapes(b.data_input("x", {5, 2, 6}), {{5, 2, 6}});
            b.const_float("blob", {144}, std::vector<float>(144, 0.5f));
            auto& g = b.node("g", "CudnnRNN", {"x", "h", "unused", "blob"});
            set_attr_string(g, "rnn_mode", "gru");
            set_attr_string(g, key, value);
          });
        };
        return Runs{{gru("bidirectional", "direction", "bidirectional")}, {gru("auto", "input_mode", "auto_select")}};
      };
  m[{"ZIdud IR", "A Softmax or Log_softmax whose \"axis\" names another axis than the last, or none of its input; an "
                 "\"axis\" (of these, Concat, Pack or Unpack) that is not one integer or a list of one"}] =
      [](const TempDir& dir) {
        // The input has rank 2, so its last axis is 1. The runs name axis 0, which exists but is
        // not the last, axis 2, which does not exist, and a list of two axes.
        const auto softmax = [&](const std::string& name, const std::function<void(zidud_ir::NodeDef&)>& axis) {
          return zidud_model(dir, name, [&](ZIdudModelBuilder& b) {
            set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
            axis(b.op("soft", "Softmax", {"x"}, {2, 3}));
          });
        };
        return Runs{{softmax("first", [](zidud_ir::NodeDef& n) { set_attr_int(n, "axis", 0); })},
                    {softmax("beyond", [](zidud_ir::NodeDef& n) { set_attr_int(n, "axis", 2); })},
                    {softmax("two", [](zidud_ir::NodeDef& n) { set_attr_ints(n, "axis", {0, 1}); })}};
      };
  // NNEF.
  m[{"NNEF", "Fragment definitions; extensions other than the format's own two"}] = [](const TempDir& dir) {
    // The body is an ordinary relu in both graphs, and the fragment that the first one defines is
    // not used. What is refused is thus in the head: the fragment definition with its extension
    // line, and an extension of another name.
    return Runs{{nnef_graph(dir, "fragment", "  output = relu(input);", {},
                            "version 1.0;\nextension KHR_enable_fragment_definitions;\n"
                            "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> ) { y = x; }\n")},
                {nnef_graph(dir, "extension", "  output = relu(input);", {}, "version 1.0;\nextension tiling;\n")}};
  };
  m[{"NNEF", "A model folder that lacks the weight file of a variable"}] = [one](const TempDir& dir) {
    // The graph declares the variable with its label, and no variables are handed to the helper,
    // so the folder holds a graph that refers to a tensor file it does not have.
    return one(nnef_graph(dir, "no_dat",
                          "  filter = variable(shape = [4, 4, 1, 1], label = 'conv/w');\n"
                          "  output = conv(input, filter);"));
  };
  m[{"NNEF", "A variable of quantised integers (graph.quant is not read)"}] = [one](const TempDir& dir) {
    // The folder is first written without the variable's tensor file, which is then added by hand
    // below, since the header has to describe quantised items. The length of 4 bytes agrees with
    // the shape [1, 4, 1, 1] at 8 bits per item.
    const std::string path = nnef_graph(dir, "quantised",
                                        "  w = variable(shape = [1, 4, 1, 1], label = 'layer/w');\n"
                                        "  output = add(input, w);");
    NNEFTensorHeader header;
    header.extents = {1, 4, 1, 1};
    header.bits = 8;
    header.item_type = 2;
    header.data_length = 4;
    // The label has a folder in it, and opening a stream does not create one; without this step
    // the file would silently not be written. The stream in the next statement is a temporary, so
    // the file is closed before the path is returned.
    std::filesystem::create_directories(path + "/layer");
    std::ofstream(path + "/layer/w.dat", std::ios::binary) << nnef_tensor_bytes(header, std::string("\x81\x02\x03\x04", 4));
    return one(path);
  };
  m[{"NNEF", "A conv (or separable conv) filter that is a model input, or is computed from one or by an operation "
             "other than reshape, squeeze, unsqueeze, transpose, slice, concat and element-wise arithmetic"}] =
      [](const TempDir& dir) {
        // The same constant w is used in the third run alone, where a softmax stands between it
        // and the conv. The first run uses the input as its own filter, and the second multiplies
        // a constant by the input, an operation that is allowed on constants but here depends on
        // the input.
        const std::vector<std::pair<std::string, NdArray>> w = {{"w", floats(144, Shape{4, 4, 3, 3})}};
        const std::string declared = "  w = variable(shape = [4, 4, 3, 3], label = 'w');\n";
        return Runs{{nnef_graph(dir, "input_filter", "  output = conv(input, input);")},
                    {nnef_graph(dir, "from_input",
                                "  v = variable(shape = [1, 4, 8, 8], label = 'v');\n  f = mul(v, input);\n"
                                "  output = conv(input, f);",
                                {{"v", floats(256, Shape{1, 4, 8, 8})}})},
                    {nnef_graph(dir, "softmax_filter", declared + "  f = softmax(w);\n  output = conv(input, f);", w)}};
      };
  m[{"NNEF", "A failed shape check"}] = [one](const TempDir& dir) {
    // The input has rank 4, so its axes are 0 to 3 and the 4 in the list names none of them.
    return one(nnef_graph(dir, "transpose", "  output = transpose(input, axes = [0, 4, 1, 2]);"));
  };
  m[{"NNEF", "A grouped conv that is not depthwise"}] = [one](const TempDir& dir) {
    // With 4 input channels in 2 groups, each filter takes 2 channels, as the filter's second
    // extent says. The model is a valid grouped convolution; a depthwise one would have as many
    // groups as channels.
    return one(nnef_graph(dir, "grouped",
                          "  filter = variable(shape = [4, 2, 3, 3], label = 'filter');\n"
                          "  output = conv(input, filter, groups = 2);",
                          {{"filter", floats(72, Shape{4, 2, 3, 3})}}));
  };
  m[{"NNEF", "A depthwise conv with a channel multiplier above 1"}] = [one](const TempDir& dir) {
    // In NNEF, groups = 0 asks for a depthwise convolution. Eight filters over 4 channels make two
    // per channel, a multiplier of 2.
    return one(nnef_graph(dir, "multiplier",
                          "  filter = variable(shape = [8, 1, 3, 3], label = 'filter');\n"
                          "  output = conv(input, filter, groups = 0);",
                          {{"filter", floats(72, Shape{8, 1, 3, 3})}}));
  };
  m[{"NNEF", "An unsupported border where the window reaches past the input"}] = [one](const TempDir& dir) {
    // The padding of 1 on each side is what makes the 3 x 3 window reach past the input, so that
    // the border mode has an effect on the result.
    return one(nnef_graph(dir, "border", "  output = max_pool(input, size = [1, 1, 3, 3], border = 'reflect', "
                                         "padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);"));
  };
  m[{"NNEF", "A slice with a step other than 1"}] = [one](const TempDir& dir) {
    // The slice takes the whole of axis 2, from 0 to 8, and the stride of 2 keeps 4 of its rows.
    // Begin and end are thus in order, and the step is what remains.
    return one(nnef_graph(dir, "step", "  output = slice(input, axes = [2], begin = [0], end = [8], stride = [2]);"));
  };
  m[{"NNEF", "An operation without importer: passed through, computing something else"}] = [one](const TempDir& dir) {
    return one(nnef_graph(dir, "tile", "  output = tile(input, repeats = [1, 1, 1, 1]);"));
  };
  m[{"NNEF", "add_n, elu, neg: written as layers of type none"}] = [one](const TempDir& dir) {
    return one(nnef_graph(dir, "elu", "  output = elu(input, alpha = 1.0);"));
  };
  m[{"NNEF", "An integer constant, or an integer variable's tensor file, holding a value beyond int32 (the type the "
             "file stores integers in)"}] = [](const TempDir& dir) {
    // The range of int32 is -2147483648 to 2147483647, and the runs go past it at either end, once
    // in the graph text and once in a tensor file. The output does not depend on k in either
    // graph.
    return Runs{{nnef_graph(dir, "integer_constant",
                            "  k = constant<integer>(shape = [2], value = [1, 3000000000]);\n  output = relu(input);")},
                {nnef_graph(dir, "integer_variable",
                            "  k = variable<integer>(shape = [2], label = 'k');\n  output = relu(input);",
                            {{"k", NdArray::from_vector<std::int64_t>({1, -3000000000})}})}};
  };
  m[{"NNEF", "A variable's tensor file of 64-bit floats, or a number the graph file gives (a constant's values, a "
             "literal operand, an attribute such as a pad's fill), holding a finite value beyond float32's range, the "
             "type the file stores floats in (1e300, which float32 rounds to infinity)"}] = [](const TempDir& dir) {
    // The same kind of value arrives by three routes: a tensor file of doubles, the value list of
    // a constant in the graph text, and an attribute of an operation. Each is read by a node that
    // the output depends on.
    return Runs{{nnef_graph(dir, "variable", "  k = variable(shape = [1, 4, 1, 1], label = 'k');\n  output = add(input, k);",
                            {{"k", NdArray::from_vector<double>({0.5, 1e300, 1.0, 2.0}, Shape{1, 4, 1, 1})}})},
                {nnef_graph(dir, "constant", "  k = constant(shape = [1, 4, 1, 1], value = [0.5, 1e300, 1.0, 2.0]);\n"
                                             "  output = add(input, k);")},
                {nnef_graph(dir, "pad", "  output = pad(input, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], "
                                        "value = -1e300);")}};
  };
  m[{"NNEF", "A logical external, constant or variable (QNF has no element type for booleans), whichever operation "
             "reads it"}] = [](const TempDir& dir) {
        // The logical tensor is the graph's input here, so nnef_graph cannot be used: it declares
        // a float input of its own. The other two runs use it, with the logical constant or
        // variable beside the path from input to output.
        const std::string logical_external = dir / "logical_external";
        write_nnef_folder(logical_external, "version 1.0;\ngraph net( x ) -> ( y )\n{\n  x = external<logical>(shape = "
                                            "[1, 4]);\n  y = reshape(x, shape = [4]);\n}\n");
        return Runs{{logical_external},
                    {nnef_graph(dir, "logical_constant",
                                "  k = constant<logical>(shape = [2], value = [true, false]);\n"
                                "  r = reshape(k, shape = [1, 2]);\n  output = relu(input);")},
                    {nnef_graph(dir, "logical_variable",
                                "  k = variable<logical>(shape = [2], label = 'k');\n  output = relu(input);",
                                {{"k", NdArray::from_vector<bool>({true, false})}})}};
      };
  // QNF: files this converter wrote, converted again.
  m[{"QNF", "A layer type the reader does not read back (dense, resize, quant, ...)"}] = [one](const TempDir& dir) {
    // The QNF file has to be made first, so the row converts a TFLite model and then hands the
    // result to the test as its model. The fully connected layer in it is the kind of layer that
    // the row speaks of.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 8});
    const int w = b.constant<float>("w", {4, 8}, std::vector<float>(32, 0.25f));
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y}, ts::FullyConnectedOptionsT());
    b.output(y);
    const std::string qnf = dir / "dense.qnf";
    const Conversion first = qnf_convert({write_bytes(dir / "dense.tflite", b.finish()), "-o", qnf});
    // The first conversion is not what the row is about, and a failure in it would leave no QNF
    // file. Checking it here, with its error text, tells that case from a refusal of the file
    // itself.
    EXPECT_EQ(first.status, 0) << first.err;
    return one(qnf);
  };
  m[{"QNF", "Layers that carry quantisation parameters"}] = [one](const TempDir& dir) {
    TFLiteModelBuilder b;
    // Input and output are int8 on one grid, so the layer written to the QNF file has quantisation
    // parameters to carry. As above, the first conversion must succeed before the second means
    // anything.
    const int x = b.input("x", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(0.02f, 0));
    const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(0.02f, 0));
    b.op(BuiltinOperator::RELU, {x}, {y});
    b.output(y);
    const std::string qnf = dir / "int8.qnf";
    const Conversion first = qnf_convert({write_bytes(dir / "int8.tflite", b.finish()), "-o", qnf});
    EXPECT_EQ(first.status, 0) << first.err;
    return one(qnf);
  };
  return m;
}

// Rows whose model is not made here, with the reason; their quoted pieces are looked up in
// the converter's sources instead.
const std::map<std::pair<std::string, std::string>, std::string>& rows_not_run() {
  // With the map empty, each row of the README needs a model in refusal_models(), and the search
  // through the sources is not reached. An entry added here needs the same exact key as a model
  // would.
  static const std::map<std::pair<std::string, std::string>, std::string> rows = {};
  return rows;
}

// Each row of the At a glance tables, run: every quoted text must be in what qnf-convert
// printed for one of the row's models (the error kind before the quote included), and no
// file is written where the row ends in an error.
TEST(ReadmeAtAGlance, EachRowEndsInTheQuotedText) {
  // The test works from the README to the models: it looks a row up, runs its models, collects
  // what they print and searches that for the row's quotes. The set of rows seen is kept for the
  // check in the other direction at the end.
  const std::vector<RefusalRow> rows = refusal_rows();
  ASSERT_FALSE(rows.empty()) << "the At a glance tables have no row";
  const auto models = refusal_models();
  std::set<std::pair<std::string, std::string>> seen;
  for (const RefusalRow& row : rows) {
    const std::pair<std::string, std::string> key{row.format, row.what};
    seen.insert(key);
    SCOPED_TRACE(row.format + ": " + row.what);
    const std::vector<std::string> quotes = backticked(row.ends_in);
    // A row lists a refusal by the first words of its message: one that quotes none lists
    // nothing (the checks that count a refusal as listed match those words).
    ASSERT_FALSE(quotes.empty()) << "the row quotes no text of the message";
    const auto it = models.find(key);
    if (it == models.end()) {
      // The assertion ends the whole test at the first row that has neither a model nor an entry
      // among the rows not run, so the rows behind it are not reported in that run.
      ASSERT_TRUE(rows_not_run().count(key)) << "README.md's row has no model in refusal_models()";
      // Static and inside the branch, so the sources are read when the first row needs them and at
      // most once.
      static const std::string sources = converter_sources();
      for (const auto& quote : quotes) {
        for (const auto& piece : pieces_of(quote)) {
          EXPECT_NE(sources.find(piece), std::string::npos) << "no source under kestrova_qnf/ spells out \"" << piece << "\"";
        }
      }
      continue;
    }
    // "ValueError `…`": the error kind, printed before the text.
    const std::string kind = row.ends_in.substr(0, row.ends_in.find(' '));
    // A row whose kind is neither of these forms is taken to end in a warning. Its runs are then
    // not required to fail, nor to leave the output unwritten, and the printed text is searched
    // without a kind in front.
    const bool error = kind.ends_with("Error") || kind == "AssertionFailure";
    // A folder of its own for each row, removed with its models when the row is done. The models
    // of different rows can share file names for this reason.
    TempDir dir;
    std::vector<std::string> printed;
    // The arguments are copied because the next lines insert into them.
    for (std::vector<std::string> args : it->second(dir)) {
      const std::string output = dir / "out.qnf";
      // The output goes directly behind the model, so a run of the model with "--output-type" and
      // "int8" becomes the model, "-o", the path, and then the two option words.
      args.insert(args.begin() + 1, {"-o", output});
      const Conversion r = qnf_convert(args);
      // The streams are joined, so a quote is found wherever the converter prints it. Each run is
      // kept as a text of its own, since the pieces of one quote must come from one run.
      printed.push_back(r.err + r.warnings + r.out + r.printed);
      if (error) {
        EXPECT_NE(r.status, 0) << args.front();
        // A refusal must not leave a file behind, not even a partial one, because a later step
        // could take it for a finished conversion.
        EXPECT_FALSE(std::filesystem::exists(output)) << args.front();
      }
      // The runs of a row share this path. Without the removal, a file from one run would still be
      // there for the next and make its check fail. Removing a path that does not exist is no
      // error.
      std::filesystem::remove(output);
    }
    for (const auto& quote : quotes) {
      // For a row of kind ValueError, a quote that opens with words has "ValueError: " put before
      // its first piece, so the kind and the words must be adjacent. A quote that opens with "…"
      // gets the kind as a separate piece, which allows a name or number between them. The pieces
      // of a warning are used as they are.
      std::vector<std::string> pieces = pieces_of(quote);
      // The quote's first words open the message (right behind the kind), as the checks that
      // count a refusal as listed read them, unless the quote opens with "…".
      if (error && !quote.starts_with("…") && !pieces.empty()) pieces.front() = kind + ": " + pieces.front();
      else if (error) pieces.insert(pieces.begin(), kind + ": ");
      // It is enough that one of the row's models printed the quote, since a row may quote several
      // texts that belong to different models. The requirement that each run fails was checked
      // above.
      EXPECT_TRUE(std::any_of(printed.begin(), printed.end(),
                              [&](const std::string& text) { return holds_in_order(text, pieces); }))
          << "no model of the row printed " << (error ? kind + " " : "") << "`" << quote << "`; they printed:\n"
          << [&] {
               // A streamed message is built only when the expectation fails, so the texts are
               // joined in that case alone. The line of dashes separates the runs.
               std::string all;
               for (const auto& text : printed) all += "----\n" + text;
               return all;
             }();
    }
  }
  // The other direction: a model whose row was reworded or removed would otherwise stay in the map
  // without being run and without anyone noticing.
  for (const auto& [key, make] : models) {
    EXPECT_TRUE(seen.count(key)) << "refusal_models() has a model for a row README.md does not have: " << key.first
                                 << ": " << key.second;
  }
  // Keeps the list of exceptions from outliving its rows in the same way.
  for (const auto& [key, why] : rows_not_run()) {
    EXPECT_TRUE(seen.count(key)) << "rows_not_run() names a row README.md does not have: " << key.first << ": "
                                 << key.second;
  }
}

// The packages README.md's Dependencies names (between "<!-- packages -->" and
// "<!-- /packages -->", comma-separated, remarks in parentheses) are those install-deps.sh
// installs without an argument.
TEST(ReadmeDependencies, ListsThePackagesTheScriptInstalls) {
  // Reads one set of names from the README and one from the shell script and compares them whole.
  // Neither the order of the packages nor a repetition matters.
  std::string list = marked_text(readme(), "<!-- packages -->", "<!-- /packages -->");
  Names listed;
  std::string name;
  // Counts open parentheses, so a remark may contain another. From "a (b (c) d), e." the names are
  // a and e: the separators inside the remark are not seen, and the full stop goes as in the
  // operator lists.
  int depth = 0;
  const auto flush = [&] {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) listed.insert(name);
    name.clear();
  };
  for (const char c : list) {
    // The opening parenthesis is counted before the test below, and the closing one is counted
    // inside it, so both belong to the remark and neither becomes part of a name.
    if (c == '(') ++depth;
    if (depth > 0) {
      if (c == ')') --depth;
      continue;
    }
    if (c == ',' || c == ' ' || c == '\n') {
      flush();
    } else {
      name += c;
    }
  }
  // Takes in a last name that ends at the closing marker without a separator behind it.
  flush();
  const std::string script = file_text(fs::path(KQ_SOURCE_DIR) / "scripts" / "install-deps.sh");
  const auto open = script.find("packages=(");
  ASSERT_NE(open, std::string::npos);
  // The array is taken to end at the first closing parenthesis after it opens, so the list in the
  // script must not contain one, not even in a remark.
  const auto close = script.find(')', open);
  Names installed;
  // The 10 is the length of "packages=(". Reading words from the stream splits at spaces and line
  // breaks alike, so the script may spread the packages over several lines.
  std::istringstream words(script.substr(open + 10, close - open - 10));
  for (std::string word; words >> word;) installed.insert(word);
  // Compares the sets as wholes, so a package missing on either side fails the test and both lists
  // are printed.
  EXPECT_EQ(listed, installed);
  // The comparison above would still hold if a package were dropped from both places. These three
  // are therefore asked for by name.
  for (const char* test_package : {"libgtest-dev", "libgmock-dev", "libonnx-testdata"}) {
    EXPECT_TRUE(installed.count(test_package)) << test_package;
  }
}

// "Every make target that builds runs JOBS jobs at once (and make test runs its tests JOBS
// at once)": each build and ctest line of the Makefile takes -j $(JOBS).
TEST(ReadmeMake, EveryBuildTakesJobs) {
  const std::string makefile = file_text(fs::path(KQ_SOURCE_DIR) / "Makefile");
  // The text stops in the middle of the assignment, so what follows nproc in the Makefile is free
  // to change. The "?=" is part of it, because it is what lets a caller set JOBS from outside.
  EXPECT_NE(makefile.find("JOBS ?= $(shell nproc"), std::string::npos);
  std::istringstream lines(makefile);
  int builds = 0;
  for (std::string line; std::getline(lines, line);) {
    // Two conditions pick the lines to check: one must mention --build or ctest, and it must also
    // run $(CMAKE) or have ctest followed by a space. A line that merely contains one of the
    // words, in a target name for instance, is passed over.
    if (line.find("--build") == std::string::npos && line.find("ctest") == std::string::npos) continue;
    if (line.find("$(CMAKE)") == std::string::npos && line.find("ctest ") == std::string::npos) continue;
    ++builds;
    // Each line is looked at on its own, so the option has to stand on the same line as the
    // command, even where the command is continued on the next.
    EXPECT_NE(line.find("-j $(JOBS)"), std::string::npos) << line;
  }
  // A lower bound on the number of lines found. If the Makefile were rewritten so that the
  // conditions above matched nothing, the loop would pass without having checked a line.
  EXPECT_GE(builds, 5);
}

// "make diffcheck runs the differential checks ... with DIFF_ROUNDS graphs each (20,000 by
// default)": the target passes DIFF_ROUNDS to every Differential suite, with that default.
TEST(ReadmeMake, DiffcheckRunsTheDifferentialChecksWithTheStatedBudget) {
  const std::string makefile = file_text(fs::path(KQ_SOURCE_DIR) / "Makefile");
  // A local text that hides the function of the same name within this test. It is read again from
  // the file.
  const std::string readme = file_text(fs::path(KQ_SOURCE_DIR) / "README.md");
  // The number is written in two forms, with a comma in the README and without in the Makefile.
  // The two expectations together tie them to each other, so a change of the default has to be
  // made in both files and here.
  EXPECT_NE(readme.find("`DIFF_ROUNDS` graphs each (20,000 by default)"), std::string::npos);
  EXPECT_NE(makefile.find("DIFF_ROUNDS ?= 20000"), std::string::npos);
  // The doubled dollar sign is how a Makefile passes a single one to the shell, and it is searched
  // for as it stands in the file. The filter is part of the text, so that the variable is known to
  // reach the Differential suites.
  EXPECT_NE(makefile.find("KQ_DIFF_ROUNDS=$(DIFF_ROUNDS) $$binary --gtest_filter='Differential*'"), std::string::npos);
}

// docs/qnf-layers.md, "Layout": a 4-D model input becomes an NHWC input only where the reader
// lays it out so (ONNX: every consumer takes it to NHWC; NNEF: --nnef-format nchw); an ONNX
// input that also feeds a node that stays NCHW keeps the model's shape, and so does an NNEF
// input under the default. The summary qnf-convert prints says which.
TEST(QnfLayersDoc, AModelInputIsNhwcOnlyWhereTheReaderLaysItOutSo) {
  TempDir dir;
  // The flag adds a Concat along axis 1 that reads x beside the Conv's result. The Conv keeps the
  // 4 channels and the 8 x 8 extents, so both models are valid and differ in who reads x.
  const auto onnx_model = [&](const std::string& name, bool concat_too) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4, 8, 8});
    b.initializer(tensor<float>("w", {4, 4, 1, 1}, std::vector<float>(16, 0.5f)));
    b.node("Conv", {"x", "w"}, {"c"});
    if (concat_too) {
      b.node("Concat", {"x", "c"}, {"y"}, {attribute("axis", 1)});
      b.output("y");
    } else {
      b.output("c");
    }
    return write_bytes(dir / name, b.finish());
  };
  const std::string nnef = nnef_graph(dir, "net", "  output = relu(input);");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // The texts contain the line break at their end, and this is what makes the plain cases
    // strict: "float32" followed by a line break does not match a line that goes on with ", NHWC".
    std::string line;  // of the summary
  };
  // Two pairs, each with one case on either side. The same input [1, 4, 8, 8] appears as [1, 8, 8,
  // 4] where it is laid out as NHWC and unchanged where it is not, once decided by the nodes that
  // read it and once by an option.
  const std::vector<Case> cases = {
      {"ONNX input read by a Conv only", {onnx_model("conv.onnx", false)},
       "  input x: [1, 8, 8, 4] float32, NHWC (source NCHW)\n"},
      {"ONNX input read by a Conv and a Concat", {onnx_model("concat.onnx", true)}, "  input x: [1, 4, 8, 8] float32\n"},
      {"NNEF input under the default --nnef-format nhwc", {nnef}, "  input input: [1, 4, 8, 8] float32\n"},
      {"NNEF input under --nnef-format nchw", {nnef, "--nnef-format", "nchw"},
       "  input input: [1, 8, 8, 4] float32, NHWC (source NCHW)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // The output path is inserted behind the model and before its options, as in the test of the
    // README rows. The cases share one path, and each conversion writes it anew.
    args.insert(args.begin() + 1, {"-o", dir / "out.qnf"});
    const Conversion r = qnf_convert(args);
    // Ends the test on a failed conversion, since there would be no summary to search and the
    // error text is the useful message.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.printed).find(c.line), std::string::npos) << r.out << r.printed;
  }
}

// Without -o, the file goes into the current folder under the model's name with ".qnf".
TEST(ReadmeOptions, WithoutOutputTheFileGoesIntoTheCurrentFolder) {
  // Two folders, so that writing beside the model and writing into the current folder can be told
  // apart.
  TempDir models, work;
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {y});
  b.output(y);
  const std::string model = write_bytes(models / "model.tflite", b.finish());
  const std::string nnef = models / "net";
  write_nnef_folder(nnef, "version 1.0;\ngraph net( input ) -> ( output )\n{\n  input = external(shape = [1, 4, 8, 8]);\n"
                          "  output = relu(input);\n}\n");
  // The current folder belongs to the whole process, so it is saved here and put back below.
  // Between the two the test uses expectations and no assertions: an assertion that failed would
  // return early and leave later tests in a folder that is about to be removed. The model paths
  // must be usable from another folder.
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  struct Case {
    std::string model, written;
  };
  // The suffix .tflite is replaced, and a folder gives its own name. With a slash at the end the
  // path has no last component to take a name from, and the expected file is model.qnf.
  for (const Case& c : std::vector<Case>{{model, "model.qnf"}, {nnef, "net.qnf"}, {nnef + "/", "model.qnf"}}) {
    SCOPED_TRACE(c.model);
    // Calls the program's entry point with an argument list built by hand, so that it gets the
    // model and nothing else; no "-o" can slip in.
    const char* argv[] = {"qnf-convert", c.model.c_str()};
    std::ostringstream out, err;
    ConsoleCapture quiet;
    EXPECT_EQ(cli::run(2, argv, out, err), 0) << err.str();
    EXPECT_TRUE(fs::exists(fs::path(work.path()) / c.written));
    // The first and the third case expect the same file name. Without this removal, the file of
    // the first would satisfy the third even if that run wrote nothing or wrote elsewhere.
    fs::remove(fs::path(work.path()) / c.written);
  }
  // Goes back before the temporary folders are destroyed at the end of the test, because the work
  // folder would otherwise still be the current one when it is removed.
  fs::current_path(before);
  // Confirms the other half of the rule, that nothing was written next to the models. The paths
  // start from the models folder, so the change of the current folder does not affect them.
  EXPECT_FALSE(fs::exists(models / "model.qnf"));
  EXPECT_FALSE(fs::exists(models / "net.qnf"));
}

}  // namespace
}  // namespace kestrova_qnf

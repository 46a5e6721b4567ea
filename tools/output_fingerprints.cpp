// The example models of every format converted as the host program converts them, each
// written file reduced to its size and 64-bit FNV-1a hash.
#include "output_fingerprints.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_layer_models.hpp"

namespace kestrova_qnf::testsupport {

namespace {

// Each byte is XORed in before the multiply, the order that makes this FNV-1a. The product wraps
// modulo 2^64 by unsigned arithmetic, and an empty input returns the starting value
// cbf29ce484222325.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string fingerprint(const FileBytes& bytes) {
  // The longest text fits: 20 digits of a 64-bit size, the colon, 16 hex digits and the final null
  // take 38 of the 48 bytes.
  char text[48];
  // Zero padding keeps the hash at 16 digits, as in 060057b09830c4e6 for thin_blocks_file; without
  // it the text would not match the recorded one.
  std::snprintf(text, sizeof(text), "%zu:%016llx", bytes.size(),
                static_cast<unsigned long long>(fnv1a(bytes.data(), bytes.size())));
  return text;
}

// The two captures last until the function returns, so they span both the reading and the writing
// of the model.
FileBytes convert(ModelArgument model) {
  ConsoleCapture quiet;
  LogCapture quiet_log;
  // Seeding on each call keeps a sample's bytes independent of the samples converted before it.
  seed_global_random(7);  // models read without weights get made-up values
  KestrovaOptimizer driver(std::move(model));
  KestrovaExporter writer(driver, "example");
  return writer.run();
}

// The stream closes on return, so the whole file is on disk before a caller hands its path to
// convert().
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string tflite_file(const TempDir& dir, const std::string& name, const ModelBytes& bytes) {
  const std::string path = dir / (name + ".tflite");
  write_file(path, bytes->data(), bytes->size());
  return path;
}

// The label 'layer/scale' and the shape [1, 3] must match the array that the nnef_folder sample
// writes beside this graph.
constexpr const char* kNNEFGraph = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
}
)";

struct Sample {
  const char* name;
  std::function<FileBytes(const TempDir&)> convert;
};

ModelBytes int8_mobilenet() {
  MobileNetConfig c;
  c.int8 = true;
  return mobilenet_v1(c);
}

// convert() is given the path prefix that the builder wrote under, not the name of one file.
FileBytes zidud(const TempDir& dir, const ZIdudModelBuilder& model) {
  const std::string prefix = dir / "model";
  model.write(prefix);
  return convert(prefix);
}

// The names are the keys of the identity test's table, so a sample added, renamed or removed here
// needs the same change there.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> list = {
      {"mobilenet_float", [](const TempDir&) { return convert(mobilenet_v1({})); }},
      {"mobilenet_float_file",
       [](const TempDir& d) { return convert(tflite_file(d, "m", mobilenet_v1({}))); }},
      {"mobilenet_int8", [](const TempDir&) { return convert(int8_mobilenet()); }},
      {"mobilenet_int8_file",
       [](const TempDir& d) { return convert(tflite_file(d, "m", int8_mobilenet())); }},
      {"all_operators", [](const TempDir&) { return convert(all_operators_model()); }},
      {"all_operators_file",
       [](const TempDir& d) { return convert(tflite_file(d, "m", all_operators_model())); }},
      {"conv_stack_file", [](const TempDir& d) { return convert(tflite_file(d, "m", conv_stack({}))); }},
      {"vgg_like_file", [](const TempDir& d) { return convert(tflite_file(d, "m", vgg_like({}))); }},
      {"thin_blocks_file", [](const TempDir& d) { return convert(tflite_file(d, "m", thin_blocks({}))); }},
      {"zidud_classifier", [](const TempDir& d) { return zidud(d, zidud_classifier(true)); }},
      {"zidud_classifier_no_weights", [](const TempDir& d) { return zidud(d, zidud_classifier(false)); }},
      {"zidud_layer_zoo", [](const TempDir& d) { return zidud(d, zidud_layer_zoo()); }},
      {"zidud_gru", [](const TempDir& d) { return zidud(d, zidud_gru_model()); }},
      {"zidud_detection", [](const TempDir& d) { return zidud(d, zidud_detection_model()); }},
      {"nnef_folder",
       [](const TempDir& d) {
         write_nnef_folder(d / "net", kNNEFGraph,
                           {{"layer/scale", NdArray::from_vector<float>({0.5f, 1.f, 2.f}, Shape{1, 3})}});
         return convert(d / "net");
       }},
      {"qnf_round_trip",
       [](const TempDir& d) {
         // Reading back and writing again does not reproduce the first file: the table records
         // 1890864 bytes here against 1891000 for mobilenet_float.
         const FileBytes first = convert(mobilenet_v1({}));
         const std::string path = d / "m.qnf";
         write_file(path, first.data(), first.size());
         return convert(path);
       }},
  };
  return list;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> output_fingerprints() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Sample& s : samples()) {
    // A fresh folder for each sample lets many of them use the same file name, such as m.tflite,
    // and it outlives the conversion that reads from it.
    TempDir dir;
    out.emplace_back(s.name, fingerprint(s.convert(dir)));
  }
  return out;
}

}  // namespace kestrova_qnf::testsupport

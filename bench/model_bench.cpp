// `make bench`: qnf-convert run as a user runs it, on generated TFLite models of two shapes
// and of two sizes each, beside the floor of copying the model's bytes.
//
//   vgg       VGG-like classifier (13 convs, 3 FC layers, 23 operators), about 100 MB and
//             twice that: the cost of moving weights
//   thin      residual blocks of width 32, about 2,000 layers and twice that: the cost per
//             layer
//   small     the float MobileNet example (a few MB): the fixed cost of a conversion
//   onnx_*    the vgg and thin networks as ONNX models
//   chain     100,000 RELUs one behind the other, and twice that: the cost per layer must
//             not grow with depth
//
// For every model it runs `cat model > file` (the floor: read and write as many bytes as
// the model holds) and `qnf-convert model -o file.qnf` (the whole process) one after the
// other, --runs pairs of them (BENCH_RUNS, 7 by default), and reports the median and, in
// brackets, the lowest and highest value over the pairs of
//   cat_ms      the floor's wall time
//   convert_ms  the converter's wall time
//   x_cat       convert_ms / cat_ms of the same pair: on a shared machine both runs of a
//               pair see about the same load, so this ratio swings far less than the
//               ratio of separate best times
//   x_file      peak resident memory of qnf-convert / model file size
// and for each pair of sizes how the median time and memory grow when the model doubles.
// --only TEXT measures only the models whose name holds TEXT.
//
// The models are written by a child process (`--generate DIR`), so this program stays small
// and the peak memory it measures is the converter's alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/chain_models.hpp"
#include "testsupport/example_models.hpp"

namespace fs = std::filesystem;
using namespace kestrova_qnf;

namespace {

struct BenchModel {
  std::string name;
  ModelBytes (*make)();
  const char* extension = ".tflite";
};

// Channels of the first stage chosen so that the weights are about `mb` megabytes; the FC
// layers are 16 times as wide, so convs and FC layers both grow with the model.
testsupport::VggConfig vgg_of(double mb) {
  testsupport::VggConfig best;
  double best_error = std::numeric_limits<double>::max();
  for (int c = 8; c <= 256; ++c) {
    const double convs = 9.0 * (3.0 * c + 399.0 * c * c);  // in x out channels of the 13 convs
    const double fc = 8.0 * c * 16 * c + 16.0 * c * 16 * c + 16.0 * c * 1000;
    const double error = std::abs((convs + fc) * 4 / (1024.0 * 1024.0) - mb);
    if (error < best_error) {
      best_error = error;
      best.channels = c;
      best.fc_units = 16 * c;
    }
  }
  best.classes = 1000;
  return best;
}

// Four layers per block.
testsupport::ThinBlocksConfig thin_of(int blocks) {
  testsupport::ThinBlocksConfig c;
  c.blocks = blocks;
  return c;
}

const std::vector<BenchModel>& models() {
  static const std::vector<BenchModel> list = {
      {"small", [] { return testsupport::mobilenet_v1({}); }},
      {"vgg_100MB", [] { return testsupport::vgg_like(vgg_of(100)); }},
      {"vgg_200MB", [] { return testsupport::vgg_like(vgg_of(200)); }},
      {"thin_2000", [] { return testsupport::thin_blocks(thin_of(500)); }},
      {"thin_4000", [] { return testsupport::thin_blocks(thin_of(1000)); }},
      {"onnx_vgg_100MB", [] { return testsupport::vgg_like_onnx(vgg_of(100)); }, ".onnx"},
      {"onnx_vgg_200MB", [] { return testsupport::vgg_like_onnx(vgg_of(200)); }, ".onnx"},
      {"onnx_thin_2000", [] { return testsupport::thin_blocks_onnx(thin_of(500)); }, ".onnx"},
      {"onnx_thin_4000", [] { return testsupport::thin_blocks_onnx(thin_of(1000)); }, ".onnx"},
      {"chain_100k", [] { return testsupport::tflite_relu_chain(100000); }},
      {"chain_200k", [] { return testsupport::tflite_relu_chain(200000); }},
  };
  return list;
}

int generate(const fs::path& dir) {
  for (const BenchModel& m : models()) {
    const ModelBytes bytes = m.make();
    std::ofstream out(dir / (m.name + m.extension), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) return 1;
  }
  return 0;
}

struct Run {
  double seconds = std::numeric_limits<double>::quiet_NaN();
  double peak_mb = std::numeric_limits<double>::quiet_NaN();
};

// Runs `argv` with its standard output sent to `stdout_path`; wall time and peak memory.
Run run(const std::vector<std::string>& args, const std::string& stdout_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "model_bench: " << args[0] << " " << args[1] << " failed\n";
    std::exit(1);
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

// Median, lowest and highest of a series of measurements.
struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// "2.41 (2.30-2.77)"
std::string format_spread(const Spread& s, int width, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%*.*f (%.*f-%.*f)", width, decimals, s.median, decimals, s.low,
                decimals, s.high);
  return text;
}

struct Result {
  std::string name;
  double model_mb = 0;
  Spread cat_ms, convert_ms, x_cat, rss_mb, x_file;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--generate") return generate(argv[2]);
  int runs = 7;
  std::string converter = KQ_QNF_CONVERT;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--converter") converter = argv[i + 1];
    else if (opt == "--only") only = argv[i + 1];
  }
  const fs::path dir = fs::temp_directory_path() / ("kq_model_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  run({"/proc/self/exe", "--generate", dir.string()}, "/dev/null");

  std::printf("%d pairs per model; median (lowest-highest)\n", runs);
  std::printf("%-14s %7s %-22s %-25s %-20s %-20s\n", "model", "file_MB", "cat_ms", "convert_ms",
              "x_cat", "x_file");
  std::vector<Result> results;
  for (const BenchModel& m : models()) {
    if (m.name.find(only) == std::string::npos) continue;
    const std::string model = (dir / (m.name + m.extension)).string();
    Result r;
    r.name = m.name;
    r.model_mb = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
    std::vector<double> cat_ms, convert_ms, x_cat, rss_mb, x_file;
    for (int i = 0; i < runs; ++i) {
      const Run floor = run({"/bin/cat", model}, (dir / "copy.bin").string());
      const Run conv = run({converter, model, "-o", (dir / "out.qnf").string()}, "/dev/null");
      cat_ms.push_back(floor.seconds * 1e3);
      convert_ms.push_back(conv.seconds * 1e3);
      x_cat.push_back(conv.seconds / floor.seconds);
      rss_mb.push_back(conv.peak_mb);
      x_file.push_back(conv.peak_mb / r.model_mb);
    }
    r.cat_ms = spread_of(cat_ms);
    r.convert_ms = spread_of(convert_ms);
    r.x_cat = spread_of(x_cat);
    r.rss_mb = spread_of(rss_mb);
    r.x_file = spread_of(x_file);
    std::printf("%-14s %7.1f %-22s %-25s %-20s %-20s\n", m.name.c_str(), r.model_mb,
                format_spread(r.cat_ms, 6, 1).c_str(), format_spread(r.convert_ms, 7, 1).c_str(),
                format_spread(r.x_cat, 5, 2).c_str(), format_spread(r.x_file, 5, 2).c_str());
    std::fflush(stdout);
    results.push_back(r);
  }
  std::printf("\nwhen the model doubles (size ratio, ratio of median times, of median memory):\n");
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    const Result& a = results[i];
    const Result& b = results[i + 1];
    // Pairs are named alike but for their size (vgg_100MB, vgg_200MB; thin_2000, thin_4000).
    const auto stem = [](const std::string& name) { return name.substr(0, name.rfind('_')); };
    if (stem(a.name) != stem(b.name)) continue;
    std::printf("%-14s -> %-14s size x%.2f  time x%.2f  memory x%.2f\n", a.name.c_str(),
                b.name.c_str(), b.model_mb / a.model_mb, b.convert_ms.median / a.convert_ms.median,
                b.rss_mb.median / a.rss_mb.median);
  }
  fs::remove_all(dir);
  return 0;
}

// Conversion time and peak memory on generated float TFLite models of growing size, each
// beside the floor: the time this machine takes to read and write the same bytes.
//
// Two series of conv_stack models: growing weights (about 1 MB to 128 MB at a fixed depth)
// and growing depth (fixed width). For every model the benchmark reports
//   time          wall time of one conversion (driver + writer run + writing the file)
//   floor_ms      reading the model file and writing as many bytes (mean of as many runs)
//   x_floor       time / floor
//   peak_rss_MB   peak resident memory of qnf-convert converting the model once
//   rss_x_model   peak_rss_MB / model file size
//
// A third series, wide/convert, converts models of thousands of parallel branches (inputs
// through a RELU into one concat) from memory: the activation memory planner sees thousands
// of layers alive at once, so its cost growth shows there (time per conversion).
//
// A fourth, chain/convert, converts one long chain of element-wise layers (up to 200,000
// RELUs one behind the other) from memory: every pass and the planner see as many layers as
// the series says, few of them alive at once, so any cost that grows faster than the
// number of layers shows there (time per conversion).
//
// Two more, onnx_identity_chain/convert and nnef_reshape_chain/convert, convert files of one
// long chain of ONNX Identity nodes or NNEF reshapes (about 1 MB at 40,000 Identities):
// their clean-ups collapse the chain one node at a time, so a clean-up that walks back to
// the chain's start after each step shows there (time per conversion).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "testsupport/chain_models.hpp"
#include "testsupport/example_models.hpp"

namespace fs = std::filesystem;
using namespace kestrova_qnf;

namespace {

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kq_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The model file of a configuration, generated once.
const fs::path& model_file(const testsupport::ConvStackConfig& c) {
  static std::map<std::pair<int, int>, fs::path> files;
  auto& path = files[{c.channels, c.depth}];
  if (path.empty()) {
    path = work_dir() / ("stack_c" + std::to_string(c.channels) + "_d" + std::to_string(c.depth) + ".tflite");
    const ModelBytes bytes = testsupport::conv_stack(c);
    write_bytes(path, bytes->data(), bytes->size());
  }
  return path;
}

std::size_t convert_once(const fs::path& model, const fs::path& out) {
  ConsoleCapture quiet;  // the progress lines are not part of the measurement's output
  KestrovaOptimizer driver(ModelArgument(model.string()));
  KestrovaExporter writer(driver, "bench");
  const FileBytes bytes = writer.run();
  write_bytes(out, bytes.data(), bytes.size());
  return bytes.size();
}

// Reading the model into a fresh buffer (allocated like the converter's own large buffers)
// and writing as many bytes to a file.
double floor_seconds(const fs::path& model) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t size = fs::file_size(model);
  const std::shared_ptr<std::byte[]> data = allocate_buffer(size);
  std::ifstream(model, std::ios::binary).read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
  write_bytes(work_dir() / "floor.bin", reinterpret_cast<const std::uint8_t*>(data.get()), size);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs qnf-convert on the model and returns its peak resident memory (KiB), or -1.
long run_and_measure(const char* model, const char* out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execl(KQ_QNF_CONVERT, KQ_QNF_CONVERT, model, "-o", out, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

// Peak resident memory (MB) of qnf-convert converting the model once. Linux counts a
// process's memory from before an exec into its peak, so the converter is started from a
// fresh, small copy of this program (`--peak-rss-of`) rather than from this large one.
double peak_rss_mb(const fs::path& model) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nan("");
  const std::string out = (work_dir() / "child.qnf").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "kq_bench", "--peak-rss-of", model.c_str(), out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char text[64] = {};
  const ssize_t n = ::read(fds[0], text, sizeof(text) - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const long kib = n > 0 ? std::atol(text) : -1;
  return kib > 0 ? static_cast<double>(kib) / 1024.0 : std::nan("");
}

void BM_Convert(benchmark::State& state) {
  testsupport::ConvStackConfig c;
  c.channels = static_cast<int>(state.range(0));
  c.depth = static_cast<int>(state.range(1));
  const fs::path& model = model_file(c);
  const double model_mb = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(convert_once(model, work_dir() / "out.qnf"));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_conversion = total / static_cast<double>(state.iterations());
  // The floor, measured as often as the conversion ran and averaged the same way.
  double floor = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) floor += floor_seconds(model);
  floor /= static_cast<double>(state.iterations());
  const double rss = peak_rss_mb(model);
  state.counters["model_MB"] = model_mb;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = per_conversion / floor;
  state.counters["peak_rss_MB"] = rss;
  state.counters["rss_x_model"] = rss / model_mb;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(model)));
}

// Converts the model `model` (bytes in memory) once per iteration.
void convert_bytes_series(benchmark::State& state, const ModelBytes& model) {
  for (auto _ : state) {
    ConsoleCapture quiet;
    KestrovaOptimizer driver(model);
    KestrovaExporter writer(driver, "bench");
    benchmark::DoNotOptimize(writer.run().size());
  }
  state.counters["model_KB"] = static_cast<double>(model->size()) / 1024.0;
}

void BM_ConvertWide(benchmark::State& state) {
  convert_bytes_series(state, testsupport::parallel_branches(static_cast<int>(state.range(0))));
}

void BM_ConvertChain(benchmark::State& state) {
  convert_bytes_series(state, testsupport::tflite_relu_chain(static_cast<int>(state.range(0))));
}

// Converts the model file at `path` (a file or a folder) once per iteration.
void convert_file_series(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    ConsoleCapture quiet;
    KestrovaOptimizer driver(ModelArgument(path.string()));
    KestrovaExporter writer(driver, "bench");
    benchmark::DoNotOptimize(writer.run().size());
  }
}

void BM_ConvertIdentityChain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const fs::path path = work_dir() / ("identity_chain_" + std::to_string(length) + ".onnx");
  const ModelBytes model = testsupport::onnx_identity_chain(length);
  write_bytes(path, model->data(), model->size());
  convert_file_series(state, path);
  state.counters["model_KB"] = static_cast<double>(model->size()) / 1024.0;
}

void BM_ConvertReshapeChain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const fs::path dir = work_dir() / ("reshape_chain_" + std::to_string(length));
  fs::create_directories(dir);
  const std::string text = testsupport::nnef_reshape_chain(length);
  write_bytes(dir / "graph.nnef", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  convert_file_series(state, dir);
  state.counters["model_KB"] = static_cast<double>(text.size()) / 1024.0;
}

// Growing weights at depth 8: channels chosen so that the weights are about 1, 2, 4, ...
// 128 MB (9 * C^2 * 4 bytes per layer).
void size_series(benchmark::internal::Benchmark* b) {
  for (int mb : {1, 2, 4, 8, 16, 32, 64, 128}) {
    const double channels = std::sqrt(mb * 1024.0 * 1024.0 / (8 * 9 * 4.0));
    b->Args({static_cast<int>(std::lround(channels)), 8});
  }
}

// Growing depth at a fixed width of 128 channels (about 0.6 MB per layer).
void depth_series(benchmark::internal::Benchmark* b) {
  for (int depth : {16, 32, 64, 128}) b->Args({128, depth});
}

BENCHMARK(BM_Convert)->Name("size/convert")->Apply(size_series)->ArgNames({"channels", "depth"})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConvertWide)->Name("wide/convert")->ArgName("branches")
    ->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConvertChain)->Name("chain/convert")->ArgName("layers")
    ->Arg(25000)->Arg(50000)->Arg(100000)->Arg(200000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConvertIdentityChain)->Name("onnx_identity_chain/convert")->ArgName("nodes")
    ->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConvertReshapeChain)->Name("nnef_reshape_chain/convert")->ArgName("reshapes")
    ->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Convert)->Name("depth/convert")->Apply(depth_series)->ArgNames({"channels", "depth"})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-rss-of") {
    std::printf("%ld\n", run_and_measure(argv[2], argv[3]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}

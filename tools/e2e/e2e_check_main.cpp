// e2e_check: the end-to-end check of whole conversions against ONNX Runtime (check.hpp).
//
//   e2e_check --models N [--first SEED]      networks of seeds SEED .. SEED+N-1 (SEED 1)
//   e2e_check --seed SEED                    one network
//   e2e_check --replay FOLDER [--layers]     a finding written by an earlier run (--layers:
//                                            what each layer of the file holds when it fails)
//   options: --format onnx[,...] (default: every format), --batch N (networks per ONNX
//   Runtime run, 100), --no-shrink, --shrink-limit N (failures shrunk, 10), --print SEED (the network and its options, no check),
//   --node PROGRAM, --oracle-script FILE, --onnxruntime DIR, --readme FILE, --scratch DIR,
//   --findings DIR (defaults: the source tree's and the build folder's, as CTest uses them)
//
// Exit status 0 when nothing failed, 1 when something did, 2 on a usage error.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/e2e/check.hpp"
#include "tools/e2e/onnx_generator.hpp"

namespace {

std::uint64_t number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const auto v = std::stoull(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + " takes a number, not '" + text + "'");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova_qnf::e2e;
  CheckSettings s;
  s.oracle_script = KQ_SOURCE_DIR "/scripts/onnx_reference.js";
  s.onnxruntime = KQ_SOURCE_DIR "/build/onnx-reference";
  s.readme = KQ_SOURCE_DIR "/README.md";
  s.scratch = KQ_BINARY_DIR "/e2e_check/scratch";
  s.findings = KQ_BINARY_DIR "/e2e_check/findings";
  s.program = argv[0];
  std::uint64_t first = 1, count = 0;
  std::string replay_folder;
  bool print_only = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--models") count = number(a, value());
      else if (a == "--first") first = number(a, value());
      else if (a == "--seed") first = number(a, value()), count = 1;
      else if (a == "--print") first = number(a, value()), count = 1, print_only = true;
      else if (a == "--replay") replay_folder = value();
      else if (a == "--layers") s.layers = true;
      else if (a == "--batch") s.batch = std::max<std::uint64_t>(1, number(a, value()));
      else if (a == "--no-shrink") s.shrink = false;
      else if (a == "--shrink-limit") s.shrink_limit = number(a, value());
      else if (a == "--node") s.node = value();
      else if (a == "--oracle-script") s.oracle_script = value();
      else if (a == "--onnxruntime") s.onnxruntime = value();
      else if (a == "--readme") s.readme = value();
      else if (a == "--scratch") s.scratch = value();
      else if (a == "--findings") s.findings = value();
      else if (a == "--format") {
        std::istringstream list(value());
        for (std::string f; std::getline(list, f, ',');) {
          if (!model_form(f)) throw std::invalid_argument("no format '" + f + "'");
          s.forms.push_back(f);
        }
      } else {
        throw std::invalid_argument("unknown argument '" + a + "'");
      }
    }
    if (count == 0 && replay_folder.empty()) throw std::invalid_argument("give --models N, --seed S or --replay DIR");
  } catch (const std::invalid_argument& e) {
    std::cerr << "e2e_check: " << e.what() << "\n";
    return 2;
  }
  try {
    if (print_only) {
      const Network net = generate_onnx_network(first);
      std::cout << describe(net);
      for (const auto& o : net.options) std::cout << "option '" << o << "'\n";
      return 0;
    }
    if (!replay_folder.empty()) {
      const std::string diff = replay(s, replay_folder);
      std::cout << (diff.empty() ? "the file computes the stored outputs\n" : "FAILED: " + diff + "\n");
      return diff.empty() ? 0 : 1;
    }
    const CheckTotals t = check_seeds(s, first, count, std::cout);
    std::cout << fmt::format("e2e: {} passed, {} failed, {} skipped\n", t.passed + t.refused, t.failed, t.skipped);
    return t.failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "e2e_check: " << e.what() << "\n";
    return 1;
  }
}

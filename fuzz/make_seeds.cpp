// make-fuzz-seeds: writes the seed inputs of every fuzz target into fuzz/corpus/<format>/
// (run from the repository root after a build; the files are checked in). The seeds are
// small models made with the test model builders, so the fuzzer starts from inputs that
// convert, and the models of past findings, which the corpus replay keeps fixed. Each
// format's seeds are in seeds_<format>.cpp.
#include <algorithm>
#include <map>

#include "fuzz/seeds.hpp"

namespace kestrova_qnf::fuzz {

namespace {
std::map<std::string, SeedWriter>& registry() {
  static std::map<std::string, SeedWriter> writers;
  return writers;
}
}  // namespace

SeedRegistration::SeedRegistration(std::string name, SeedWriter writer) {
  registry().emplace(std::move(name), std::move(writer));
}

std::vector<std::pair<std::string, SeedWriter>> seed_writers() {
  return {registry().begin(), registry().end()};
}

}  // namespace kestrova_qnf::fuzz

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  for (const auto& [name, writer] : kestrova_qnf::fuzz::seed_writers()) writer(root);
  return 0;
}

#pragma once
// The seed inputs of the fuzz targets, written by make-fuzz-seeds into corpus/<format>/ and
// checked in. Each format's seeds live in a seeds_<format>.cpp of their own, which
// registers its writer with KQ_FUZZ_SEEDS; make-fuzz-seeds runs every registered writer.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova_qnf::fuzz {

// Writes one seed file (bytes: anything with data() and size()).
template <class Bytes>
void write_seed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  std::printf("%s (%zu bytes)\n", (dir / name).string().c_str(), bytes.size());
}
template <class T>
void write_seed(const std::filesystem::path& dir, const std::string& name,
                const std::shared_ptr<T>& bytes) {
  write_seed(dir, name, *bytes);
}

// A writer of one format's seeds; it receives the corpus root and writes below
// root/<format>/ (a writer may fill several corpora, e.g. a graph and a weights format).
using SeedWriter = std::function<void(const std::filesystem::path& root)>;

struct SeedRegistration {
  SeedRegistration(std::string name, SeedWriter writer);
};

// Every registered writer, in name order.
std::vector<std::pair<std::string, SeedWriter>> seed_writers();

}  // namespace kestrova_qnf::fuzz

#define KQ_FUZZ_SEEDS_CAT2(a, b) a##b
#define KQ_FUZZ_SEEDS_CAT(a, b) KQ_FUZZ_SEEDS_CAT2(a, b)
// Registers `writer` (a function taking the corpus root) under `name`.
#define KQ_FUZZ_SEEDS(name, writer)                                                 \
  static const ::kestrova_qnf::fuzz::SeedRegistration KQ_FUZZ_SEEDS_CAT(kq_seeds_, \
                                                                        __LINE__)(name, writer)

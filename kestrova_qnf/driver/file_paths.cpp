#include "kestrova_qnf/driver/file_paths.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::paths {

namespace fs = std::filesystem;

namespace {
// The entry's status, following links; nullopt-like "not_found" on errors.
fs::file_status status_of(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fs::file_status{};
  std::error_code ec;
  return fs::status(fs::path(path), ec);
}
}  // namespace

bool exists(const std::string& path) {
  const auto st = status_of(path);
  return fs::status_known(st) && fs::exists(st);
}

bool is_file(const std::string& path) { return fs::is_regular_file(status_of(path)); }

bool is_dir(const std::string& path) { return fs::is_directory(status_of(path)); }

std::string join(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  if (path.back() == '/') return path + name;
  return path + "/" + name;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  if (!exists(path)) {
    throw FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
  }
  if (!is_file(path)) throw ValueError("Not a regular file: '" + path + "'");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("Unable to open '" + path + "'");
  std::vector<std::uint8_t> out;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    out.insert(out.end(), buffer, buffer + in.gcount());
  }
  if (in.bad()) throw ValueError("Unable to read '" + path + "'");
  return out;
}

}  // namespace kestrova_qnf::paths

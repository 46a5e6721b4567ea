#include "kestrova_qnf/driver/file_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/ending_signals.hpp"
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

namespace {

// The temporary directories still present, removed at exit when their owners are not.
// Each is removed on an ending signal too, while it is registered here.
struct LiveDirectories {
  std::mutex mutex;
  std::set<std::string> paths;
  std::map<std::string, std::unique_ptr<ending_signals::RemovedOnSignal>> on_signal;
};
LiveDirectories& live_directories() {
  static LiveDirectories* live = new LiveDirectories;  // outlives every static destructor
  return *live;
}

// Removes `path` with everything in it, links not followed. Directories are opened up to
// their owner first, so that one unpacked without write or search rights can be emptied.
// Returns the first error, or an empty text.
std::string remove_tree(const std::string& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all,
                      fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
  }
  ec.clear();
  fs::remove_all(path, ec);
  return ec ? ec.message() : std::string();
}

void remove_live_directories_at_exit() {
  LiveDirectories& live = live_directories();
  const std::lock_guard<std::mutex> lock(live.mutex);
  for (const std::string& path : live.paths) remove_tree(path);
  live.paths.clear();
  live.on_signal.clear();
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(const std::string& prefix, const std::string& purpose) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700; a signal that ends the process from then on
  // removes it (the signals are held until the handler knows it).
  {
    const ending_signals::Held held;
    if (!::mkdtemp(pattern.data())) {
      throw ValueError("Unable to make a temporary directory in '" + base.string() + "' for " +
                       purpose + ": " + std::strerror(errno));
    }
    path_ = pattern;
    LiveDirectories& live = live_directories();
    const std::lock_guard<std::mutex> lock(live.mutex);
    static const bool registered = std::atexit(remove_live_directories_at_exit) == 0;
    static_cast<void>(registered);
    live.paths.insert(path_);
    live.on_signal.emplace(path_, std::make_unique<ending_signals::RemovedOnSignal>(
                                      path_, ending_signals::RemovedOnSignal::Kind::folder));
  }
}

TemporaryDirectory::~TemporaryDirectory() {
  const std::string why = remove_tree(path_);
  {
    LiveDirectories& live = live_directories();
    const std::lock_guard<std::mutex> lock(live.mutex);
    live.paths.erase(path_);
    live.on_signal.erase(path_);
  }
  if (!why.empty()) {
    print_warning("the temporary directory '" + path_ + "' could not be removed: " + why);
  }
}

}  // namespace kestrova_qnf::paths

#include "kestrova_qnf/core/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"

namespace kestrova_qnf {

namespace {

struct LogState {
  std::mutex mutex;
  std::string dir;   // the log's directory, once set up
  std::string path;  // the log file in it
  int fd = -1;       // open while a conversion writes its records
  bool unusable = false;  // the directory cannot hold the log
  bool open_failed = false;
  std::uint64_t written = 0;
  bool full = false;
  std::vector<LogCapture*> captures;
};

LogState& state() {
  static LogState s;
  return s;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Control characters (line feeds kept when keep_newlines) escaped; other bytes unchanged.
std::string escape_controls(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !(keep_newlines && c == '\n')) || c == 0x7f) {
      append_escape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written does not stop a conversion
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_log() {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
}

// Makes the log's directory (owner only) when it is missing, and checks that it is a
// directory of this user's that nobody else may enter; returns it open, or -1 with `why`.
int open_log_directory(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    why = std::strerror(errno);
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? "it is not a directory" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    why = "another user owns it or may enter it";
    return -1;
  }
  return fd;
}

}  // namespace

std::string setup_logger() {
  LogState& s = state();
  std::string unusable;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dir.empty()) {
      std::error_code ec;
      std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      if (ec) base = "/tmp";
      s.dir = (base / ("kestrova_qnf-" + std::to_string(::geteuid()))).string();
      s.path = s.dir + "/unsupported_operations.log";
      std::atexit(close_log);
      std::string why;
      const int dir_fd = open_log_directory(s.dir, why);
      if (dir_fd < 0) {
        s.unusable = true;
        unusable = why;
      } else {
        ::close(dir_fd);
      }
    }
    // A new conversion: its first record starts the file anew.
    if (s.fd >= 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    s.open_failed = false;
    s.full = false;
    s.written = 0;
  }
  if (!unusable.empty()) {
    print_warning("the log of unsupported operations cannot be kept in '" + s.dir +
                  "' (" + unusable + "); their records are not written");
  }
  return s.path;
}

void log_record(LogLevel level, std::string_view text) {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (LogCapture* capture : s.captures) capture->records_.push_back({level, std::string(text)});
  if (s.dir.empty() || s.unusable || s.full || s.open_failed) return;
  if (s.fd < 0) {
    // Never through a link, readable by the owner only, inside a directory that only the
    // owner can enter (checked again: it may have changed since the set-up).
    std::string why;
    const int dir_fd = open_log_directory(s.dir, why);
    if (dir_fd >= 0) {
      // The file starts anew with the first record of a conversion.
      s.fd = ::openat(dir_fd, "unsupported_operations.log",
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
      if (s.fd >= 0) ::fchmod(s.fd, S_IRUSR | S_IWUSR);
      ::close(dir_fd);
    }
    if (s.fd < 0) {
      s.open_failed = true;  // a log that cannot be written does not stop a conversion
      return;
    }
  }
  std::string line = level == LogLevel::info ? "INFO: " : "WARNING: ";
  line += escape_controls(text, true);
  line += '\n';
  if (s.written + line.size() > kMaxLogFileBytes) {
    s.full = true;
    write_all(s.fd, "WARNING: the log has reached its size limit; later records are not kept\n");
    return;
  }
  s.written += line.size();
  write_all(s.fd, line);
}

void log_unsupported_operation(std::string_view op_type, std::string_view node_name,
                               std::string_view log_path, std::string_view inputs_text,
                               std::string_view attributes_text) {
  const std::string op = escape_log_text(op_type);
  const std::string name = escape_log_text(node_name);
  log_info("Unsupported operation: " + op);
  log_info("Generating log for unsupported node: " + name + ". Log is located at " +
           std::string(log_path));
  log_warning("Attempting to add unsupported node to graph");
  log_info("Node name: " + name);
  log_info("Operation type: " + op);
  log_info("Input(s): " + std::string(inputs_text));
  log_info("Attributes: \n" + std::string(attributes_text) + "\n");
}

std::string escape_log_text(std::string_view text, std::size_t max_bytes) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(std::min(n, max_bytes) + 8);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (i + std::max<std::size_t>(len, 1) > max_bytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 0 || c < 0x20 || c == 0x7f) {
      append_escape(out, c);
      ++i;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

LogCapture::LogCapture() {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.push_back(this);
}

LogCapture::~LogCapture() {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  std::erase(s.captures, this);
}

}  // namespace kestrova_qnf

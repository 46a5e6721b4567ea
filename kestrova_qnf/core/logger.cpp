#include "kestrova_qnf/core/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"

namespace kestrova_qnf {

namespace {

struct LogState {
  std::mutex mutex;
  std::string dir;   // the log's directory of the current conversion
  std::string name;  // the current conversion's file in it
  std::string path;  // dir + "/" + name
  int fd = -1;       // open while a conversion writes its records
  bool unusable = false;  // the directory cannot hold the log
  bool failed = false;    // the file could not be made, or a record could not be written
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

// Writes every byte; the error text of a failed write, or an empty text.
std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (n == 0) return "nothing could be written";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

// A name no other run takes: the process id and 64 random bits.
std::string fresh_log_name() {
  std::random_device source;
  const std::uint64_t bits = (std::uint64_t{source()} << 32) | source();
  return fmt::format("unsupported_operations-{}-{:016x}.log", ::getpid(), bits);
}

// Makes the current conversion's log file: only when nothing exists under its name, never
// through a link, without waiting on a FIFO, in a directory that only the owner can enter
// (checked again: it may have changed since the set-up); then checked to be a regular file
// of this user's with one link. Returns the open file, or -1 with `why`.
int create_log_file(const LogState& s, std::string& why) {
  const int dir_fd = open_log_directory(s.dir, why);
  if (dir_fd < 0) return -1;
  const int fd = ::openat(dir_fd, s.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0) {
    why = open_errno == EEXIST ? "something else already exists under its name"
                               : std::strerror(open_errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    why = "it is not a regular file of this user's own";
    return -1;
  }
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

}  // namespace

std::string setup_logger() {
  LogState& s = state();
  std::string unusable;
  std::string dir;
  std::string path;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    static const bool close_at_exit = std::atexit(close_log) == 0;
    static_cast<void>(close_at_exit);
    // The previous conversion's file is done.
    if (s.fd >= 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    s.dir = (base / ("kestrova_qnf-" + std::to_string(::geteuid()))).string();
    s.name = fresh_log_name();
    s.path = s.dir + "/" + s.name;
    s.failed = false;
    s.full = false;
    s.written = 0;
    const int dir_fd = open_log_directory(s.dir, unusable);
    s.unusable = dir_fd < 0;
    if (dir_fd >= 0) ::close(dir_fd);
    dir = s.dir;
    path = s.path;
  }
  if (!unusable.empty()) {
    print_warning("the log of unsupported operations cannot be kept in '" + dir + "' (" +
                  unusable + "); their records are not written");
  }
  return path;
}

std::string current_log_path() {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return s.path;
}

bool log_complete(std::string_view path) {
  LogState& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return !s.path.empty() && path == s.path && !s.unusable && !s.failed && !s.full;
}

void log_record(LogLevel level, std::string_view text) {
  LogState& s = state();
  std::string failure;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    for (LogCapture* capture : s.captures) capture->records_.push_back({level, std::string(text)});
    if (s.path.empty() || s.unusable || s.full || s.failed) return;
    if (s.fd < 0) {
      std::string why;
      s.fd = create_log_file(s, why);
      if (s.fd < 0) {
        s.failed = true;  // a log that cannot be written does not stop a conversion
        failure = "the log of unsupported operations '" + s.path + "' cannot be made (" + why +
                  "); their records are not written";
      }
    }
    if (s.fd >= 0) {
      std::string line = level == LogLevel::info ? "INFO: " : "WARNING: ";
      line += escape_controls(text, true);
      line += '\n';
      std::string why;
      if (s.written + line.size() > kMaxLogFileBytes) {
        s.full = true;
        why = write_all(s.fd,
                        "WARNING: the log has reached its size limit; later records are not kept\n");
      } else {
        s.written += line.size();
        why = write_all(s.fd, line);
      }
      if (!why.empty()) {
        s.failed = true;
        ::close(s.fd);
        s.fd = -1;
        failure = "the log of unsupported operations '" + s.path + "' cannot be written (" +
                  why + "); its records are incomplete";
      }
    }
  }
  if (!failure.empty()) print_warning(failure);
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

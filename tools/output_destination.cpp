#include "output_destination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/utils.hpp"
#include "kestrova_qnf/model_writer/better_builder.hpp"

namespace kestrova_qnf::cli {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

ResolvedOutput refused(std::string problem) { return {std::nullopt, std::move(problem)}; }

std::string folder_of(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// The folder that receives the temporary file must exist and take new files.
std::string folder_problem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the output folder " + folder + " does not exist";
    return "cannot use the output folder " + folder + ": " + errno_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "the output folder " + folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the output folder " + folder + " is not writable: " + errno_text(errno);
  }
  return {};
}

ResolvedOutput replace_in_folder(const std::string& path) {
  const std::string folder = folder_of(path);
  if (std::string problem = folder_problem(folder); !problem.empty()) return refused(problem);
  return {OutputDestination{OutputDestination::Kind::replace_file, path, folder}, {}};
}

}  // namespace

ResolvedOutput resolve_output(const std::string& output) {
  if (output.empty()) return refused("the output path is empty");
  std::string path = output;
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Written through to the link's final target, as cp does; a link to nothing is not
    // followed into creating a file wherever it points.
    std::error_code ec;
    const fs::path target = fs::canonical(output, ec);
    if (ec) {
      const fs::path points_to = fs::read_symlink(output, ec);
      return refused("the output " + output + " is a symbolic link to " +
                     (ec ? std::string("a path that cannot be read") : points_to.string()) +
                     ", which does not exist");
    }
    path = target.string();
  }
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there yet (or a folder on the way is missing or no folder): a new file.
    if (errno == ENOENT || errno == ENOTDIR) return replace_in_folder(path);
    return refused("cannot use the output " + path + ": " + errno_text(errno));
  }
  if (S_ISREG(st.st_mode)) return replace_in_folder(path);
  if (S_ISDIR(st.st_mode)) return refused("the output " + path + " is a folder");
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    if (::access(path.c_str(), W_OK) != 0) {
      return refused("the output " + path + " is not writable: " + errno_text(errno));
    }
    return {OutputDestination{OutputDestination::Kind::write_through, path, {}}, {}};
  }
  if (S_ISBLK(st.st_mode)) {
    return refused("the output " + path + " is a block device; qnf-convert writes a model file, not a disk");
  }
  return refused("the output " + path + " is a socket, which cannot be written as a file");
}

std::optional<std::string> model_file_named_by(const std::string& output, const std::string& model) {
  struct stat out {};
  // Nothing there, or a device or FIFO written through: no model file is replaced.
  if (::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return std::nullopt;
  const auto same = [&](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
  };
  // The model path itself, and the files a model path prefix stands for.
  std::vector<std::string> files = {model, model + ".pb", model + ".npy"};
  for (const auto& group : {utils::get_mxnet_model(model), utils::get_caffe_model(model)}) {
    files.insert(files.end(), group.begin(), group.end());
  }
  for (const auto& file : files) {
    if (same(file)) return file;
  }
  // Every file inside a model folder (links to folders are not walked into).
  std::error_code ec;
  if (!fs::is_directory(model, ec)) return std::nullopt;
  fs::recursive_directory_iterator walk(model, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (same(walk->path())) return walk->path().string();
  }
  return std::nullopt;
}

namespace {

// The temporary file that the signal handler removes: its path in a fixed buffer, set
// before the handler is installed and cleared once the file has its final name.
char g_part_path[PATH_MAX + 1];
volatile sig_atomic_t g_part_exists = 0;

constexpr std::array<int, 4> kEndingSignals = {SIGTERM, SIGINT, SIGHUP, SIGXFSZ};

extern "C" void remove_part_and_end(int signal_number) {
  if (g_part_exists != 0) ::unlink(g_part_path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Blocks the ending signals for its lifetime, so that the temporary file and the handler's
// knowledge of it change together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kEndingSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The temporary file beside the output: created exclusively under a fresh name, never
// through a link, with the mode a new file gets (0666 less the umask); removed on a signal
// that ends the process while it exists, and on destruction unless it took its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(const OutputDestination& destination) {
    // One temporary file at a time: the signal handler knows one path.
    static std::mutex one_at_a_time;
    lock_ = std::unique_lock<std::mutex>(one_at_a_time);
    // The output's own name (cut short, so the whole name stays within a name's limit),
    // a random part and ".part": a file left by a killed run says what it was.
    std::string stem = fs::path(destination.path).filename().string().substr(0, 200);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const std::string name =
          (fs::path(destination.folder) / (stem + "." + random_tag() + ".part")).string();
      if (name.size() > PATH_MAX) {
        throw ValueError("cannot write " + destination.path + ": its folder's path is too long");
      }
      const EndingSignalsBlocked blocked;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw ValueError("cannot create a file in " + destination.folder + " for " +
                         destination.path + ": " + errno_text(errno));
      }
      fd_ = fd;
      path_ = name;
      std::memcpy(g_part_path, name.c_str(), name.size() + 1);
      g_part_exists = 1;
      install_handlers();
    }
    if (fd_ < 0) {
      throw ValueError("cannot create a file in " + destination.folder + " for " + destination.path +
                       ": every name tried was taken");
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    const EndingSignalsBlocked blocked;
    if (!renamed_) ::unlink(path_.c_str());
    g_part_exists = 0;
    restore_handlers();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file and gives it the final name.
  void rename_to(const std::string& target) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw ValueError("cannot write " + path_ + ": " + errno_text(errno));
    const EndingSignalsBlocked blocked;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw ValueError("cannot write " + target + ": " + errno_text(errno));
    }
    renamed_ = true;
    g_part_exists = 0;
  }

 private:
  static std::string random_tag() {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 8> noise{};
    if (::getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
      throw ValueError("cannot draw a random name for the temporary output file: " + errno_text(errno));
    }
    std::string tag;
    for (const unsigned char n : noise) tag += kLetters[n % (sizeof(kLetters) - 1)];
    return tag;
  }
  // Only where the signal would end the process anyway: an ignored signal (nohup) stays
  // ignored, and a host's own handler stays in charge.
  void install_handlers() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction current {};
      installed_[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
          (current.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      struct sigaction handler {};
      handler.sa_handler = remove_part_and_end;
      sigemptyset(&handler.sa_mask);
      for (const int s : kEndingSignals) sigaddset(&handler.sa_mask, s);
      if (::sigaction(kEndingSignals[i], &handler, &previous_[i]) == 0) installed_[i] = true;
    }
  }
  void restore_handlers() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
  std::array<bool, kEndingSignals.size()> installed_{};
};

// Writes to a file descriptor without a buffer of its own (FileBytes::write_to gathers
// large pieces); the first failure is kept and fails the stream.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    return write_all(data, static_cast<std::size_t>(count)) ? count : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return write_all(&one, 1) ? c : traits_type::eof();
  }

 private:
  bool write_all(const char* data, std::size_t count) {
    if (error_ != 0) return false;
    while (count > 0) {
      const ssize_t n = ::write(fd_, data, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  int error_ = 0;
};

// Writes every byte; the cause of a failure as a text (empty on success).
std::string write_bytes(int fd, const FileBytes& bytes) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  bytes.write_to(out);
  out.flush();
  if (buffer.error() != 0) return errno_text(buffer.error());
  if (!out) return "the write failed";
  return {};
}

// A reader that goes away while a FIFO is written ends the write with an error, not the
// process without a word.
class BrokenPipeIgnored {
 public:
  BrokenPipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  ~BrokenPipeIgnored() {
    if (restore_) ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
  BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

 private:
  struct sigaction previous_ {};
  bool restore_ = false;
};

void write_through(const std::string& path, const FileBytes& bytes) {
  const BrokenPipeIgnored broken_pipe;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw ValueError("cannot open " + path + " for writing: " + errno_text(errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errno_text(errno);
  } else if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    // Replaced by something else since it was looked at: not written into.
    problem = "it is no longer a device or FIFO";
  } else {
    problem = write_bytes(fd, bytes);
  }
  if (::close(fd) != 0 && problem.empty()) problem = errno_text(errno);
  if (!problem.empty()) throw ValueError("cannot write " + path + ": " + problem);
}

}  // namespace

void write_output(const OutputDestination& destination, const FileBytes& bytes) {
  if (destination.kind == OutputDestination::Kind::write_through) {
    write_through(destination.path, bytes);
    return;
  }
  TemporaryFile part(destination);
  if (const std::string problem = write_bytes(part.fd(), bytes); !problem.empty()) {
    throw ValueError("cannot write " + part.path() + " (the output " + destination.path +
                     " before it takes its name): " + problem);
  }
  part.rename_to(destination.path);
}

}  // namespace kestrova_qnf::cli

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
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ending_signals.hpp"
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

// How a destination is named in a refusal: "the output", "the memory-map picture".
struct Role {
  std::string noun;
  std::string folder_noun;
  bool may_make_folder;  // its folder, when missing, is made (in a folder that exists) when it is written
};
const Role kOutput{"the output", "the output folder", false};
const Role kPicture{"the memory-map picture", "the memory-map picture's folder", false};
// The picture in a folder named with a final '/': that one folder is made.
const Role kPictureInNamedFolder{"the memory-map picture", "the memory-map picture's folder", true};

// The folder that receives the temporary file must exist and take new files (or, where it
// may be made, the folder that holds it must).
std::string folder_problem(const std::string& folder, const Role& role, bool& make_folder) {
  std::string existing = folder;
  make_folder = false;
  struct stat st {};
  if (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT) return "cannot use " + role.folder_noun + " " + folder + ": " + errno_text(errno);
    if (!role.may_make_folder) return role.folder_noun + " " + folder + " does not exist";
    make_folder = true;
    existing = folder_of(folder);
    if (::stat(existing.c_str(), &st) != 0) {
      if (errno == ENOENT) return role.folder_noun + " " + folder + " cannot be made: " + existing + " does not exist";
      return "cannot make " + role.folder_noun + " " + folder + " in " + existing + ": " + errno_text(errno);
    }
  }
  if (!S_ISDIR(st.st_mode)) return role.folder_noun + " " + existing + " is not a folder";
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    return role.folder_noun + " " + existing + " is not writable: " + errno_text(errno);
  }
  return {};
}

ResolvedOutput replace_in_folder(const std::string& path, const Role& role) {
  const std::string folder = folder_of(path);
  bool make_folder = false;
  if (std::string problem = folder_problem(folder, role, make_folder); !problem.empty()) {
    return refused(problem);
  }
  return {OutputDestination{OutputDestination::Kind::replace_file, path, folder, make_folder}, {}};
}

ResolvedOutput resolve(const std::string& given, const Role& role) {
  if (given.empty()) return refused(role.noun + " path is empty");
  std::string path = given;
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Written through to the link's final target, as cp does; a link to nothing is not
    // followed into creating a file wherever it points.
    if (::stat(given.c_str(), &st) != 0) {
      const int error = errno;
      if (error == ELOOP) {
        return refused(role.noun + " " + given + " is a symbolic link that leads round in a loop " +
                       "(or through too many links)");
      }
      std::error_code ec;
      const fs::path points_to = fs::read_symlink(given, ec);
      const std::string to = ec ? std::string("a path that cannot be read") : points_to.string();
      if (error == ENOENT) {
        return refused(role.noun + " " + given + " is a symbolic link to " + to + ", which does not exist");
      }
      return refused("cannot follow " + role.noun + " " + given + ", a symbolic link to " + to + ": " +
                     errno_text(error));
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // Opened through the link itself: a link of /proc/self/fd (/dev/stdout) names a pipe
      // that has no path of its own.
      path = given;
    } else {
      std::error_code ec;
      const fs::path target = fs::canonical(given, ec);
      if (ec) {
        return refused("cannot follow " + role.noun + " " + given + ", a symbolic link: " + ec.message());
      }
      path = target.string();
    }
  }
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there yet (or a folder on the way is missing or no folder): a new file.
    if (errno == ENOENT || errno == ENOTDIR) return replace_in_folder(path, role);
    return refused("cannot use " + role.noun + " " + path + ": " + errno_text(errno));
  }
  if (S_ISREG(st.st_mode)) {
    // A file this user may not write is not replaced, as cp does not (the superuser may).
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return refused(role.noun + " " + path + " cannot be written by this user: " + errno_text(errno));
    }
    return replace_in_folder(path, role);
  }
  if (S_ISDIR(st.st_mode)) return refused(role.noun + " " + path + " is a folder");
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return refused(role.noun + " " + path + " is not writable: " + errno_text(errno));
    }
    return {OutputDestination{OutputDestination::Kind::write_through, path, {}, false}, {}};
  }
  if (S_ISBLK(st.st_mode)) {
    return refused(role.noun + " " + path + " is a block device; qnf-convert writes a file, not a disk");
  }
  return refused(role.noun + " " + path + " is a socket, which cannot be written as a file");
}

// Whether two destinations are one file: the same node where both exist, else the same
// path once the folders that exist are resolved.
bool same_destination(const OutputDestination& a, const OutputDestination& b) {
  struct stat sa {}, sb {};
  const bool a_exists = ::stat(a.path.c_str(), &sa) == 0, b_exists = ::stat(b.path.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists != b_exists) return false;
  std::error_code ea, eb;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a.path, ea), ea);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b.path, eb), eb);
  return !ea && !eb && pa == pb;
}

// The refusal of a destination that is one of the model's files.
std::optional<std::string> model_file_problem(const std::string& noun, const std::string& path,
                                              const std::string& model) {
  const auto file = model_file_named_by(path, model);
  if (!file) return std::nullopt;
  if (*file == model) return noun + " " + path + " is the model file " + model + " itself";
  return noun + " " + path + " is the model file " + *file + " (of the model " + model + ")";
}

}  // namespace

ResolvedOutput resolve_output(const std::string& output) { return resolve(output, kOutput); }

std::string picture_path(const std::string& save_map) {
  std::error_code ec;
  if (save_map.ends_with('/') || fs::is_directory(save_map, ec)) {
    return (fs::path(save_map) / "mem_map.png").string();
  }
  return save_map;
}

ResolvedOutput resolve_picture(const std::string& save_map) {
  std::error_code ec;
  const bool named_folder = save_map.ends_with('/') && !fs::is_directory(save_map, ec);
  return resolve(picture_path(save_map), named_folder ? kPictureInNamedFolder : kPicture);
}

std::optional<DestinationRefusal> refuse_destinations(const std::string& model, const std::string& output,
                                                      const std::optional<std::string>& save_map) {
  const std::string fix_output = "choose another output with -o";
  const std::string fix_picture = "choose another file for --save-map";
  if (auto problem = model_file_problem("the output file", output, model)) {
    return DestinationRefusal{*problem, fix_output};
  }
  const ResolvedOutput out = resolve_output(output);
  if (!out.destination) return DestinationRefusal{out.problem, fix_output};
  if (!save_map) return std::nullopt;
  const std::string picture = picture_path(*save_map);
  if (auto problem = model_file_problem("the memory-map picture", picture, model)) {
    return DestinationRefusal{*problem, fix_picture};
  }
  const ResolvedOutput drawn = resolve_picture(*save_map);
  if (!drawn.destination) return DestinationRefusal{drawn.problem, fix_picture};
  // One file cannot be both; a character device (/dev/null) takes both.
  struct stat st {};
  const bool device = ::stat(out.destination->path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  if (!device && same_destination(*out.destination, *drawn.destination)) {
    return DestinationRefusal{"the memory-map picture " + picture + " is the output file " + output,
                              fix_picture};
  }
  return std::nullopt;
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
  // Every file inside a model folder (links to folders are not walked into); an NNEF graph
  // file given by itself reads the weight files of its folder, so that folder counts too.
  std::error_code ec;
  std::string folder = model;
  if (!fs::is_directory(model, ec)) {
    if (!utils::nnef_model_exists(model)) return std::nullopt;
    folder = folder_of(model);
  }
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (same(walk->path())) return walk->path().string();
  }
  return std::nullopt;
}

namespace {

// The temporary file beside the output: created exclusively under a fresh name, never
// through a link; removed on a signal that ends the process while it exists
// (core/ending_signals.hpp), and on destruction unless it took its final name. A new output
// gets the mode a new file gets (0666 less the umask); a replaced one keeps its permission
// bits and, where this process may set them, its owner and group (as `cp` leaves them when
// it writes into the file), but never a set-id bit.
class TemporaryFile {
 public:
  explicit TemporaryFile(const OutputDestination& destination) {
    // The output's own name (cut short, so the whole name stays within a name's limit),
    // a random part and ".part": a file left by a killed run says what it was.
    std::string stem = fs::path(destination.path).filename().string().substr(0, 200);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const std::string name =
          (fs::path(destination.folder) / (stem + "." + random_tag() + ".part")).string();
      if (name.size() > PATH_MAX) {
        throw ValueError("cannot write " + destination.path + ": its folder's path is too long");
      }
      const ending_signals::Held held;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw ValueError("cannot create a file in " + destination.folder + " for " +
                         destination.path + ": " + errno_text(errno));
      }
      fd_ = fd;
      path_ = name;
      removed_on_signal_.emplace(path_, ending_signals::RemovedOnSignal::Kind::file);
    }
    if (fd_ < 0) {
      throw ValueError("cannot create a file in " + destination.folder + " for " + destination.path +
                       ": every name tried was taken");
    }
    keep_attributes_of(destination.path);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    const ending_signals::Held held;
    if (!renamed_) ::unlink(path_.c_str());
    removed_on_signal_.reset();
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
    const ending_signals::Held held;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw ValueError("cannot write " + target + ": " + errno_text(errno));
    }
    renamed_ = true;
    removed_on_signal_.reset();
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
  // The owner first: a change of owner may clear mode bits.
  void keep_attributes_of(const std::string& replaced) {
    struct stat st {};
    if (::stat(replaced.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Not allowed to give the file away: the group at least, where this user is in it.
      static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), st.st_gid));
    }
    if (::fchmod(fd_, st.st_mode & 0777) != 0) {
      throw ValueError("cannot give the new " + replaced + " the permissions of the file it replaces: " +
                       errno_text(errno));
    }
  }

  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
  std::optional<ending_signals::RemovedOnSignal> removed_on_signal_;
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

// Writes every byte to the descriptor; the cause of a failure as a text (empty on success).
using ByteWriter = std::function<std::string(int fd)>;

std::string write_bytes(int fd, const FileBytes& bytes) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  bytes.write_to(out);
  out.flush();
  if (buffer.error() != 0) return errno_text(buffer.error());
  if (!out) return "the write failed";
  return {};
}

std::string write_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

void write_through(const std::string& path, const ByteWriter& write) {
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
    problem = write(fd);
  }
  if (::close(fd) != 0 && problem.empty()) problem = errno_text(errno);
  if (!problem.empty()) throw ValueError("cannot write " + path + ": " + problem);
}

void write_to(const OutputDestination& destination, const ByteWriter& write) {
  if (destination.kind == OutputDestination::Kind::write_through) {
    write_through(destination.path, write);
    return;
  }
  if (destination.make_folder) {
    std::error_code ec;
    fs::create_directory(destination.folder, ec);
    if (ec) throw ValueError("cannot make the folder " + destination.folder + " for " + destination.path + ": " + ec.message());
  }
  TemporaryFile part(destination);
  if (const std::string problem = write(part.fd()); !problem.empty()) {
    throw ValueError("cannot write " + part.path() + " (" + destination.path +
                     " before it takes its name): " + problem);
  }
  part.rename_to(destination.path);
}

}  // namespace

void write_output(const OutputDestination& destination, const FileBytes& bytes) {
  write_to(destination, [&bytes](int fd) { return write_bytes(fd, bytes); });
}

void write_output(const OutputDestination& destination, const std::vector<std::uint8_t>& bytes) {
  write_to(destination, [&bytes](int fd) { return write_bytes(fd, bytes); });
}

// ---- the memory-map picture ----

PendingPicture::PendingPicture(const std::string& save_map) : save_map_(save_map) {
  const fs::path target(picture_path(save_map));
  // The scratch folder goes to the nearest folder on the way that exists (hidden there).
  fs::path existing = target.parent_path();
  std::error_code ec;
  while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  std::string pattern = (existing / ".qnf-convert-map-XXXXXX").string();
  const ending_signals::Held held;
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw ValueError("Unable to save the memory map image to " + target.string() + ": " +
                     errno_text(errno));
  }
  scratch_ = pattern;
  removed_on_signal_.emplace(scratch_, ending_signals::RemovedOnSignal::Kind::folder);
}

PendingPicture::~PendingPicture() {
  std::error_code ec;
  fs::remove_all(scratch_, ec);
  removed_on_signal_.reset();
}

std::string PendingPicture::drawn_path() const { return (fs::path(scratch_) / "mem_map.png").string(); }

std::string PendingPicture::in_user_terms(const std::string& message) const {
  std::string text = message;
  const std::string target = picture_path(save_map_);
  for (const std::string& scratch : {drawn_path(), scratch_}) {
    for (std::size_t at = text.find(scratch); at != std::string::npos; at = text.find(scratch, at + target.size())) {
      text.replace(at, scratch.size(), target);
    }
  }
  return text;
}

void PendingPicture::commit() {
  const std::string drawn = drawn_path();
  std::error_code ec;
  if (!fs::exists(drawn, ec)) return;
  // Looked at again: the destination may have changed while the model was converted.
  const ResolvedOutput resolved = resolve_picture(save_map_);
  if (!resolved.destination) throw ValueError("Unable to save the memory map image: " + resolved.problem);
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(drawn, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw ValueError("Unable to save the memory map image to " + resolved.destination->path);
  }
  write_output(*resolved.destination, bytes);
}

}  // namespace kestrova_qnf::cli
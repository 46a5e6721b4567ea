#include "kestrova_qnf/core/model_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <new>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace fs = std::filesystem;

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

FileContents read_model_file(const std::string& path, std::string_view kind,
                             std::uint64_t max_bytes) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) {
    throw FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
  }
  if (fs::is_directory(status)) {
    throw ValueError("Is a directory, not " + with_article(kind) + " file: '" + path + "'");
  }
  if (!fs::is_regular_file(status)) {
    throw ValueError("Not a regular file, so not read as " + with_article(kind) + " file: '" +
                     path + "'");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileNotFoundError("Cannot open the " + std::string(kind) + " file '" + path + "'");
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
  if (!stated) {
    ::close(fd);
    throw ValueError("Cannot read the " + std::string(kind) + " file '" + path + "'");
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    throw ValueError("The file '" + path + "' is too large to be " + with_article(kind) +
                     " file");
  }
  FileContents file;
  file.size = static_cast<std::size_t>(info.st_size);
  if (file.size == 0) {
    ::close(fd);
    file.data = allocate_buffer(0);
  } else {
    // Read into one buffer of our own rather than mapped: a large buffer sits on 2 MiB
    // boundaries and takes huge pages, so filling it costs a page fault per 2 MiB, where
    // the pages of a mapping fault in 4 KiB at a time wherever they are first used. The
    // buffer is private, so a reader that edits bytes in place edits its own copy only.
    std::shared_ptr<std::byte[]> data;
    try {
      data = allocate_buffer(file.size);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      throw ValueError("Not enough memory to read the " + std::string(kind) + " file '" + path +
                       "'");
    }
    std::size_t done = 0;
    while (done < file.size) {
      const ssize_t n = ::read(fd, data.get() + done, file.size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != file.size) {
      // A read error, or the file shrank while it was read.
      throw ValueError("Cannot read the " + std::string(kind) + " file '" + path + "'");
    }
    file.data = std::move(data);
  }
  note_model_input(file.size);
  return file;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned c = p[i];
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrova_qnf

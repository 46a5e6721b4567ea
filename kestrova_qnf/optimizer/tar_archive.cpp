#include "kestrova_qnf/optimizer/tar_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/optimizer/file_paths.hpp"

namespace kestrova_qnf::tar {

namespace {

struct ReadDeleter {
  void operator()(::archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(::archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<::archive, ReadDeleter>;
using WriteHandle = std::unique_ptr<::archive, WriteDeleter>;

// A reader for tar archives with the compressions that are told apart by content.
ReadHandle open_reader(const std::string& path) {
  ReadHandle a(archive_read_new());
  if (!a) throw ValueError("Unable to open tar archive '" + path + "': out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  if (path.find('\0') != std::string::npos ||
      archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    throw ValueError("Unable to open tar archive '" + path + "': " + (why ? why : "unknown error"));
  }
  return a;
}

[[noreturn]] void fail(::archive* a, const std::string& archive_path) {
  const char* why = archive_error_string(a);
  throw ValueError("Unable to unpack tar archive '" + archive_path +
                   "': " + (why ? why : "unknown error"));
}

// A name that stays below the directory it is resolved in: relative, no ".." component.
bool stays_below(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

[[noreturn]] void refuse(const std::string& member, const std::string& target,
                         const std::string& why) {
  throw ValueError("Refusing to unpack tar member '" + member + "' into '" + target + "': " + why);
}

// The unpacker would remove a file that stands where a directory is needed (the archive
// itself, when its name has no tar suffix): such a member is refused and the file left
// alone.
void refuse_files_in_the_way(::archive_entry* entry, const std::string& name,
                             const std::string& target) {
  std::vector<std::string> needed{target};
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       start = slash + 1, slash = name.find('/', start)) {
    needed.push_back(paths::join(needed.back(), name.substr(start, slash - start)));
  }
  if (!archive_entry_hardlink(entry) && archive_entry_filetype(entry) == AE_IFDIR) {
    needed.push_back(paths::join(needed.back(), name.substr(start)));
  }
  for (const std::string& dir : needed) {
    if (paths::exists(dir) && !paths::is_dir(dir)) {
      refuse(name, target, "'" + dir + "' is not a directory");
    }
  }
}

// Checks one member and points it below `target`. Throws before anything is written.
void confine_member(::archive_entry* entry, const std::string& target) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (!stays_below(name)) refuse(name, target, "its name leads outside the target directory");

  if (const char* hardlink = archive_entry_hardlink(entry)) {
    if (!stays_below(hardlink)) {
      refuse(name, target, std::string("its link target '") + hardlink + "' lies outside");
    }
    archive_entry_copy_hardlink(entry, paths::join(target, hardlink).c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR: break;
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        if (!link || !stays_below(link)) {
          refuse(name, target,
                 std::string("its link target '") + (link ? link : "") + "' lies outside");
        }
        break;
      }
      default: refuse(name, target, "device files, FIFOs and sockets are not unpacked");
    }
  }
  refuse_files_in_the_way(entry, name, target);
  // Owners are never restored (no ARCHIVE_EXTRACT_OWNER); set-id and sticky bits are dropped.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  archive_entry_copy_pathname(entry, paths::join(target, name).c_str());
}

// The target as an absolute path with every symbolic link of its existing part resolved
// and no "." or ".." components.
std::string resolved(const std::string& target) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(target, ec);
  if (!ec) path = std::filesystem::weakly_canonical(path, ec);
  if (ec) throw ValueError("Unable to resolve the directory '" + target + "': " + ec.message());
  return path.string();
}

void check_total(std::uint64_t total, std::uint64_t max_total_bytes, const std::string& path) {
  if (total > max_total_bytes) {
    throw ValueError("Refusing to unpack tar archive '" + path + "': its members hold more than " +
                     std::to_string(max_total_bytes) + " bytes");
  }
}

}  // namespace

bool is_tar_archive(const std::string& path) {
  try {
    ReadHandle a = open_reader(path);
    ::archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    // Only an archive with a member: a file of zeros (or one holding nothing but the end
    // marker) would otherwise count as an empty archive, and the file as a SavedModel.
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
  } catch (const ValueError&) {
    return false;
  }
}

TarArchive::TarArchive(const std::string& path) : path_(path) {
  archive_ = open_reader(path).release();
}

TarArchive::~TarArchive() {
  if (archive_) archive_read_free(archive_);
}

void TarArchive::extract_all(const std::string& target, std::uint64_t max_total_bytes,
                             std::uint64_t max_members) {
  WriteHandle disk(archive_write_disk_new());
  if (!disk) throw ValueError("Unable to unpack tar archive '" + path_ + "': out of memory");
  // Members are written below the target's resolved path (no symbolic link, no ".."), so
  // that libarchive's own checks refuse any write through a link or up the tree. Member
  // names are checked to be relative before they are joined to that absolute path.
  const std::string root = resolved(target);
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // Sizes as unpacked: a sparse member counts with its apparent size (its holes take no
  // bytes in the archive, but a reader of the file sees them).
  std::uint64_t total = 0;
  std::uint64_t members = 0;
  for (;;) {
    ::archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) fail(archive_, path_);
    if (++members > max_members) {
      throw ValueError("Refusing to unpack tar archive '" + path_ + "': it holds more than " +
                       std::to_string(max_members) + " members");
    }

    confine_member(entry, root);
    std::uint64_t member_size = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      member_size = static_cast<std::uint64_t>(archive_entry_size(entry));
      check_total(total + member_size, max_total_bytes, path_);
    }
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) fail(disk.get(), path_);

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(archive_, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) fail(archive_, path_);
      if (offset < 0) fail(archive_, path_);
      // Data past the declared size extends the member.
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      member_size = std::max(member_size, end);
      check_total(total + member_size, max_total_bytes, path_);
      if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
        fail(disk.get(), path_);
      }
    }
    total += member_size;
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) fail(disk.get(), path_);
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) fail(disk.get(), path_);
}

}  // namespace kestrova_qnf::tar

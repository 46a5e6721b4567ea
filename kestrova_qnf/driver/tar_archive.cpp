#include "kestrova_qnf/driver/tar_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/on_demand_library.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"

namespace kestrova_qnf::tar {

namespace {

// The libarchive functions used here.
struct LibArchive {
  decltype(&archive_entry_copy_hardlink) entry_copy_hardlink;
  decltype(&archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_perm) entry_perm;
  decltype(&archive_entry_set_perm) entry_set_perm;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_error_string) error_string;
  decltype(&archive_read_data_block) read_data_block;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_open_filename) read_open_filename;
  decltype(&archive_read_support_filter_bzip2) read_support_filter_bzip2;
  decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&archive_read_support_filter_xz) read_support_filter_xz;
  decltype(&archive_read_support_format_tar) read_support_format_tar;
  decltype(&archive_write_close) write_close;
  decltype(&archive_write_data_block) write_data_block;
  decltype(&archive_write_disk_new) write_disk_new;
  decltype(&archive_write_disk_set_options) write_disk_set_options;
  decltype(&archive_write_finish_entry) write_finish_entry;
  decltype(&archive_write_free) write_free;
  decltype(&archive_write_header) write_header;
};

// Loads libarchive on first use; ValueError naming tar archives when it cannot be loaded.
const LibArchive& libarchive() {
  static const LibArchive table = [] {
    const OnDemandLibrary lib("Reading tar archives", "libarchive.so.13");
    LibArchive a{};
    lib.bind(a.entry_copy_hardlink, "archive_entry_copy_hardlink");
    lib.bind(a.entry_copy_pathname, "archive_entry_copy_pathname");
    lib.bind(a.entry_filetype, "archive_entry_filetype");
    lib.bind(a.entry_hardlink, "archive_entry_hardlink");
    lib.bind(a.entry_pathname, "archive_entry_pathname");
    lib.bind(a.entry_perm, "archive_entry_perm");
    lib.bind(a.entry_set_perm, "archive_entry_set_perm");
    lib.bind(a.entry_size, "archive_entry_size");
    lib.bind(a.entry_size_is_set, "archive_entry_size_is_set");
    lib.bind(a.entry_symlink, "archive_entry_symlink");
    lib.bind(a.error_string, "archive_error_string");
    lib.bind(a.read_data_block, "archive_read_data_block");
    lib.bind(a.read_free, "archive_read_free");
    lib.bind(a.read_new, "archive_read_new");
    lib.bind(a.read_next_header, "archive_read_next_header");
    lib.bind(a.read_open_filename, "archive_read_open_filename");
    lib.bind(a.read_support_filter_bzip2, "archive_read_support_filter_bzip2");
    lib.bind(a.read_support_filter_gzip, "archive_read_support_filter_gzip");
    lib.bind(a.read_support_filter_xz, "archive_read_support_filter_xz");
    lib.bind(a.read_support_format_tar, "archive_read_support_format_tar");
    lib.bind(a.write_close, "archive_write_close");
    lib.bind(a.write_data_block, "archive_write_data_block");
    lib.bind(a.write_disk_new, "archive_write_disk_new");
    lib.bind(a.write_disk_set_options, "archive_write_disk_set_options");
    lib.bind(a.write_finish_entry, "archive_write_finish_entry");
    lib.bind(a.write_free, "archive_write_free");
    lib.bind(a.write_header, "archive_write_header");
    return a;
  }();
  return table;
}

struct ReadDeleter {
  void operator()(::archive* a) const { libarchive().read_free(a); }
};
struct WriteDeleter {
  void operator()(::archive* a) const { libarchive().write_free(a); }
};
using ReadHandle = std::unique_ptr<::archive, ReadDeleter>;
using WriteHandle = std::unique_ptr<::archive, WriteDeleter>;

// A reader for tar archives with the compressions that are told apart by content.
ReadHandle open_reader(const std::string& path) {
  const LibArchive& api = libarchive();
  ReadHandle a(api.read_new());
  if (!a) throw ValueError("Unable to open tar archive '" + path + "': out of memory");
  api.read_support_filter_gzip(a.get());
  api.read_support_filter_bzip2(a.get());
  api.read_support_filter_xz(a.get());
  api.read_support_format_tar(a.get());
  if (path.find('\0') != std::string::npos ||
      api.read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) {
    const char* why = api.error_string(a.get());
    throw ValueError("Unable to open tar archive '" + path + "': " + (why ? why : "unknown error"));
  }
  return a;
}

[[noreturn]] void fail(::archive* a, const std::string& archive_path) {
  const char* why = libarchive().error_string(a);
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

// The unpacker would remove a file that stands where a directory is needed (one that an
// earlier member made, or one already in the target): such a member is refused and the file
// left alone.
void refuse_files_in_the_way(::archive_entry* entry, const std::string& name,
                             const std::string& target) {
  const LibArchive& api = libarchive();
  std::vector<std::string> needed{target};
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       start = slash + 1, slash = name.find('/', start)) {
    needed.push_back(paths::join(needed.back(), name.substr(start, slash - start)));
  }
  if (!api.entry_hardlink(entry) && api.entry_filetype(entry) == AE_IFDIR) {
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
  const LibArchive& api = libarchive();
  const char* raw_name = api.entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (!stays_below(name)) refuse(name, target, "its name leads outside the target directory");
  if (name.size() > kMaxMemberNameBytes) {
    refuse(name.substr(0, 64) + "...", target,
           "its name is longer than " + std::to_string(kMaxMemberNameBytes) + " bytes");
  }

  if (const char* hardlink = api.entry_hardlink(entry)) {
    if (!stays_below(hardlink)) {
      refuse(name, target, std::string("its link target '") + hardlink + "' lies outside");
    }
    api.entry_copy_hardlink(entry, paths::join(target, hardlink).c_str());
  } else {
    switch (api.entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR: break;
      case AE_IFLNK: {
        const char* link = api.entry_symlink(entry);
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
  // Directories stay open to their owner, so that the unpacked tree can be removed.
  const bool directory = !api.entry_hardlink(entry) && api.entry_filetype(entry) == AE_IFDIR;
  api.entry_set_perm(entry, (api.entry_perm(entry) & 0777) | (directory ? 0700 : 0));
  api.entry_copy_pathname(entry, paths::join(target, name).c_str());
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

// Whether the file starts as libarchive needs to read it as a tar archive here: the magic
// bytes of a gzip, bzip2 or xz stream, or a first 512-byte block that is a tar header (its
// checksum field holds the octal sum of the block's bytes, with the field itself counted as
// spaces; bytes summed unsigned, or signed as some old tar programs did).
bool starts_like_tar_archive(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::array<unsigned char, 512> block{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(block.data()), block.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  const auto starts_with = [&](std::string_view magic) {
    return got >= magic.size() && std::equal(magic.begin(), magic.end(), block.begin(),
                                             [](char m, unsigned char b) {
                                               return static_cast<unsigned char>(m) == b;
                                             });
  };
  using namespace std::string_view_literals;
  if (starts_with("\x1f\x8b"sv) || starts_with("BZh"sv) || starts_with("\xfd" "7zXZ\0"sv)) {
    return true;
  }
  if (got < block.size()) return false;

  constexpr std::size_t kSumAt = 148, kSumSize = 8;
  long stored = 0;
  std::size_t i = kSumAt;
  while (i < kSumAt + kSumSize && block[i] == ' ') ++i;
  for (; i < kSumAt + kSumSize && block[i] >= '0' && block[i] <= '7'; ++i) {
    stored = stored * 8 + (block[i] - '0');
  }
  for (; i < kSumAt + kSumSize; ++i) {
    if (block[i] != ' ' && block[i] != '\0' && (block[i] < '0' || block[i] > '7')) return false;
  }
  long unsigned_sum = 0, signed_sum = 0;
  for (std::size_t at = 0; at < block.size(); ++at) {
    const bool in_field = at >= kSumAt && at < kSumAt + kSumSize;
    unsigned_sum += in_field ? ' ' : block[at];
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[at]);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

}  // namespace

bool is_tar_archive(const std::string& path) {
  // Most models are no archive: only a file that starts like one loads libarchive, whose
  // errors (a library that cannot be loaded) are not taken for "no archive".
  if (!starts_like_tar_archive(path)) return false;
  const LibArchive& api = libarchive();
  try {
    ReadHandle a = open_reader(path);
    ::archive_entry* entry = nullptr;
    const int r = api.read_next_header(a.get(), &entry);
    // Only an archive with a member: a file of zeros (or one holding nothing but the end
    // marker) would otherwise count as an empty archive, and the file as a SavedModel.
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
  } catch (const ValueError&) {
    return false;
  }
}

std::vector<MemberName> member_names(const std::string& path,
                                     const std::function<bool(const std::vector<MemberName>&)>& enough,
                                     std::uint64_t max_members) {
  const LibArchive& api = libarchive();
  ReadHandle a = open_reader(path);
  std::vector<MemberName> names;
  while (names.size() < max_members) {
    ::archive_entry* entry = nullptr;
    const int r = api.read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) fail(a.get(), path);
    const char* name = api.entry_pathname(entry);
    const bool hardlink = api.entry_hardlink(entry) != nullptr;
    const auto type = api.entry_filetype(entry);
    const std::uint64_t size = api.entry_size_is_set(entry) && api.entry_size(entry) > 0
                                   ? static_cast<std::uint64_t>(api.entry_size(entry))
                                   : 0;
    names.push_back({name ? name : "", !hardlink && type == AE_IFREG, hardlink || type == AE_IFLNK, size});
    if (enough && enough(names)) break;
  }
  return names;
}

TarArchive::TarArchive(const std::string& path) : path_(path) {
  archive_ = open_reader(path).release();
}

TarArchive::~TarArchive() {
  if (archive_) libarchive().read_free(archive_);
}

void TarArchive::extract_all(const std::string& target, std::uint64_t max_total_bytes,
                             std::uint64_t max_members) {
  const LibArchive& api = libarchive();
  WriteHandle disk(api.write_disk_new());
  if (!disk) throw ValueError("Unable to unpack tar archive '" + path_ + "': out of memory");
  // Members are written below the target's resolved path (no symbolic link, no ".."), so
  // that libarchive's own checks refuse any write through a link or up the tree. Member
  // names are checked to be relative before they are joined to that absolute path.
  const std::string root = resolved(target);
  api.write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // Sizes as unpacked: a sparse member counts with its apparent size (its holes take no
  // bytes in the archive, but a reader of the file sees them).
  std::uint64_t total = 0;
  std::uint64_t members = 0;
  for (;;) {
    ::archive_entry* entry = nullptr;
    const int r = api.read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) fail(archive_, path_);
    if (++members > max_members) {
      throw ValueError("Refusing to unpack tar archive '" + path_ + "': it holds more than " +
                       std::to_string(max_members) + " members");
    }

    confine_member(entry, root);
    std::uint64_t member_size = 0;
    if (api.entry_size_is_set(entry) && api.entry_size(entry) > 0) {
      member_size = static_cast<std::uint64_t>(api.entry_size(entry));
      check_total(total + member_size, max_total_bytes, path_);
    }
    if (api.write_header(disk.get(), entry) < ARCHIVE_WARN) fail(disk.get(), path_);

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = api.read_data_block(archive_, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) fail(archive_, path_);
      if (offset < 0) fail(archive_, path_);
      // Data past the declared size extends the member.
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      member_size = std::max(member_size, end);
      check_total(total + member_size, max_total_bytes, path_);
      if (api.write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
        fail(disk.get(), path_);
      }
    }
    total += member_size;
    if (api.write_finish_entry(disk.get()) < ARCHIVE_WARN) fail(disk.get(), path_);
  }
  if (api.write_close(disk.get()) < ARCHIVE_WARN) fail(disk.get(), path_);
}

}  // namespace kestrova_qnf::tar

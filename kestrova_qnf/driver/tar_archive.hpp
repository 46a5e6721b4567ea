#pragma once
// Tar archives (plain, gzip, bzip2 or xz, told apart by their content) for SavedModels that
// arrive packed.
//
// Unpacking is confined to the target directory: a member whose name is absolute or has a
// ".." component, a link whose target is absolute or has a ".." component, and device
// files, FIFOs and sockets are refused with a ValueError before anything of theirs is
// written; nothing is written through a symbolic link (libarchive's secure-extraction
// checks, on the target's resolved path); owners and set-id bits are not restored,
// directories stay open to their owner; the total size unpacked (the apparent size of
// sparse members), the number of members and the length of their names are bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct archive;

namespace kestrova_qnf::tar {

// Largest total size of the members of one archive that is unpacked (bytes).
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{32} << 30;
// Largest number of members of one archive that is unpacked (a SavedModel holds a few).
inline constexpr std::uint64_t kMaxMembers = 10'000;
// Longest member name that is unpacked (bytes); it bounds how deep the unpacked tree goes.
inline constexpr std::size_t kMaxMemberNameBytes = 1024;

// The archive's path with every occurrence of ".tar.gz", ".tar.bz2", ".tar.xz", ".tgz" and
// ".tar" (in that order) removed from its file name: the directory a SavedModel was archived
// from, which may stand above its "saved_model" directory inside the archive.
std::string target_directory(const std::string& archive_path);

// Whether the file at `path` holds a tar archive with at least one member, judged by its
// content (a file of zeros reads as an empty archive and is not one). libarchive is loaded
// (on first use) only for a file that starts like an archive: a gzip, bzip2 or xz stream, or
// a tar header block; ValueError when it cannot be loaded.
bool is_tar_archive(const std::string& path);

// One member as its header names it.
struct MemberName {
  std::string name;  // as stored
  bool regular_file = false;  // a regular file with data of its own (not a link of either kind)
  bool link = false;          // a symbolic or hard link
  std::uint64_t size = 0;     // the size its header gives (a sparse member's apparent size)
};

// The members of the archive at `path`, read from their headers without unpacking anything
// (a compressed archive is still read through to skip the members' data). The walk stops
// once `enough` returns true for the names read so far, or after `max_members` members.
// ValueError on an archive that cannot be opened or is damaged.
std::vector<MemberName> member_names(const std::string& path,
                                     const std::function<bool(const std::vector<MemberName>&)>& enough,
                                     std::uint64_t max_members = kMaxMembers);

// An archive open for reading; closed when the object goes away.
class TarArchive {
 public:
  // ValueError when the file cannot be opened as a tar archive.
  explicit TarArchive(const std::string& path);
  ~TarArchive();
  TarArchive(const TarArchive&) = delete;
  TarArchive& operator=(const TarArchive&) = delete;

  // Unpacks every member below `target`, creating it and the subdirectories the members
  // need. ValueError on a damaged archive, a member that cannot be written, or a member
  // refused as described above; members unpacked before the failure stay on disk.
  void extract_all(const std::string& target, std::uint64_t max_total_bytes = kMaxUnpackedBytes,
                   std::uint64_t max_members = kMaxMembers);

 private:
  std::string path_;
  ::archive* archive_ = nullptr;
};

}  // namespace kestrova_qnf::tar

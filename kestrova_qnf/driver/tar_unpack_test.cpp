// clean_filename and tar unpacking: archives are built here with libarchive's writer.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "kestrova_qnf/driver/driver_test_support.hpp"
#include "kestrova_qnf/driver/tar_archive.hpp"

namespace kestrova_qnf::driver_test {
namespace {

namespace fs = std::filesystem;

enum class Compression { none, gzip, bzip2, xz };

struct Member {
  Member(std::string n, std::string c = "data", unsigned t = AE_IFREG, std::string s = "",
         std::string h = "", unsigned m = 0644)
      : name(std::move(n)),
        content(std::move(c)),
        type(t),
        symlink(std::move(s)),
        hardlink(std::move(h)),
        mode(m) {}
  std::string name;
  std::string content;
  unsigned type;         // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string symlink;   // target of a symbolic link
  std::string hardlink;  // target of a hard link
  unsigned mode;
};

void write_tar(const std::string& path, const std::vector<Member>& members,
               Compression compression = Compression::none) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  switch (compression) {
    case Compression::none:
      break;
    case Compression::gzip:
      archive_write_add_filter_gzip(a);
      break;
    case Compression::bzip2:
      archive_write_add_filter_bzip2(a);
      break;
    case Compression::xz:
      archive_write_add_filter_xz(a);
      break;
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    const bool has_data = m.type == AE_IFREG && m.hardlink.empty();
    archive_entry_set_size(e, has_data ? static_cast<la_int64_t>(m.content.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (has_data) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

const std::vector<Member> kSavedModel = {{"saved_model.pb", "graph"},
                                         {"variables", "", AE_IFDIR, "", "", 0755},
                                         {"variables/variables.index", "index"}};

// Runs the clean-up, capturing what it prints.
std::pair<std::string, std::string> clean(const std::string& path) {
  ConsoleCapture console;
  const ModelArgument out = KestrovaOptimizer::clean_filename(path);
  return {out.path(), console.text()};
}

// Switches the working directory for one test.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(TarUnpack, EveryCompressionIsToldApartByContent) {
  struct Case {
    const char* archive;
    Compression compression;
  };
  // The suffix says nothing about the content.
  const std::vector<Case> cases = {
      {"plain.tar", Compression::none},          {"gz.tar.gz", Compression::gzip},
      {"bz.tar.bz2", Compression::bzip2},        {"xz.tar.xz", Compression::xz},
      {"gz_named_plain.tar", Compression::gzip}, {"plain_named.tgz", Compression::none}};
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    write_tar(tmp / c.archive, kSavedModel, c.compression);
    const std::string target = tar::target_directory(tmp / c.archive);
    const auto [path, printed] = clean(tmp / c.archive);
    EXPECT_EQ(path, target);
    EXPECT_EQ(printed, "EXTRACTING TAR FILE TO -> " + target + "\n");
    EXPECT_TRUE(fs::is_regular_file(target + "/saved_model.pb"));
    EXPECT_TRUE(fs::is_regular_file(target + "/variables/variables.index"));
    EXPECT_TRUE(fs::is_regular_file(tmp / c.archive));  // the archive stays
  }
}

TEST(TarUnpack, SavedModelStoredUnderTheTargetsOwnPath) {
  TempDir tmp;
  {
    // Archived from the directory that holds m: members under m/saved_model/.
    InDirectory here(tmp.path());
    write_tar("m.tgz", {{"m/saved_model/saved_model.pb", "graph"}}, Compression::gzip);
    EXPECT_EQ(clean("m.tgz").first, "m/m/saved_model");
    EXPECT_TRUE(fs::is_regular_file(tmp / "m/m/saved_model/saved_model.pb"));
  }
  // Archived by absolute path: members under the path without its leading "/".
  const std::string target = tmp / "abs";
  write_tar(tmp / "abs.tar", {{target.substr(1) + "/saved_model/saved_model.pb", "graph"}});
  EXPECT_EQ(clean(tmp / "abs.tar").first, target + "/" + target + "/saved_model");
}

TEST(TarUnpack, NoSavedModelInEitherPlace) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"model.pb", "graph"}});
  EXPECT_EQ(error_text<ValueError>([&] { clean(tmp / "m.tar"); }),
            "Unable to located 'saved_model.pb' file within the provided tarfile. Please "
            "manually unzip and convert using the directory that contains 'saved_model.pb'");
  EXPECT_TRUE(fs::is_regular_file(tmp / "m/model.pb"));  // what was unpacked stays
}

TEST(TarUnpack, WhatIsNotATarArchivePassesUnchanged) {
  TempDir tmp;
  tmp.file("fake.tar", "not an archive");
  tmp.dir("dir.tar");
  tmp.file("empty.tar", "");
  // A file of zeros reads as an archive's end marker: it is no archive of a SavedModel.
  tmp.file("zeros.tar", std::string(10240, '\0'));
  for (const std::string& path : {tmp / "fake.tar", tmp / "dir.tar", tmp / "missing.tar",
                                  tmp / "empty.tar", tmp / "zeros.tar"}) {
    SCOPED_TRACE(path);
    const auto [out, printed] = clean(path);
    EXPECT_EQ(out, path);
    EXPECT_EQ(printed, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "fake"));
  const ModelBytes bytes = bytes_of({1, 2});
  EXPECT_EQ(KestrovaOptimizer::clean_filename(bytes).tflite_bytes(), bytes);
}

// A one-member archive written by hand in the old tar layout (no "ustar" magic), the
// header's checksum summed over signed or unsigned bytes, plus `checksum_error`.
std::string old_style_tar(const std::string& name, bool signed_sum, long checksum_error = 0) {
  const std::string content = "graph";
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  const auto octal = [&](std::size_t at, std::size_t digits, unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*lo", static_cast<int>(digits), value);
    header.replace(at, digits, text);
  };
  octal(100, 7, 0644);
  octal(108, 7, 0);
  octal(116, 7, 0);
  octal(124, 11, content.size());
  octal(136, 11, 0);
  header[156] = '0';
  long sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i >= 148 && i < 156) {
      sum += ' ';
    } else {
      sum += signed_sum ? static_cast<signed char>(header[i]) : static_cast<unsigned char>(header[i]);
    }
  }
  octal(148, 6, static_cast<unsigned long>(sum + checksum_error));
  header[155] = ' ';
  std::string data = content;
  data.resize(512, '\0');
  return header + data + std::string(1024, '\0');
}

TEST(TarUnpack, ArchivesAreRecognisedByTheirFirstBytes) {
  struct Case {
    const char* file;
    std::string bytes;
    bool archive;
  };
  const std::string high_byte_name = "mod\xe8le.pb";
  const std::vector<Case> cases = {
      {"old_style.bin", old_style_tar("saved_model.pb", false), true},
      {"signed_sum.bin", old_style_tar(high_byte_name, true), true},
      {"unsigned_sum.bin", old_style_tar(high_byte_name, false), true},
      {"bad_sum.bin", old_style_tar("saved_model.pb", false, 1), false},
      {"short.bin", old_style_tar("saved_model.pb", false).substr(0, 511), false},
      // Compression magic bytes alone make no archive: libarchive has the last word.
      {"gzip_magic.bin", std::string("\x1f\x8b\x08", 3) + std::string(600, 'x'), false},
      {"model.tflite", std::string("\x1c\0\0\0TFL3", 8) + std::string(600, '\x01'), false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tmp.file(c.file, c.bytes);
    EXPECT_EQ(tar::is_tar_archive(tmp / c.file), c.archive);
  }
}

TEST(TarUnpack, TargetDirectoryLosesTheSuffixesOfTheArchiveNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m.tar.gz", "m"},
      {"m.tar.bz2", "m"},
      {"m.tar.xz", "m"},
      {"m.tgz", "m"},
      {"m.tgz.tar", "m"},
      {"m.tar.tar", "m"},
      {"m.ta.tarr", "m.tar"},  // an occurrence that only forms by a removal stays
      {"a/m.tar", "a/m"},
      {"d.tar.x/m.tar", "d.tar.x/m"},  // directories keep their names
      {"/abs/d.tgz/m.tar.gz", "/abs/d.tgz/m"},
      {"m.bin", "m.bin"},
  };
  for (const auto& [archive, target] : cases) {
    EXPECT_EQ(tar::target_directory(archive), target) << archive;
  }
}

TEST(TarUnpack, ArchiveWithoutTarSuffixCannotBeUnpackedOntoItself) {
  TempDir tmp;
  write_tar(tmp / "m.bin", kSavedModel);
  ConsoleCapture console;
  const std::string text =
      error_text<ValueError>([&] { KestrovaOptimizer::clean_filename(tmp / "m.bin"); });
  EXPECT_NE(text.find("is not a directory"), std::string::npos) << text;
  EXPECT_EQ(console.text(), "EXTRACTING TAR FILE TO -> " + (tmp / "m.bin") + "\n");
  EXPECT_TRUE(fs::is_regular_file(tmp / "m.bin"));  // the archive is left as it was
}

TEST(TarUnpack, DamagedArchiveEndsInAClearError) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"saved_model.pb", std::string(4096, 'g')}});
  fs::resize_file(tmp / "m.tar", 1024);  // header and part of the data
  ConsoleCapture console;
  const std::string text =
      error_text<ValueError>([&] { KestrovaOptimizer::clean_filename(tmp / "m.tar"); });
  EXPECT_NE(text.find("Unable to unpack tar archive"), std::string::npos) << text;
}

TEST(TarUnpack, HostileMembersAreRefusedAndNothingLandsOutside) {
  TempDir tmp;
  const std::string outside = tmp.dir("outside");
  struct Case {
    const char* name;
    Member member;
  };
  const std::vector<Case> cases = {
      {"absolute_name", {outside + "/evil"}},
      {"dot_dot", {"../outside/evil"}},
      {"dot_dot_inside_the_name", {"sub/../../outside/evil"}},
      {"symlink_up", {"link", "", AE_IFLNK, "../outside"}},
      {"symlink_up_after_a_step_down", {"link", "", AE_IFLNK, "sub/../../outside"}},
      {"symlink_absolute", {"link", "", AE_IFLNK, outside}},
      {"hardlink_up", {"hard", "", AE_IFREG, "", "../outside/evil"}},
      {"hardlink_absolute", {"hard", "", AE_IFREG, "", outside + "/evil"}},
      {"char_device", {"dev", "", AE_IFCHR}},
      {"fifo", {"fifo", "", AE_IFIFO}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = tmp / (std::string(c.name) + ".tar");
    // The hostile member comes second; it is followed by one that would write through it.
    write_tar(archive, {{"saved_model.pb"}, c.member, {"link/evil"}});
    ConsoleCapture console;
    const std::string text =
        error_text<ValueError>([&] { KestrovaOptimizer::clean_filename(archive); });
    EXPECT_EQ(text.rfind("Refusing to unpack tar member", 0), 0u) << text;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / (std::string(c.name) + "/link"))));
  }
}

TEST(TarUnpack, LinksThatStayInsideAreUnpacked) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"real.pb", "graph"},
                            {"saved_model.pb", "", AE_IFLNK, "real.pb"},
                            {"sub", "", AE_IFDIR, "", "", 0755},
                            {"sub/again.pb", "", AE_IFREG, "", "real.pb"}});
  EXPECT_EQ(clean(tmp / "m.tar").first, tmp / "m");
  EXPECT_TRUE(fs::is_symlink(tmp / "m/saved_model.pb"));
  EXPECT_EQ(fs::hard_link_count(tmp / "m/real.pb"), 2u);
}

TEST(TarUnpack, SetIdBitsAreNotRestored) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"saved_model.pb", "graph", AE_IFREG, "", "", 06755}});
  clean(tmp / "m.tar");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "m/saved_model.pb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
}

// Names that are nothing but tar suffixes would unpack into the archive's own directory
// (or the one above), over its neighbours.
TEST(TarUnpack, AnArchiveNamedOnlyBySuffixesIsRefused) {
  TempDir tmp;
  tmp.file("neighbour.txt", "old");
  for (const std::string name : {".tar", ".tar.gz.tgz", "..tar", "...tar"}) {
    SCOPED_TRACE(name);
    write_tar(tmp / name, {{"neighbour.txt", "new"}, {"saved_model.pb"}});
    ConsoleCapture console;
    const std::string text =
        error_text<ValueError>([&] { KestrovaOptimizer::clean_filename(tmp / name); });
    EXPECT_NE(text.find("leaves no directory of its own"), std::string::npos) << text;
    EXPECT_EQ(console.text(), "");
  }
  std::ifstream in(tmp / "neighbour.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_FALSE(fs::exists(tmp / "saved_model.pb"));
}

// A link that stays inside may be unpacked, but nothing is written through it.
TEST(TarUnpack, NothingIsWrittenThroughASymbolicLink) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"saved_model.pb"},
                            {"sub", "", AE_IFDIR, "", "", 0755},
                            {"link", "", AE_IFLNK, "sub"},
                            {"link/evil"}});
  ConsoleCapture console;
  const std::string text =
      error_text<ValueError>([&] { KestrovaOptimizer::clean_filename(tmp / "m.tar"); });
  EXPECT_NE(text.find("Unable to unpack tar archive"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tmp / "m/sub/evil"));
}

// The target is resolved before unpacking: a path with ".." in it still unpacks, where it
// names.
TEST(TarUnpack, ATargetPathWithDotDotUnpacksWhereItLeads) {
  TempDir tmp;
  tmp.dir("sub");
  write_tar(tmp / "m.tar", kSavedModel);
  EXPECT_EQ(clean(tmp / "sub/../m.tar").first, tmp / "sub/../m");
  EXPECT_TRUE(fs::is_regular_file(tmp / "m/variables/variables.index"));
}

TEST(TarUnpack, SparseMembersCountWithTheirApparentSize) {
  TempDir tmp;
  // Three members of 40 bytes each, of which 4 are stored: 120 bytes unpacked.
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  ASSERT_EQ(archive_write_open_filename(a, (tmp / "m.tar").c_str()), ARCHIVE_OK);
  for (const char* name : {"a", "b", "c"}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 40);
    archive_entry_sparse_add_entry(e, 0, 4);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, "data", 4);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  {
    tar::TarArchive archive(tmp / "m.tar");
    EXPECT_NO_THROW(archive.extract_all(tmp / "fits", 120));
  }
  tar::TarArchive archive(tmp / "m.tar");
  const std::string text = error_text<ValueError>([&] { archive.extract_all(tmp / "m", 100); });
  EXPECT_NE(text.find("hold more than 100 bytes"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tmp / "m/c"));
}

TEST(TarUnpack, MemberCountIsBounded) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"a"}, {"b"}, {"c"}, {"d"}});
  tar::TarArchive archive(tmp / "m.tar");
  const std::string text =
      error_text<ValueError>([&] { archive.extract_all(tmp / "m", 1000, 3); });
  EXPECT_NE(text.find("holds more than 3 members"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tmp / "m/d"));
}

TEST(TarUnpack, TotalSizeIsBounded) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"a", std::string(64, 'a')}, {"b", std::string(64, 'b')}});
  tar::TarArchive archive(tmp / "m.tar");
  const std::string text = error_text<ValueError>([&] { archive.extract_all(tmp / "m", 100); });
  EXPECT_NE(text.find("hold more than 100 bytes"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tmp / "m/b"));
}

}  // namespace
}  // namespace kestrova_qnf::driver_test

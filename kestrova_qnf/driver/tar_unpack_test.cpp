// clean_filename and tar unpacking: archives are built here with libarchive's writer.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrova_qnf/driver/driver_test_support.hpp"
#include "kestrova_qnf/driver/frameworks.hpp"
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

// The result of the clean-up (which holds its temporary directory) and what it printed.
struct Cleaned {
  KestrovaOptimizer::CleanedModel result;
  std::string printed;
  std::string path() const { return result.model.path(); }
  std::string root() const { return result.unpacked ? result.unpacked->path() : ""; }
};
Cleaned clean(const std::string& path) {
  ConsoleCapture console;
  KestrovaOptimizer::CleanedModel out = KestrovaOptimizer::clean_filename(path);
  return {std::move(out), console.text()};
}

// Points $TMPDIR at a fresh directory for one test, so that what the converter leaves
// there can be seen.
class PrivateTmpdir {
 public:
  PrivateTmpdir() : previous_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
    had_previous_ = std::getenv("TMPDIR") != nullptr;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (had_previous_) {
      ::setenv("TMPDIR", previous_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }
  bool empty() const { return fs::is_empty(dir_.path()); }

 private:
  TempDir dir_;
  std::string previous_;
  bool had_previous_ = false;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  PrivateTmpdir tmpdir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    write_tar(tmp / c.archive, kSavedModel, c.compression);
    {
      const Cleaned out = clean(tmp / c.archive);
      // A fresh directory of the user's own under $TMPDIR, named in a progress line.
      EXPECT_EQ(out.path(), out.root());
      EXPECT_EQ(fs::path(out.root()).parent_path(), fs::path(tmpdir.path()));
      EXPECT_EQ(fs::status(out.root()).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(out.printed, "EXTRACTING TAR FILE TO -> " + out.root() + "\n");
      EXPECT_TRUE(fs::is_regular_file(out.path() + "/saved_model.pb"));
      EXPECT_TRUE(fs::is_regular_file(out.path() + "/variables/variables.index"));
    }
    EXPECT_TRUE(tmpdir.empty());                        // removed with its holder
    EXPECT_TRUE(fs::is_regular_file(tmp / c.archive));  // the archive stays
    EXPECT_FALSE(fs::exists(tar::target_directory(tmp / c.archive)));  // nothing beside it
  }
}

// The folder beside the archive that bears its name is the user's: it is neither read nor
// written, whether the unpacking succeeds or fails, and nothing is left in $TMPDIR.
TEST(TarUnpack, AFolderOfTheArchivesNameKeepsItsFilesByteForByte) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  const std::string users_graph = "version 1.0;\ngraph mine( x ) -> ( y ) { y = relu(x); }\n";
  tmp.file("mydata/graph.nnef", users_graph);
  tmp.file("mydata/saved_model.pb", "the user's own");
  const auto folder_intact = [&] {
    EXPECT_EQ(read_text(tmp / "mydata/graph.nnef"), users_graph);
    EXPECT_EQ(read_text(tmp / "mydata/saved_model.pb"), "the user's own");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "mydata"), fs::directory_iterator()), 2);
  };
  struct Case {
    const char* name;
    std::vector<Member> members;
    bool unpacks;
  };
  const std::vector<Case> cases = {
      {"saved_model", {{"saved_model.pb", "archived"}, {"graph.nnef", "archived"}}, true},
      {"no_saved_model", {{"graph.nnef", "archived"}}, false},
      {"hostile_member", {{"graph.nnef", "archived"}, {"../mydata/graph.nnef", "evil"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_tar(tmp / "mydata.tgz", c.members, Compression::gzip);
    if (c.unpacks) {
      const Cleaned out = clean(tmp / "mydata.tgz");
      EXPECT_EQ(read_text(out.path() + "/saved_model.pb"), "archived");
      folder_intact();
    } else {
      ConsoleCapture console;
      EXPECT_THROW(KestrovaOptimizer::clean_filename(tmp / "mydata.tgz"), ValueError);
    }
    folder_intact();
    EXPECT_TRUE(tmpdir.empty());
  }
}

// The driver keeps the unpacked directory while it lives (the writer runs then) and removes
// it when it goes away, or when its construction fails.
TEST(TarUnpack, TheDriverRemovesTheUnpackedDirectoryAfterSuccessAndFailure) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  write_tar(tmp / "m.tar", kSavedModel);
  {
    FakeWorld w;
    w.utils->accepting = {"saved_model"};
    ConsoleCapture console;
    const KestrovaOptimizer driver = w.make(tmp / "m.tar");
    ASSERT_EQ(w.utils->conversions.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(w.utils->conversions[0].path + "/saved_model.pb"));
    EXPECT_FALSE(tmpdir.empty());
  }
  EXPECT_TRUE(tmpdir.empty());
  {
    FakeWorld w;
    w.utils->accepting = {"saved_model"};
    w.utils->saved_model_result = []() -> ModelBytes { throw ValueError("no converter"); };
    ConsoleCapture console;
    EXPECT_THROW(w.make(tmp / "m.tar"), ValueError);
  }
  EXPECT_TRUE(tmpdir.empty());
  // This build's own route: the SavedModel needs TensorFlow, which it does not have.
  {
    ConsoleCapture console;
    EXPECT_THROW(KestrovaOptimizer{ModelArgument(tmp / "m.tar")}, ModuleNotFoundError);
  }
  EXPECT_TRUE(tmpdir.empty());
  EXPECT_FALSE(fs::exists(tmp / "m"));
}

// A directory unpacked without rights for its owner is removed all the same.
TEST(TarUnpack, DirectoriesWithoutRightsAreRemoved) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  write_tar(tmp / "m.tar", {{"saved_model.pb"},
                            {"locked", "", AE_IFDIR, "", "", 0},
                            {"locked/inner", "secret"}});
  {
    const Cleaned out = clean(tmp / "m.tar");
    EXPECT_EQ(read_text(out.root() + "/locked/inner"), "secret");
  }
  EXPECT_TRUE(tmpdir.empty());
}

TEST(TarUnpack, SavedModelStoredUnderTheTargetsOwnPath) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  {
    // Archived from the directory that holds m: members under m/saved_model/.
    InDirectory here(tmp.path());
    write_tar("m.tgz", {{"m/saved_model/saved_model.pb", "graph"}}, Compression::gzip);
    const Cleaned out = clean("m.tgz");
    EXPECT_EQ(out.path(), out.root() + "/m/saved_model");
    EXPECT_TRUE(fs::is_regular_file(out.path() + "/saved_model.pb"));
    // Named through a step down and up again.
    tmp.dir("sub");
    const Cleaned via = clean("sub/../m.tgz");
    EXPECT_EQ(via.path(), via.root() + "/m/saved_model");
  }
  // Archived by absolute path: members under the path without its leading "/".
  const std::string target = tmp / "abs";
  write_tar(tmp / "abs.tar", {{target.substr(1) + "/saved_model/saved_model.pb", "graph"}});
  const Cleaned out = clean(tmp / "abs.tar");
  EXPECT_EQ(out.path(), out.root() + target + "/saved_model");
  EXPECT_FALSE(fs::exists(target));
}

TEST(TarUnpack, NoSavedModelInEitherPlace) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  write_tar(tmp / "m.tar", {{"model.pb", "graph"}});
  EXPECT_EQ(error_text<ValueError>([&] { clean(tmp / "m.tar"); }),
            "Unable to locate 'saved_model.pb' file within the provided tarfile '" + (tmp / "m.tar") +
                "'. Please manually unzip and convert using the directory that contains "
                "'saved_model.pb'");
  EXPECT_TRUE(tmpdir.empty());  // what was unpacked is gone
  EXPECT_FALSE(fs::exists(tmp / "m"));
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
    const Cleaned out = clean(path);
    EXPECT_EQ(out.path(), path);
    EXPECT_EQ(out.result.unpacked, nullptr);
    EXPECT_EQ(out.printed, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "fake"));
  const ModelBytes bytes = bytes_of({1, 2});
  EXPECT_EQ(KestrovaOptimizer::clean_filename(bytes).model.tflite_bytes(), bytes);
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

TEST(TarUnpack, ArchiveWithoutTarSuffixIsUnpackedAwayFromItself) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  write_tar(tmp / "m.bin", kSavedModel);
  const std::string archive = read_text(tmp / "m.bin");
  {
    const Cleaned out = clean(tmp / "m.bin");
    EXPECT_TRUE(fs::is_regular_file(out.path() + "/saved_model.pb"));
  }
  EXPECT_EQ(read_text(tmp / "m.bin"), archive);  // the archive is left as it was
  EXPECT_TRUE(tmpdir.empty());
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
  PrivateTmpdir tmpdir;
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
    EXPECT_TRUE(tmpdir.empty());
  }
}

TEST(TarUnpack, LinksThatStayInsideAreUnpacked) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"real.pb", "graph"},
                            {"saved_model.pb", "", AE_IFLNK, "real.pb"},
                            {"sub", "", AE_IFDIR, "", "", 0755},
                            {"sub/again.pb", "", AE_IFREG, "", "real.pb"}});
  const Cleaned out = clean(tmp / "m.tar");
  EXPECT_EQ(out.path(), out.root());
  EXPECT_TRUE(fs::is_symlink(out.path() + "/saved_model.pb"));
  EXPECT_EQ(fs::hard_link_count(out.path() + "/real.pb"), 2u);
}

TEST(TarUnpack, SetIdBitsAreNotRestored) {
  TempDir tmp;
  write_tar(tmp / "m.tar", {{"saved_model.pb", "graph", AE_IFREG, "", "", 06755}});
  const Cleaned out = clean(tmp / "m.tar");
  struct stat st {};
  ASSERT_EQ(::stat((out.path() + "/saved_model.pb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
}

// Names that are nothing but tar suffixes name the archive's own directory (or the one
// above): its neighbours are not touched.
TEST(TarUnpack, AnArchiveNamedOnlyBySuffixesLeavesItsNeighboursAlone) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  tmp.file("neighbour.txt", "old");
  for (const std::string name : {".tar", ".tar.gz.tgz", "..tar", "...tar"}) {
    SCOPED_TRACE(name);
    write_tar(tmp / name, {{"neighbour.txt", "new"}, {"saved_model.pb"}});
    const Cleaned out = clean(tmp / name);
    EXPECT_EQ(read_text(out.path() + "/neighbour.txt"), "new");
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
  tar::TarArchive archive(tmp / "m.tar");
  const std::string text = error_text<ValueError>([&] { archive.extract_all(tmp / "target"); });
  EXPECT_NE(text.find("Unable to unpack tar archive"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tmp / "target/sub/evil"));
}

// The target is resolved before unpacking: a path with ".." in it still unpacks, where it
// names.
TEST(TarUnpack, ATargetPathWithDotDotUnpacksWhereItLeads) {
  TempDir tmp;
  tmp.dir("sub");
  write_tar(tmp / "m.tar", kSavedModel);
  tar::TarArchive archive(tmp / "m.tar");
  archive.extract_all(tmp / "sub/../m");
  EXPECT_TRUE(fs::is_regular_file(tmp / "m/variables/variables.index"));
}

TEST(TarUnpack, OverlongMemberNamesAreRefused) {
  TempDir tmp;
  std::string deep;
  while (deep.size() <= tar::kMaxMemberNameBytes) deep += "d/";
  write_tar(tmp / "m.tar", {{"saved_model.pb"}, {deep + "x"}});
  tar::TarArchive archive(tmp / "m.tar");
  const std::string text = error_text<ValueError>([&] { archive.extract_all(tmp / "m"); });
  EXPECT_NE(text.find("longer than 1024 bytes"), std::string::npos) << text;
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

// Whether a folder holds an entry anywhere below it.
bool holds_a_file(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// SIGTERM, SIGINT or SIGHUP while an archive is unpacked (or while its folder is in use)
// end the process by that signal and remove the unpack folder with what it holds. The child
// unpacks a large member, then waits; the signal is sent once the member's file exists.
TEST(TarUnpack, AnEndingSignalRemovesTheUnpackFolder) {
  TempDir tmp;
  write_tar(tmp / "m.tgz", {{"saved_model.pb", "graph"}, {"variables", "", AE_IFDIR, "", "", 0755},
                            {"variables/big.data", std::string(std::size_t{64} << 20, '\0')}},
            Compression::gzip);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    PrivateTmpdir tmpdir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        const KestrovaOptimizer::CleanedModel kept = KestrovaOptimizer::clean_filename(ModelArgument(tmp / "m.tgz"));
        for (;;) ::pause();
      } catch (...) {
      }
      ::_exit(3);
    }
    bool sent = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!sent && std::chrono::steady_clock::now() < give_up) {
      for (const auto& entry : fs::directory_iterator(tmpdir.path())) {
        if (entry.path().filename().string().starts_with("kestrova_qnf-unpack-") && holds_a_file(entry.path())) {
          sent = ::kill(child, signal_number) == 0;
          break;
        }
      }
      if (!sent) ::usleep(1000);
    }
    if (!sent) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(tmpdir.empty());
  }
}

// Where the member names already decide that the route cannot run (a SavedModel, Keras or
// not, at the top or below the folder the archive was made from, on this build without
// TensorFlow), that route's error comes before anything is unpacked.
TEST(TarUnpack, ARouteThatCannotRunIsRefusedBeforeUnpacking) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  const std::string big(std::size_t{1} << 20, 'w');
  struct Case {
    std::string archive;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"plain.tar", {{"saved_model.pb", "graph"}, {"variables/variables.data", big}}},
      {"keras.tar", {{"variables/variables.data", big}, {"fingerprint.pb"}, {"keras_metadata.pb"}, {"saved_model.pb"}}},
      {"m.tgz", {{"m/saved_model/variables/variables.data", big}, {"m/saved_model/saved_model.pb", "graph"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // Named from its folder: "m.tgz" was made from the folder that holds "m".
    InDirectory here(tmp.path());
    write_tar(c.archive, c.members, c.archive.ends_with(".tgz") ? Compression::gzip : Compression::none);
    ConsoleCapture console;
    const std::string text = error_text<ModuleNotFoundError>([&] { KestrovaOptimizer{ModelArgument(c.archive)}; });
    EXPECT_EQ(text.rfind("No module named 'tensorflow'", 0), 0u) << text;
    EXPECT_EQ(console.text(), "");  // no "EXTRACTING TAR FILE"
    EXPECT_TRUE(tmpdir.empty());
  }
  // A Keras SavedModel with TensorFlow at hand is unpacked for its route.
  write_tar(tmp / "keras.tar", {{"fingerprint.pb"}, {"keras_metadata.pb"}, {"saved_model.pb"}});
  FakeWorld w;
  w.with_tensorflow();
  ConsoleCapture console;
  try {
    static_cast<void>(w.make(tmp / "keras.tar"));
  } catch (const Error&) {
  }
  EXPECT_NE(console.text().find("EXTRACTING TAR FILE TO -> "), std::string::npos) << console.text();
  EXPECT_TRUE(tmpdir.empty());
}

// An archive whose member names put "saved_model.pb" in neither place the clean-up looks (a
// SavedModel folder archived under a name of its own, a packed NNEF folder) is refused as the
// clean-up refuses it, before anything is unpacked. Where the names cannot tell (a link may put
// the file there) the archive is unpacked and the files decide; an archive beyond the limits
// of what is unpacked is refused by the unpacking's own message.
TEST(TarUnpack, AnArchiveWithoutASavedModelWhereTheCleanUpLooksIsRefusedBeforeUnpacking) {
  TempDir tmp;
  PrivateTmpdir tmpdir;
  InDirectory here(tmp.path());
  const auto unable = [](const std::string& archive) {
    return "Unable to locate 'saved_model.pb' file within the provided tarfile '" + archive +
           "'. Please manually unzip and convert using the directory that contains 'saved_model.pb'";
  };
  struct Case {
    std::string archive;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"saved_model_folder.tgz", {{"my_model", "", AE_IFDIR, "", "", 0755}, {"my_model/saved_model.pb", "graph"},
                                  {"my_model/variables/variables.index", "index"}}},
      {"nnef.tar", {{"net/graph.nnef", "version 1.0;"}, {"net/w.dat", "data"}}},
      // Packed from inside the folder: the folder itself is "./".
      {"dot.tar", {{"./", "", AE_IFDIR, "", "", 0755}, {"./graph.nnef", "version 1.0;"}}},
      // Below the folder the archive was made from, but not in its "saved_model" folder.
      {"m.tar", {{"m/saved_model.pb", "graph"}}},
      {"device.tar", {{"graph.pb", "graph"}, {"fifo", "", AE_IFIFO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    write_tar(c.archive, c.members, c.archive.ends_with(".tgz") ? Compression::gzip : Compression::none);
    ConsoleCapture console;
    EXPECT_EQ(error_text<ValueError>([&] { KestrovaOptimizer{ModelArgument(c.archive)}; }), unable(c.archive));
    EXPECT_EQ(console.text(), "");  // no "EXTRACTING TAR FILE"
    EXPECT_TRUE(tmpdir.empty());
  }
  // A link that makes m/saved_model/saved_model.pb of real/saved_model/saved_model.pb: unpacked,
  // and the SavedModel found (whose route needs TensorFlow).
  write_tar("m.tar", {{"real/saved_model/saved_model.pb", "graph"}, {"m", "", AE_IFLNK, "real"}});
  {
    ConsoleCapture console;
    EXPECT_THROW(KestrovaOptimizer{ModelArgument("m.tar")}, ModuleNotFoundError);
    EXPECT_NE(console.text().find("EXTRACTING TAR FILE TO -> "), std::string::npos) << console.text();
  }
  // Members beyond the limit: the unpacking refuses the archive.
  std::vector<Member> many;
  for (std::uint64_t i = 0; i <= tar::kMaxMembers; ++i) many.emplace_back("f" + std::to_string(i), "");
  write_tar("many.tar", many);
  {
    ConsoleCapture console;
    const std::string text = error_text<ValueError>([&] { KestrovaOptimizer{ModelArgument("many.tar")}; });
    EXPECT_EQ(text.rfind("Refusing to unpack tar archive 'many.tar': it holds more than 10000 members", 0), 0u)
        << text;
  }
  EXPECT_TRUE(tmpdir.empty());
}

}  // namespace
}  // namespace kestrova_qnf::driver_test

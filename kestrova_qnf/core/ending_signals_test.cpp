// Paths removed when an ending signal ends the process.

#include "kestrova_qnf/core/ending_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrova_qnf::ending_signals {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kq_ending_signals_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Ends a child by `signal_number` while `setup` has registered what it made; returns the
// child's status.
template <typename Setup>
int status_of_child_ended_by(int signal_number, Setup setup) {
  const pid_t child = ::fork();
  if (child == 0) {
    setup();
    ::raise(signal_number);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// A folder tree (with a folder its owner may not enter, a deep chain of folders and links
// that lead out of it) and a file are removed; what the links lead to stays.
TEST(EndingSignals, RegisteredFilesAndFoldersAreRemovedAndTheSignalEndsTheProcess) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
    SCOPED_TRACE(signal_number);
    Scratch scratch;
    const fs::path tree = scratch / "tree", file = scratch / "file.part", outside = scratch / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "kept";
    const int status = status_of_child_ended_by(signal_number, [&] {
      fs::path deep = tree;
      for (int i = 0; i < 40; ++i) {
        deep /= "d" + std::to_string(i);
        fs::create_directories(deep);
        std::ofstream(deep / "f") << i;
      }
      fs::create_directories(tree / "locked" / "inner");
      std::ofstream(tree / "locked" / "inner" / "x") << "x";
      fs::permissions(tree / "locked", fs::perms::none);
      fs::create_directory_symlink(outside, tree / "to_folder");
      fs::create_symlink(outside / "kept", tree / "to_file");
      std::ofstream(file) << "part";
      static RemovedOnSignal folder(tree.string(), RemovedOnSignal::Kind::folder);
      static RemovedOnSignal part(file.string(), RemovedOnSignal::Kind::file);
      if (!folder.registered() || !part.registered()) ::_exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(outside / "kept"));
  }
}

// A path that is forgotten is left alone; with no path registered, the handler is gone and
// the signal's own disposition is back; an ignored signal stays ignored.
TEST(EndingSignals, ForgottenPathsStayAndDispositionsComeBack) {
  Scratch scratch;
  const fs::path file = scratch / "kept.part";
  const int status = status_of_child_ended_by(SIGTERM, [&] {
    std::ofstream(file) << "kept";
    { const RemovedOnSignal gone(file.string(), RemovedOnSignal::Kind::file); }
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != SIG_DFL) ::_exit(5);
    ::signal(SIGHUP, SIG_IGN);
    {
      RemovedOnSignal registered(file.string(), RemovedOnSignal::Kind::file);
      ::sigaction(SIGHUP, nullptr, &now);
      if (now.sa_handler != SIG_IGN) ::_exit(6);
      registered.forget();
    }
    ::raise(SIGTERM);
    ::_exit(7);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace kestrova_qnf::ending_signals

#pragma once
// The path functions the driver uses: does an entry exist, is it a regular file or a
// directory, join a path with one more component, read a file whole.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_qnf::paths {

// Whether an entry (file or directory, links followed) exists at `path`. Any error, and
// a path holding a NUL character, count as "no".
bool exists(const std::string& path);
bool is_file(const std::string& path);
bool is_dir(const std::string& path);

// `path` joined with `name` as a further component ("" + name = name; no doubled "/").
std::string join(const std::string& path, const std::string& name);

// The whole content of a file. FileNotFoundError when nothing is there, ValueError when it
// cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// A fresh directory that only this user may enter (mode 0700), made under the system's
// temporary directory ($TMPDIR, else /tmp) with a unique name that starts with `prefix`.
// It is removed with everything in it when the object goes away, or at the latest when the
// process exits (a host may leave its objects to the exit); nothing in it is followed
// through a link while it is removed. A directory that cannot be removed is named in one
// warning on standard error.
class TemporaryDirectory {
 public:
  // ValueError naming `purpose` when the directory cannot be made.
  TemporaryDirectory(const std::string& prefix, const std::string& purpose);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestrova_qnf::paths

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

}  // namespace kestrova_qnf::paths

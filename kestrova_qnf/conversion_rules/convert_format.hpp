#pragma once
// Reorders a 4-entry list between the nhwc and nchw layouts. Its one caller is the NNEF
// reader (conv_layout.cpp, through NNEFImporter::convert_format); the driver's header
// includes it so that users of the driver library can call it too.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/core/index.hpp"

namespace kestrova_qnf {

// Reorders a shape list between layout texts (compared in lower case) by the positions of
// "n" and "c": the entry at the "n" position of in_format goes to the "n" position of
// out_format, likewise for "c", and the other entries fill the remaining positions in the
// order they stood. Returns a new list of the same length. IndexError when a position lies
// outside the list (so "nchw" -> "nhwc" needs at least four entries).
template <class T>
std::vector<T> convert_format(const std::vector<T>& convert_list, std::string in_format = "nhwc",
                              std::string out_format = "nchw") {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  in_format = lower(in_format);
  out_format = lower(out_format);
  // A letter that is missing gives -1, which the lookups read as the last entry while the
  // position tests below never match it.
  auto pos = [](const std::string& f, char c) -> std::int64_t {
    const auto p = f.find(c);
    return p == std::string::npos ? -1 : static_cast<std::int64_t>(p);
  };
  const std::int64_t in_n = pos(in_format, 'n');
  const std::int64_t in_c = pos(in_format, 'c');
  const std::int64_t out_n = pos(out_format, 'n');
  const std::int64_t out_c = pos(out_format, 'c');
  const T n = checked_at(convert_list, in_n, "convert_format");
  const T c = checked_at(convert_list, in_c, "convert_format");
  std::vector<T> sizes;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(convert_list.size()); ++i) {
    if (i != in_n && i != in_c) sizes.push_back(convert_list[static_cast<std::size_t>(i)]);
  }
  std::vector<T> out(convert_list.size());
  const std::size_t on = checked_index(out_n, out.size(), "convert_format");
  const std::size_t oc = checked_index(out_c, out.size(), "convert_format");
  out[on] = n;
  out[oc] = c;
  std::size_t next = 0;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(out.size()); ++i) {
    if (i == out_n || i == out_c) continue;
    out[static_cast<std::size_t>(i)] =
        checked_at(sizes, static_cast<std::int64_t>(next++), "convert_format");
  }
  return out;
}

}  // namespace kestrova_qnf

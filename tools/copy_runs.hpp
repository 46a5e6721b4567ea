#pragma once
// Shared by the tests of files that carry a state from run to run (--copy-layers): the runs of
// a converted file, their comparison with the model's numbers, and a convolution by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"

namespace kestrova_qnf::convert_test {

// A convolution of x [N, C, H, W] (NCHW) by w [O, C / groups, kh, kw] (the model's order), stride
// 1, `pad` zeros on each side of both spatial axes: y [N, O, H + 2 pad - kh + 1, ...], in float64.
inline NdArray conv_nchw(const NdArray& x, const NdArray& w, std::int64_t groups = 1, std::int64_t pad = 0) {
  const std::int64_t n = x.shape()[0], c = x.shape()[1], h = x.shape()[2], wd = x.shape()[3];
  const std::int64_t o = w.shape()[0], ci = w.shape()[1], kh = w.shape()[2], kw = w.shape()[3];
  const std::int64_t oh = h + 2 * pad - kh + 1, ow = wd + 2 * pad - kw + 1, per_group = o / groups;
  std::vector<double> y;
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t oc = 0; oc < o; ++oc) {
      for (std::int64_t i = 0; i < oh; ++i) {
        for (std::int64_t j = 0; j < ow; ++j) {
          double sum = 0;
          for (std::int64_t k = 0; k < ci; ++k) {
            const std::int64_t channel = oc / per_group * ci + k;
            for (std::int64_t a = 0; a < kh; ++a) {
              for (std::int64_t e = 0; e < kw; ++e) {
                const std::int64_t row = i + a - pad, col = j + e - pad;
                if (row < 0 || row >= h || col < 0 || col >= wd || channel >= c) continue;
                sum += w.get_double(((oc * ci + k) * kh + a) * kw + e) *
                       x.get_double(((b * c + channel) * h + row) * wd + col);
              }
            }
          }
          y.push_back(sum);
        }
      }
    }
  }
  return NdArray::from_vector(y, Shape{n, o, oh, ow});
}

// ---- files that carry a state from run to run (--copy-layers) ----

inline constexpr int kCopyRuns = 3;
using NamedArrays = std::map<std::string, NdArray>;

// The real values of the outputs of kCopyRuns runs in a row of a converted file on `inputs`, on the
// file's planned memory, which carries the state from run to run; none (and a test failure) when
// the model did not convert.
inline std::vector<NamedArrays> runs_of(const testsupport::ConvertedModel& converted, const NamedArrays& inputs) {
  if (!converted.converted) {
    ADD_FAILURE() << "not converted: " << converted.error;
    return {};
  }
  testsupport::QnfEvaluator e(converted.file, testsupport::QnfEvaluator::Memory::planned);
  std::vector<NamedArrays> runs;
  for (int run = 0; run < kCopyRuns; ++run) {
    NamedArrays outputs;
    for (auto& [name, value] : e.run(inputs)) outputs[name] = value.real;
    runs.push_back(std::move(outputs));
  }
  return runs;
}

// "" when run `run` (from 1) gave `want` for every output it names, else one line each.
inline std::string compare_run(const std::vector<NamedArrays>& runs, int run, const NamedArrays& want) {
  if (runs.size() < static_cast<std::size_t>(run)) return "no run " + std::to_string(run) + "\n";
  std::string report;
  for (const auto& [name, expected] : want) {
    const auto it = runs[static_cast<std::size_t>(run - 1)].find(name);
    if (it == runs[static_cast<std::size_t>(run - 1)].end()) {
      report += "run " + std::to_string(run) + ": no output " + name + "\n";
      continue;
    }
    report += testsupport::compare_arrays("run " + std::to_string(run) + ": " + name, it->second, expected,
                                          testsupport::Tolerance{1e-6, 1e-5});
  }
  return report;
}

}  // namespace kestrova_qnf::convert_test

#pragma once
// What a model reader offers the driver: the reader contract, an adapter for reader classes
// that keep it without deriving from it, and the entry points of the reader modules that the
// driver loads on first use. Readers depend on this and on the shared conversion rules, never
// on the driver.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// The reader contract: constructed from the model and its options; run() once gives
// (graph, input node names, output node names).
class ModelReader {
 public:
  virtual ~ModelReader() = default;
  virtual ReaderResult run() = 0;
};
using ReaderPtr = std::unique_ptr<ModelReader>;

// A reader class that keeps the contract without deriving from ModelReader.
template <class Reader>
class ReaderAdapter : public ModelReader {
 public:
  template <class... Args>
  explicit ReaderAdapter(Args&&... args) : reader_(std::forward<Args>(args)...) {}
  ReaderResult run() override { return reader_.run(); }
  Reader& reader() { return reader_; }

 private:
  Reader reader_;
};

// The entry points of the reader modules loaded on first use (see ReaderFactories::built_in):
// each module defines its entry, with C linkage, as `MakeXReader kq_make_x_reader;`. The
// reader is returned new; the caller owns it.
using MakeONNXReader = ModelReader*(const std::string& path, const std::string& input_format,
                                    const IntList& default_shape,
                                    std::optional<SubgraphNames> subgraph_names,
                                    DType model_input_type);
using MakeZIdudReader = ModelReader*(const std::string& prefix, const IntList& default_shape,
                                     const UserOps& user_ops);

}  // namespace kestrova_qnf

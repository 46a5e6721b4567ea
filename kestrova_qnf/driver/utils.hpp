#pragma once
// kestrova_qnf.utils: the model probes, SavedModel converters and ZIdud IR helpers that
// the driver's route choice and framework routes call.
//
// The probes look at the file system for what this project can read. The converters need
// an outside framework; in this build none is importable, so they raise its
// missing-framework error. The driver reaches the module through ModelUtils, so a host
// or a test can put its own in place.

#include <memory>
#include <optional>
#include <string>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/driver/frameworks.hpp"

namespace kestrova_qnf {

// Options of the two SavedModel converters (given by name).
struct SavedModelConversion {
  bool quantize = false;
  std::optional<DType> model_input_type;  // absent: the converter's own default
  std::string input_type = "none";
  std::string output_type = "none";
  OpaqueHandle dataset_gen;  // the calibration source; empty when absent
};

namespace utils {

// A directory that holds "saved_model.pb".
bool saved_model_exists(const std::string& path);
// A directory that holds "graph.nnef", or a graph file whose name ends in ".nnef".
bool nnef_model_exists(const std::string& path);
// An IR path prefix: prefix + ".pb" is a regular file.
bool zidud_model_exists(const std::string& path);
// An MXNet checkpoint prefix: prefix + "-symbol.json" and prefix + "-0000.params".
bool mxnet_model_exists(const std::string& path);
// A Caffe model prefix: prefix + ".prototxt" and prefix + ".caffemodel".
bool caffe_model_exists(const std::string& path);

// TFLite bytes of a SavedModel / TensorFlow Hub model (need TensorFlow).
ModelBytes graph_def_from_saved_model(const IntList& default_shape, const std::string& path,
                                      const SavedModelConversion& options);
ModelBytes graph_def_from_tfhub_model(const IntList& default_shape, const std::string& path,
                                      const SavedModelConversion& options);
// Converts a "pytorch", "mxnet" or "caffe" model into ZIdud IR files and returns their
// path prefix (needs that framework).
std::string convert_to_zidud(const IntList& default_shape, const std::string& framework,
                             const std::string& network_file, const std::string& weights_file);
// The IR path prefix of a ZIdud model path.
std::string get_zidud_model(const std::string& path);
// (parameter file, JSON symbol file) of an MXNet checkpoint prefix.
TextList get_mxnet_model(const std::string& path);
// (network definition, weights file) of a Caffe model prefix.
TextList get_caffe_model(const std::string& path);

}  // namespace utils

// kestrova_qnf.utils as the driver calls it. Every operation forwards to the module
// function of the same name; a substitute overrides what it needs.
class ModelUtils {
 public:
  virtual ~ModelUtils() = default;
  virtual bool saved_model_exists(const std::string& path);
  virtual bool nnef_model_exists(const std::string& path);
  virtual bool zidud_model_exists(const std::string& path);
  virtual bool mxnet_model_exists(const std::string& path);
  virtual bool caffe_model_exists(const std::string& path);
  virtual ModelBytes graph_def_from_saved_model(const IntList& default_shape,
                                                const std::string& path,
                                                const SavedModelConversion& options);
  virtual ModelBytes graph_def_from_tfhub_model(const IntList& default_shape,
                                                const std::string& path,
                                                const SavedModelConversion& options);
  virtual std::string convert_to_zidud(const IntList& default_shape, const std::string& framework,
                                       const std::string& network_file,
                                       const std::string& weights_file);
  virtual std::string get_zidud_model(const std::string& path);
  virtual TextList get_mxnet_model(const std::string& path);
  virtual TextList get_caffe_model(const std::string& path);
};

}  // namespace kestrova_qnf

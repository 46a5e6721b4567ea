#pragma once
// The error kinds the converter reports. Every fatal condition raises one of these with
// a fixed text; a request to end the process is the separate ExitRequest.

#include <memory>
#include <stdexcept>
#include <string>

namespace kestrova_qnf {

class Graph;

// Common base of every error the library raises.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Name of the error kind ("ValueError", "KeyError", ...), for messages shown to users.
  virtual const char* kind() const noexcept { return "Error"; }
};

#define KQ_DECLARE_ERROR(Name)                                          \
  class Name : public Error {                                           \
   public:                                                              \
    explicit Name(const std::string& message) : Error(message) {}       \
    const char* kind() const noexcept override { return #Name; }        \
  };

KQ_DECLARE_ERROR(ValueError)
KQ_DECLARE_ERROR(IndexError)
KQ_DECLARE_ERROR(TypeError)
KQ_DECLARE_ERROR(AttributeError)
KQ_DECLARE_ERROR(FileNotFoundError)
KQ_DECLARE_ERROR(AssertionFailure)
// Graph container misuse: removing an edge or node that is not there, a cycle where an
// order is asked for.
KQ_DECLARE_ERROR(GraphError)

#undef KQ_DECLARE_ERROR

// A lookup by key failed. what() is the key in single quotes; key() gives it bare.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key);
  const std::string& key() const noexcept { return key_; }
  const char* kind() const noexcept override { return "KeyError"; }

 private:
  std::string key_;
};

// An outside framework that a route needs is not importable here.
class ModuleNotFoundError : public Error {
 public:
  ModuleNotFoundError(const std::string& message, std::string install_hint = {});
  const std::string& install_hint() const noexcept { return install_hint_; }
  const char* kind() const noexcept override { return "ModuleNotFoundError"; }

 private:
  std::string install_hint_;
};

// A reader's shape check failed. Carries the graph as far as it was built, with the
// offending node and its input edges, and that node's name.
class ShapePropagationError : public Error {
 public:
  ShapePropagationError(std::shared_ptr<const Graph> graph, std::string node_name);
  const std::shared_ptr<const Graph>& graph() const noexcept { return graph_; }
  const std::string& node_name() const noexcept { return node_name_; }
  const char* kind() const noexcept override { return "ShapePropagationError"; }

 private:
  std::shared_ptr<const Graph> graph_;
  std::string node_name_;
};

// A request to end the whole process with the given status. Deliberately not derived
// from Error (nor from std::exception) so that handlers for ordinary errors let it pass;
// the library itself never calls exit().
class ExitRequest {
 public:
  explicit ExitRequest(int status, std::string message = {})
      : status_(status), message_(std::move(message)) {}
  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  int status_;
  std::string message_;
};

}  // namespace kestrova_qnf

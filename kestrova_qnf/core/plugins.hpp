#pragma once
// The host's user-operation plug-ins (`user_ops`).
//
// A plug-in offers handler factories by the class name of a reader or writer
// ("ZIdudImporter", "NNEFImporter", "KestrovaExporter"). The reader or writer calls the
// factory with a pointer to itself and keeps the handler returned. A handler may offer
// `process_graph` (readers: its result replaces the model path before loading) and
// methods named "import_<op>" / "export_<op>", which win over the built-in method of that
// name. Methods are stored type-erased; the consumer asks for them with the signature it
// calls them with.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

class UserOpHandler {
 public:
  virtual ~UserOpHandler() = default;

  // Offers a method under `name` ("import_conv", "export_relu", ...).
  template <class Sig>
  void define(std::string name, std::function<Sig> method) {
    methods_[std::move(name)] = std::move(method);
  }

  bool offers(std::string_view name) const { return methods_.count(std::string(name)) > 0; }

  // The method under `name` with signature Sig, or nullptr when not offered. A method
  // offered with another signature is a TypeError.
  template <class Sig>
  const std::function<Sig>* find(std::string_view name) const {
    auto it = methods_.find(std::string(name));
    if (it == methods_.end()) return nullptr;
    const auto* f = std::any_cast<std::function<Sig>>(&it->second);
    if (!f) throw TypeError("plug-in method " + std::string(name) + " has an unexpected signature");
    return f;
  }

  // Readers: turns the model path into the path to load. Empty when not offered.
  std::function<std::string(const std::string&)> process_graph;

 private:
  std::map<std::string, std::any, std::less<>> methods_;
};

class UserOp {
 public:
  // The factory receives the reader or writer object (as a pointer of its own type,
  // wrapped in std::any).
  using Factory = std::function<std::shared_ptr<UserOpHandler>(std::any owner)>;

  virtual ~UserOp() = default;

  void offer(std::string class_name, Factory factory) {
    factories_[std::move(class_name)] = std::move(factory);
  }
  const Factory* factory_for(std::string_view class_name) const {
    auto it = factories_.find(std::string(class_name));
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

using UserOps = std::vector<std::shared_ptr<UserOp>>;

// Asks every plug-in for a handler for `class_name`, in order, and returns the handlers
// offered (plug-ins without a factory for that class are passed over). Every factory runs
// before any handler is used; readers that let handlers process the model between factories
// use set_up_user_handlers below.
template <class Owner>
std::vector<std::shared_ptr<UserOpHandler>> make_user_handlers(const UserOps& user_ops,
                                                               std::string_view class_name,
                                                               Owner* owner) {
  std::vector<std::shared_ptr<UserOpHandler>> out;
  for (const auto& op : user_ops) {
    if (!op) continue;
    if (const auto* f = op->factory_for(class_name)) {
      if (auto h = (*f)(std::any(owner))) out.push_back(std::move(h));
    }
  }
  return out;
}

// The reader's plug-in step. For each plug-in in order: ask it for a handler for
// `class_name` (plug-ins without such a factory are passed over); call that factory with
// `owner`, which at that moment holds in `handlers` the handlers kept so far; hand the
// handler to `process` (readers pass the model through the handler's process_graph there);
// keep the handler. One plug-in's factory and `process` both run before the next plug-in's
// factory.
template <class Owner, class Process>
void set_up_user_handlers(const UserOps& user_ops, std::string_view class_name, Owner* owner,
                          std::vector<std::shared_ptr<UserOpHandler>>& handlers,
                          Process&& process) {
  for (const auto& op : user_ops) {
    if (!op) continue;
    const auto* factory = op->factory_for(class_name);
    if (!factory) continue;
    auto handler = (*factory)(std::any(owner));
    if (!handler) continue;
    process(*handler);
    handlers.push_back(std::move(handler));
  }
}

// The same step for a reader whose model is a path: a handler's process_graph, when
// offered, turns the current path into the next one.
template <class Owner>
void set_up_user_handlers(const UserOps& user_ops, std::string_view class_name, Owner* owner,
                          std::vector<std::shared_ptr<UserOpHandler>>& handlers,
                          std::string& model_path) {
  set_up_user_handlers(user_ops, class_name, owner, handlers, [&](const UserOpHandler& h) {
    if (h.process_graph) model_path = h.process_graph(model_path);
  });
}

// The first handler method named `name` with signature Sig, or nullptr.
template <class Sig>
const std::function<Sig>* find_user_method(
    const std::vector<std::shared_ptr<UserOpHandler>>& handlers, std::string_view name) {
  for (const auto& h : handlers) {
    if (const auto* f = h->find<Sig>(name)) return f;
  }
  return nullptr;
}

}  // namespace kestrova_qnf

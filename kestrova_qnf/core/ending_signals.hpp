#pragma once
// Files and folders that a run makes for itself (a temporary output file, an unpack folder, a
// scratch folder) and that must not outlive it when a signal ends the process.
//
// While at least one path is registered, SIGTERM, SIGINT, SIGHUP and SIGXFSZ remove every
// registered path (a folder with everything in it, links not followed) before the process
// ends with the signal's usual status. The handler is installed only where the signal would
// end the process anyway: an ignored signal (nohup) stays ignored, and a host's own handler
// stays in charge. It is taken away again once no path is registered.

#include <signal.h>

#include <string>

namespace kestrova_qnf::ending_signals {

// Blocks the ending signals in this thread for its lifetime, so that a path and the
// handler's knowledge of it change together (make the file, then register it).
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  sigset_t previous_;
};

// Removes `path` when an ending signal arrives while the object lives; forgets it (without
// removing anything) when the object goes away or on forget(). At most 64 paths are
// registered at once; a path beyond that, or longer than PATH_MAX, is left to the owner's
// own clean-up (registered() says false).
class RemovedOnSignal {
 public:
  enum class Kind { file, folder };
  RemovedOnSignal(const std::string& path, Kind kind);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  void forget();
  bool registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace kestrova_qnf::ending_signals

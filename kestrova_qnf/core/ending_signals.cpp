#include "kestrova_qnf/core/ending_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrova_qnf::ending_signals {

namespace {

constexpr std::array<int, 4> kEndingSignals = {SIGTERM, SIGINT, SIGHUP, SIGXFSZ};
constexpr int kSlots = 64;

// A slot is read by the handler only while its state says it holds a whole path.
enum SlotState : int { kFree = 0, kFilling = 1, kFile = 2, kFolder = 3 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX + 1];
};
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

// Everything below is changed under this lock (never from the handler).
std::mutex g_lock;
int g_registered = 0;
struct sigaction g_previous[kEndingSignals.size()];
bool g_installed[kEndingSignals.size()] = {};

// ---- what the handler calls: system calls on fixed buffers only ----

std::size_t text_length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes the folder `root` with everything in it, walking down and up one path buffer (no
// recursion, no allocation); links are removed, never followed. Folders without rights for
// their owner are opened up first.
void remove_folder_now(const char* root) {
  char path[PATH_MAX + 1];
  const std::size_t root_length = text_length(root);
  if (root_length == 0 || root_length > PATH_MAX) return;
  std::memcpy(path, root, root_length + 1);
  std::size_t length = root_length;
  // Every step either removes an entry, goes down, or goes up past a removed folder; the
  // bound only guards against a tree that changes under the walk.
  for (long step = 0; step < (1L << 22); ++step) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && ::chmod(path, S_IRWXU) == 0) {
      fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return;
    ::fchmod(fd, S_IRWXU);  // entries are removed only from a folder its owner may write
    bool went_down = false;
    bool removed = false;
    alignas(8) char entries[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
      if (n <= 0) break;
      for (long at = 0; at < n && !went_down;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!folder) {
          if (::unlinkat(fd, name, 0) == 0) removed = true;
          continue;
        }
        const std::size_t name_length = text_length(name);
        if (length + 1 + name_length > PATH_MAX) continue;
        path[length] = '/';
        std::memcpy(path + length + 1, name, name_length + 1);
        length += 1 + name_length;
        went_down = true;
      }
      if (went_down) break;
    }
    ::close(fd);
    if (went_down || removed) continue;  // a removal may hide entries from this pass
    if (::rmdir(path) != 0) return;
    if (length == root_length) return;
    while (length > root_length && path[length] != '/') --length;
    path[length] = '\0';
  }
}

extern "C" void remove_registered_and_end(int signal_number) {
  for (Slot& slot : g_slots) {
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == kFile) {
      ::unlink(slot.path);
    } else if (state == kFolder) {
      remove_folder_now(slot.path);
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_handlers() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction current {};
    g_installed[i] = false;
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = remove_registered_and_end;
    sigemptyset(&handler.sa_mask);
    for (const int s : kEndingSignals) sigaddset(&handler.sa_mask, s);
    if (::sigaction(kEndingSignals[i], &handler, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

void restore_handlers() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (g_installed[i]) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

Held::Held() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kEndingSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

Held::~Held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

RemovedOnSignal::RemovedOnSignal(const std::string& path, Kind kind) {
  if (path.empty() || path.size() > PATH_MAX || path.find('\0') != std::string::npos) return;
  const Held held;
  const std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kind == Kind::file ? kFile : kFolder, std::memory_order_release);
    slot_ = i;
    if (g_registered++ == 0) install_handlers();
    return;
  }
}

RemovedOnSignal::~RemovedOnSignal() { forget(); }

void RemovedOnSignal::forget() {
  if (slot_ < 0) return;
  const Held held;
  const std::lock_guard<std::mutex> lock(g_lock);
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
  if (--g_registered == 0) restore_handlers();
}

}  // namespace kestrova_qnf::ending_signals

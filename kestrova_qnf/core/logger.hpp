#pragma once
// The small process-wide log that the ZIdud and NNEF readers write their records of
// unsupported operations to.
//
// setup_logger() directs the log to a file of the conversion's own and returns the file's
// path; readers quote that path in their records and in the warning that closes their run.
// The files live in one place per user: kestrova_qnf-<user id>/ under the system's
// temporary directory (TMPDIR), a directory that only its owner may enter (owned by the
// user, mode 0700, not a link; checked at every set-up and again when the file is made).
// Each setup_logger() call names a new file, unsupported_operations-<pid>-<random>.log,
// which is made (readable by the owner only) with the first record, and only when it does
// not exist yet: a file, a link, a FIFO or anything else found under that name is neither
// opened nor followed, so two conversions at once never mix their records and a planted
// entry neither blocks nor redirects a conversion. A run without records leaves no file.
// When the directory or the file cannot be used, or a record cannot be written (a full
// disk), one warning on standard error says so, the conversion goes on, and log_complete()
// answers false for that file, so that nothing claims the log holds the records.
//
// Records hold text taken from model files (node names, operator names, attribute values),
// which is untrusted: readers pass such text through escape_log_text(), which writes control
// characters and bytes outside well-formed UTF-8 as escapes and caps the length, so a model
// cannot forge log lines or grow one record without bound. The file also stops growing at
// kMaxLogFileBytes (one last line says so).
//
// Tests watch the records through LogCapture instead of reading the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_qnf {

enum class LogLevel { info, warning };

struct LogRecord {
  LogLevel level;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Longest untrusted text a record quotes (bytes, before escaping) and largest log file.
inline constexpr std::size_t kMaxLoggedTextBytes = 4096;
inline constexpr std::uint64_t kMaxLogFileBytes = std::uint64_t{64} << 20;

// Sets the log up for one conversion (see above) and returns its file's path.
std::string setup_logger();
// The path the latest setup_logger() returned (empty before the first). Tests read the log
// file through it; the readers keep the path setup_logger() returned.
std::string current_log_path();
// Whether every record meant for the log file at `path` was written to it: false when the
// file is not the current one, or when it or one of its records could not be written.
bool log_complete(std::string_view path);

// Writes one record: to the log file once setup_logger() has run, and to every live
// LogCapture. Records are written whole, one per line group; the text is written as given
// apart from control characters other than line feeds, which are escaped.
void log_record(LogLevel level, std::string_view text);
inline void log_info(std::string_view text) { log_record(LogLevel::info, text); }
inline void log_warning(std::string_view text) { log_record(LogLevel::warning, text); }

// Untrusted text made safe to quote in a record: bytes below 0x20, 0x7f and bytes that are
// not part of well-formed UTF-8 become "\n", "\t", "\r" or "\xNN"; a backslash becomes
// "\\"; text beyond `max_bytes` is cut (at a character boundary) and marked "...".
std::string escape_log_text(std::string_view text, std::size_t max_bytes = kMaxLoggedTextBytes);

// The seven records a reader writes for an operation it has no importer for: the operation
// type, where the log is, a warning, the node's name, the type again, its inputs and its
// attributes. `op_type` and `node_name` come from the model and are escaped here;
// `inputs_text` and `attributes_text` are written as given (the caller escapes them).
void log_unsupported_operation(std::string_view op_type, std::string_view node_name,
                               std::string_view log_path, std::string_view inputs_text,
                               std::string_view attributes_text);

// Collects every record written while it lives (for tests). Captures nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

 private:
  friend void log_record(LogLevel level, std::string_view text);
  std::vector<LogRecord> records_;
};

}  // namespace kestrova_qnf

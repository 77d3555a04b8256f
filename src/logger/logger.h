// The process-wide default logger.
//
// Records have a level, a message and key/value attributes; an error is always
// the attribute "error".  Lines are built without a lock and written with one
// write call under the handler's lock, so they never interleave.  The level is
// one shared atomic variable.  All functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "misc/result.h"

namespace pelk::logger {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string key;
  std::string value;
};

// The shared level variable.
using LevelVar = std::atomic<int>;

// Installs a coloured handler on standard output at debug level (flag true) or
// info level, and returns the shared level variable.
LevelVar& Init(bool debug);

// Redirects the default logger to `path` (appended, created rw-r--r--), as JSON
// lines when `format` is "json" in any case, else plain lines without colour.
// On failure nothing changes.
Status SetOutputToFile(const std::string& path, const std::string& format, LevelVar& level);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kError, msg, attrs); }

// Whether a record of `level` would be written now.
bool Enabled(Level level);

// Logs at info level the message `format` filled with `args` ({fmt} syntax).
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(kInfo)) Log(kInfo, fmt::format(format, std::forward<Args>(args)...));
}

// One log record.
struct Record {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string_view msg;
  std::vector<Attr> attrs;
};

// An output file descriptor: standard output (never closed) or an opened log
// file (closed when the last handler using it is gone, so a record still being
// written through a replaced handler never hits a closed descriptor).  Whole
// lines are written under the output's lock, so lines never interleave even
// when several handlers share one output.  Safe to share between threads.
class Output {
 public:
  Output(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Standard output.
  static std::shared_ptr<Output> Stdout();
  // Opens `path` for appending (created rw-r--r-- when missing).  Error
  // "open <path>: <reason>".
  static Result<std::shared_ptr<Output>> OpenAppend(const std::string& path);

  // Writes the whole line under the lock; a short write is continued.
  Status WriteLine(std::string_view line);

 private:
  int fd_;
  bool owned_;
  std::mutex mu_;
};

// A record handler.  Implementations are safe to share between threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  // Writes one record; the result is the write's error, if any.
  virtual Status Handle(const Record& r) = 0;
  // Attributes and groups of derived loggers are dropped: both return the
  // handler itself.
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// Human-readable lines: "<time> [LEVEL] msg key=value ...", with the time and
// level in terminal colours when `color` is set.  Control characters in the
// message and the attributes are escaped ("\n", "\x1b"), so that one record
// is always one line.
class ColorHandler final : public Handler, public std::enable_shared_from_this<ColorHandler> {
 public:
  ColorHandler(LevelVar& level, std::shared_ptr<Output> writer, bool color)
      : level_(level), writer_(std::move(writer)), color_(color) {}
  bool Enabled(int level) const override { return level >= level_.load(); }
  Status Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  // The line Handle writes, line feed included.
  std::string Format(const Record& r) const;

 private:
  LevelVar& level_;
  std::shared_ptr<Output> writer_;
  bool color_;
};

// One JSON object per line: "time" (RFC 3339, milliseconds, local offset),
// "level", "msg", then one string member per attribute.
class JsonHandler final : public Handler, public std::enable_shared_from_this<JsonHandler> {
 public:
  JsonHandler(LevelVar& level, std::shared_ptr<Output> writer) : level_(level), writer_(std::move(writer)) {}
  bool Enabled(int level) const override { return level >= level_.load(); }
  Status Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::string Format(const Record& r) const;

 private:
  LevelVar& level_;
  std::shared_ptr<Output> writer_;
};

// "DEBUG", "INFO", "WARN", "ERROR", or a base name with a signed offset such
// as "DEBUG+2" or "INFO-1" for levels in between.
std::string LevelName(int level);

// The process default handler, and a way to replace it (start-up and tests).
std::shared_ptr<Handler> Default();
void SetDefault(std::shared_ptr<Handler> h);

}  // namespace pelk::logger

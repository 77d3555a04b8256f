// The process-wide default logger.
//
// Records have a level, a message and key/value attributes; an error is always
// the attribute "error".  Lines are built without a lock and written with one
// write call under the handler's lock, so they never interleave.  The level is
// one shared atomic variable.  All functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace pelk::logger

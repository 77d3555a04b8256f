/*
 * Turns log records into either plain or coloured text lines or one JSON object per line, and
 * writes each through an Output, which holds its mutex while it writes the whole line.
 * Process-wide State, built on first use, holds the level variable, the default handler and the
 * log file. Default installs a coloured standard-output handler if none is set yet. Init and
 * SetOutputToFile swap the handler under State's mutex. Every handler holds the level variable by
 * reference, so a store into it changes filtering at once.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json/json.h"

namespace pelk::logger {

namespace {

constexpr std::string_view kReset = "\33[0m";

struct LevelStyle {
  std::string label;
  std::string_view color;
};

// Only the four exact levels get a colour; levels in between take LevelName's text (e.g. "INFO+1")
// uncoloured. The labels are padded to five characters so that columns line up.
LevelStyle styleOf(int level) {
  switch (level) {
    case kDebug: return {"DEBUG", "\33[36m"};
    case kInfo: return {"INFO ", "\33[32m"};
    case kWarn: return {"WARN ", "\33[33m"};
    case kError: return {"ERROR", "\33[31m"};
    default: return {LevelName(level), kReset};
  }
}

// localtime_r fills a struct owned by the caller, so concurrent records do not share localtime's
// static buffer.
std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Appends `s` with its control characters escaped ("\n", "\r", "\t", else
// "\xNN"), so that a value from a request (a path with %0A, a header) can
// neither start a line of its own nor send terminal codes.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run of ordinary bytes not yet copied; each run is appended in one piece.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through, so UTF-8 text stays intact; only 0x00–0x1f and 0x7f are
    // escaped, e.g. ESC (0x1b) becomes \x1b.
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // The tail after the last escaped byte, or all of `s` when nothing was escaped.
  out.append(s.substr(plain));
}

// The process-wide logging state: the level variable made by Init, the default
// handler and the log file it writes to, if any.
struct State {
  // Guards handler and file; level is atomic and is read without it.
  std::mutex mu;
  LevelVar level{kInfo};
  std::shared_ptr<Handler> handler;
  std::shared_ptr<Output> file;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// Closes only descriptors it opened, so standard output stays open.
Output::~Output() {
  if (owned_) ::close(fd_);
}

// One shared instance, so lines from every handler on standard output go through one mutex.
std::shared_ptr<Output> Output::Stdout() {
  static std::shared_ptr<Output> out = std::make_shared<Output>(STDOUT_FILENO, false);
  return out;
}

Result<std::shared_ptr<Output>> Output::OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the current end of the file even when other processes write to it.
  int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::make_shared<Output>(fd, true);
}

Status Output::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    // A short write returns n bytes; the loop sends the rest, and an interrupted call is retried.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("write log record: {}", std::strerror(errno)));
    line.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// E.g. 2 is below kWarn, so it gives "INFO+2"; -5 gives "DEBUG-1"; 9 gives "ERROR+1".
std::string LevelName(int level) {
  auto name = [](const char* base, int offset) {
    return offset == 0 ? std::string(base) : fmt::format("{}{:+d}", base, offset);
  };
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

std::string ColorHandler::Format(const Record& r) const {
  const LevelStyle style = styleOf(r.level);
  char when[32];
  std::tm tm = localTime(r.time);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);

  std::string line;
  if (color_) {
    line = fmt::format("{}{} [{}]{} ", style.color, when, style.label, kReset);
  } else {
    line = fmt::format("{} [{}] ", when, style.label);
  }
  appendEscaped(line, r.msg);
  for (const Attr& a : r.attrs) {
    line += ' ';
    appendEscaped(line, a.key);
    line += '=';
    appendEscaped(line, a.value);
  }
  line += '\n';
  return line;
}

Status ColorHandler::Handle(const Record& r) { return writer_->WriteLine(Format(r)); }

std::string JsonHandler::Format(const Record& r) const {
  std::tm tm = localTime(r.time);
  // The remainder keeps the sign, so times before 1970 give negative values; adding 1000 maps -1
  // to 999.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  char when[48];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  // tm_gmtoff is in seconds east of UTC: 19800 gives "+05:30" and -12600 gives "-03:30".
  if (long off = tm.tm_gmtoff; off != 0) {
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  }

  std::string line = "{\"time\":";
  // Without HTML escaping, '<', '>' and '&' stay literal in the file.
  json::AppendString(line, fmt::format("{}.{:03d}{}", when, millis, zone), false);
  line += ",\"level\":";
  json::AppendString(line, LevelName(r.level), false);
  line += ",\"msg\":";
  json::AppendString(line, r.msg, false);
  for (const Attr& a : r.attrs) {
    line += ',';
    json::AppendString(line, a.key, false);
    line += ':';
    json::AppendString(line, a.value, false);
  }
  line += "}\n";
  return line;
}

Status JsonHandler::Handle(const Record& r) { return writer_->WriteLine(Format(r)); }

std::shared_ptr<Handler> Default() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.handler) s.handler = std::make_shared<ColorHandler>(s.level, Output::Stdout(), true);
  return s.handler;
}

void SetDefault(std::shared_ptr<Handler> h) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.handler = std::move(h);
}

LevelVar& Init(bool debug) {
  State& s = state();
  // The level is atomic, so it is stored before the lock is taken.
  s.level.store(debug ? kDebug : kInfo);
  auto handler = std::make_shared<ColorHandler>(s.level, Output::Stdout(), true);
  std::lock_guard lock(s.mu);
  s.handler = std::move(handler);
  // Drops State's reference; the file closes once no handler uses it.
  s.file.reset();
  return s.level;
}

Status SetOutputToFile(const std::string& path, const std::string& format, LevelVar& level) {
  auto file = Output::OpenAppend(path);
  if (!file) return Fail(file.error());
  // ASCII lower-casing, so "JSON" also selects JSON lines.
  std::string lowered = format;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::shared_ptr<Handler> handler;
  if (lowered == "json") {
    handler = std::make_shared<JsonHandler>(level, *file);
  } else {
    handler = std::make_shared<ColorHandler>(level, *file, false);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  // The previous file closes once no record is still being written to it.
  s.file = std::move(*file);
  s.handler = std::move(handler);
  return Ok();
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::shared_ptr<Handler> h = Default();
  // The level is checked before the attributes are copied, so filtered records cost no allocation.
  if (!h->Enabled(level)) return;
  // msg is a view and is valid only during this call.
  Record r{std::chrono::system_clock::now(), level, msg, std::vector<Attr>(attrs)};
  (void)h->Handle(r);
}

bool Enabled(Level level) { return Default()->Enabled(level); }

}  // namespace pelk::logger

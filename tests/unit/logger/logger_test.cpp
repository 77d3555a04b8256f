/*
 * Tests for the logger's handlers and its process-wide default, run against files in a per-test
 * directory under a fixed time zone. ColorHandler and JsonHandler are checked line by line through
 * Handle, or through Format when no file is needed. Other tests check that a shared LevelVar
 * filters both handlers at once and that Init and SetOutputToFile replace the default handler used
 * by Info, Warn, Debug and Infof. The remaining tests cover a failed redirect, derived handlers,
 * control characters in record text, and that lines from four threads never interleave.
 */
#include "logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace pelk::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-01-31 08:15:02.123 in a zone three hours east of UTC.
const system_clock::time_point kWhen = system_clock::time_point(seconds(1769836502)) + milliseconds(123);

// Each test gets the POSIX zone "XYZ-3" (three hours east of UTC) so local times are predictable,
// and a directory named by process id and test name so concurrent runs do not clash.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "XYZ-3", 1);
    ::tzset();
    dir_ = std::filesystem::temp_directory_path() /
           ("pelk_logger_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Init(false) comes first so the default handler no longer holds a file inside dir_ when the
  // directory is removed.
  void TearDown() override {
    Init(false);  // back to standard output, releasing any test file
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Binary mode keeps every byte, so escape codes and newlines compare exactly.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Splits on '\n' and drops it; a last line without a newline still counts.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(Read(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<Output> Open(const std::string& name) {
    auto out = Output::OpenAppend(Path(name));
    EXPECT_TRUE(out.has_value());
    return *out;
  }

  std::filesystem::path dir_;
};

TEST_F(LoggerTest, ColorHandlerLines) {
  struct Case {
    int level;
    bool color;
    std::vector<Attr> attrs;
    std::string want;
  };
  // Level names are padded to five characters. The cases imply kDebug -4, kInfo 0 and kError 8: -6
  // prints DEBUG-2, 2 prints INFO+2 and 12 prints ERROR+4. In color mode only the time and level
  // are colored, cyan, green, yellow or red by level and plain \33[0m for unnamed levels, then
  // reset. An empty value prints as "k=".
  const Case cases[] = {
      {kInfo, false, {}, "2026-01-31 08:15:02 [INFO ] Debug: false\n"},
      {kError, false, {{"code", "PELK018"}, {"message", "Error save"}},
       "2026-01-31 08:15:02 [ERROR] Debug: false code=PELK018 message=Error save\n"},
      {kWarn, false, {{"k", ""}}, "2026-01-31 08:15:02 [WARN ] Debug: false k=\n"},
      {-6, false, {}, "2026-01-31 08:15:02 [DEBUG-2] Debug: false\n"},
      {kDebug, true, {}, "\33[36m2026-01-31 08:15:02 [DEBUG]\33[0m Debug: false\n"},
      {kInfo, true, {{"signal", "interrupt"}}, "\33[32m2026-01-31 08:15:02 [INFO ]\33[0m Debug: false signal=interrupt\n"},
      {kWarn, true, {}, "\33[33m2026-01-31 08:15:02 [WARN ]\33[0m Debug: false\n"},
      {kError, true, {}, "\33[31m2026-01-31 08:15:02 [ERROR]\33[0m Debug: false\n"},
      {2, true, {}, "\33[0m2026-01-31 08:15:02 [INFO+2]\33[0m Debug: false\n"},
      {12, false, {}, "2026-01-31 08:15:02 [ERROR+4] Debug: false\n"},
  };
  // Set ten below kDebug so that no case falls below it.
  LevelVar level{kDebug - 10};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Each case writes to its own file so Read sees only that case's line.
    std::string name = "color" + std::to_string(i) + ".log";
    ColorHandler h(level, Open(name), c.color);
    ASSERT_TRUE(h.Handle(Record{kWhen, c.level, "Debug: false", c.attrs}).has_value());
    EXPECT_EQ(Read(Path(name)), c.want) << "case " << i;
  }
}

TEST_F(LoggerTest, ControlCharactersFromOutsideCannotForgeALine) {
  LevelVar level{kDebug};
  // A value that tries to start a second line that looks like a log record, plus a carriage
  // return, tab, ESC and DEL.
  const std::string forged = "/x\n2026-01-31 08:15:02 [ERROR] forged\r\t\x1b[31m\x7f";
  const std::string escaped = "/x\\n2026-01-31 08:15:02 [ERROR] forged\\r\\t\\x1b[31m\\x7f";
  for (bool color : {false, true}) {
    std::string line = ColorHandler(level, Output::Stdout(), color)
                           .Format(Record{kWhen, kInfo, "client closed\n", {{"path", forged}, {"k\ney", "Äpfel"}}});
    // Newline, CR and tab become \n, \r and \t, and other control bytes become \xNN, in the
    // message, keys and values alike. The only newline left is the final one; the UTF-8 text
    // "Äpfel" is kept.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("client closed\\n path=" + escaped + " k\\ney=Äpfel\n"), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, JsonHandlerLines) {
  LevelVar level{kDebug};
  JsonHandler h(level, Open("json.log"));
  ASSERT_TRUE(h.Handle(Record{kWhen, kWarn, "a \"q\" <b>", {{"error", "x\ny"}, {"id", "7"}}}).has_value());
  ASSERT_TRUE(h.Handle(Record{kWhen + milliseconds(877), kDebug, "m", {}}).has_value());
  auto lines = Lines(Path("json.log"));
  ASSERT_EQ(lines.size(), 2u);
  // Local time with milliseconds and offset, an unpadded level name, and the attributes after msg;
  // quotes are escaped but < and > are not.
  EXPECT_EQ(lines[0],
            R"({"time":"2026-01-31T08:15:02.123+03:00","level":"WARN","msg":"a \"q\" <b>","error":"x\ny","id":"7"})");
  // 123 ms plus 877 ms rolls over into the next second, so the fraction reads .000.
  EXPECT_EQ(lines[1], R"({"time":"2026-01-31T08:15:03.000+03:00","level":"DEBUG","msg":"m"})");
  for (const auto& line : lines) EXPECT_TRUE(json::Valid(line)) << line;
}

TEST_F(LoggerTest, JsonTimeInUtcEndsWithZ) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  LevelVar level{kInfo};
  // No output is needed because only Format is called; under UTC0 the +03:00 instant 08:15 reads
  // 05:15 with a Z suffix.
  JsonHandler h(level, nullptr);
  EXPECT_EQ(h.Format(Record{kWhen, kInfo, "m", {}}),
            "{\"time\":\"2026-01-31T05:15:02.123Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

// Both handlers read the same LevelVar, so storing to it changes filtering for both without
// rebuilding them; the "hidden" records are dropped, leaving one line per file.
TEST_F(LoggerTest, LevelVariableIsSharedBetweenHandlers) {
  LevelVar level{kInfo};
  auto plain = std::make_shared<ColorHandler>(level, Open("plain.log"), false);
  auto json = std::make_shared<JsonHandler>(level, Open("json.log"));

  for (auto h : {std::shared_ptr<Handler>(plain), std::shared_ptr<Handler>(json)}) {
    SetDefault(h);
    EXPECT_FALSE(Enabled(kDebug));
    Debug("hidden");
  }
  level.store(kDebug);
  for (auto h : {std::shared_ptr<Handler>(plain), std::shared_ptr<Handler>(json)}) {
    SetDefault(h);
    EXPECT_TRUE(Enabled(kDebug));
    Debug("shown");
  }
  auto plainLines = Lines(Path("plain.log"));
  auto jsonLines = Lines(Path("json.log"));
  ASSERT_EQ(plainLines.size(), 1u);
  ASSERT_EQ(jsonLines.size(), 1u);
  EXPECT_NE(plainLines[0].find("[DEBUG] shown"), std::string::npos) << plainLines[0];
  EXPECT_NE(jsonLines[0].find(R"("level":"DEBUG","msg":"shown")"), std::string::npos) << jsonLines[0];

  // JSON is still the default handler; at kError a Warn record is dropped.
  level.store(kError);
  Warn("dropped");
  EXPECT_EQ(Lines(Path("json.log")).size(), 1u);
}

// Init returns the live LevelVar, so a later store to it changes what Enabled reports.
TEST_F(LoggerTest, InitSetsLevel) {
  EXPECT_EQ(Init(true).load(), kDebug);
  EXPECT_TRUE(Enabled(kDebug));
  LevelVar& level = Init(false);
  EXPECT_EQ(level.load(), kInfo);
  EXPECT_FALSE(Enabled(kDebug));
  level.store(kDebug);
  EXPECT_TRUE(Enabled(kDebug));
}

TEST_F(LoggerTest, SetOutputToFileByFormat) {
  struct Case {
    const char* format;
    bool json;
  };
  // "JSON" and "json" both choose JSON, so the format name ignores case; any other name, even
  // empty, gives plain lines.
  const Case cases[] = {{"JSON", true}, {"json", true}, {"plain", false}, {"", false}};
  LevelVar level{kInfo};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = Path("out" + std::to_string(i) + ".log");
    std::ofstream(path) << "kept\n";
    ASSERT_TRUE(SetOutputToFile(path, cases[i].format, level).has_value());
    Info("service started", {{"port", "8080"}});
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u) << cases[i].format;
    // Each file is written beforehand, so "kept" first shows the logger appends.
    EXPECT_EQ(lines[0], "kept");  // appended, not truncated
    // File output never carries color codes.
    EXPECT_EQ(lines[1].find('\33'), std::string::npos);
    if (cases[i].json) {
      EXPECT_TRUE(json::Valid(lines[1])) << lines[1];
      EXPECT_NE(lines[1].find(R"("level":"INFO","msg":"service started","port":"8080"})"), std::string::npos);
    } else {
      // substr(19) skips the 19-character local timestamp.
      EXPECT_EQ(lines[1].substr(19), " [INFO ] service started port=8080");
    }
  }
  // A file the logger creates itself is rw-r--r--, less the process umask.
  std::string created = Path("created.log");
  ASSERT_TRUE(SetOutputToFile(created, "plain", level).has_value());
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(created).permissions() & std::filesystem::perms::all),
            0644u & ~static_cast<unsigned>(mask));
  // The earlier files no longer receive records.
  EXPECT_EQ(Lines(Path("out0.log")).size(), 2u);
}

// When the new file cannot be opened, the old default stays in place and the error reads "open
// <path>: <system message>".
TEST_F(LoggerTest, FailedRedirectChangesNothing) {
  LevelVar level{kInfo};
  ASSERT_TRUE(SetOutputToFile(Path("first.log"), "plain", level).has_value());
  std::string bad = Path("missing/dir/x.log");
  auto st = SetOutputToFile(bad, "plain", level);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + bad + ": No such file or directory");
  Info("still here");
  auto lines = Lines(Path("first.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("still here"), std::string::npos);
}

TEST_F(LoggerTest, DerivedHandlersDropAttributesAndGroups) {
  LevelVar level{kInfo};
  std::shared_ptr<Handler> base = std::make_shared<ColorHandler>(level, Open("derived.log"), false);
  auto derived = base->WithAttrs({{"request", "42"}})->WithGroup("http");
  // WithAttrs and WithGroup return the same handler, so neither the attribute nor the group
  // appears in the line.
  EXPECT_EQ(derived, base);
  ASSERT_TRUE(derived->Handle(Record{kWhen, kInfo, "served", {}}).has_value());
  EXPECT_EQ(Read(Path("derived.log")), "2026-01-31 08:15:02 [INFO ] served\n");
}

TEST_F(LoggerTest, InfofFillsFormat) {
  LevelVar level{kInfo};
  ASSERT_TRUE(SetOutputToFile(Path("f.log"), "plain", level).has_value());
  // Each {} is filled in order; a bool prints as false.
  Infof("Debug: {}", false);
  Infof("[id = {}, name = {}] ready", 1, "pg");
  auto lines = Lines(Path("f.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19), " [INFO ] Debug: false");
  EXPECT_EQ(lines[1].substr(19), " [INFO ] [id = 1, name = pg] ready");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  LevelVar level{kInfo};
  ASSERT_TRUE(SetOutputToFile(Path("busy.log"), "plain", level).has_value());
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Info("record", {{"thread", std::to_string(t)}, {"payload", payload}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Path("busy.log"));
  // 4 threads times 200 records gives 800 lines.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // Every thread id is one digit, so all lines have the same length; a line broken by another
    // thread's write would change the count or a length.
    ASSERT_EQ(line.size(), 19 + std::string(" [INFO ] record thread=0 payload=").size() + payload.size()) << line;
  }
}

}  // namespace
}  // namespace pelk::logger

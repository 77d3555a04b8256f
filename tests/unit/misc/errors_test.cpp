/*
 * Covers the error records of misc. ErrorMode is derived from the debug flag and a setting, and
 * each mode produces its own public form, rendered as JSON. Text shows a record with or without
 * its cause. Database errors are recognized as user errors by their Postgres or Oracle codes.
 * handleError and handleDmlError turn an error into a status, headers and a body, and log
 * server-side failures. ModeTest installs a global configuration per case, and RecordingWriter
 * captures what a handler writes.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/io.h"
#include "config/config.h"
#include "http/request.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "misc/handle_error.h"

namespace pelk::misc {
namespace {

// Installs a configuration for one test and restores an empty one after.
class ModeTest : public ::testing::Test {
 protected:
  // Replaces the global configuration, so anything read afterwards sees this debug flag and mode.
  void SetMode(bool debug, std::string mode) {
    config::Conf c;
    c.app.Debug = debug;
    c.app.ErrorMode = std::move(mode);
    config::SetGlobal(c);
  }
  // Restores an empty configuration so that later tests start from defaults.
  void TearDown() override { config::SetGlobal(config::Conf{}); }
};

// A response writer that records what a handler wrote.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  // Only the first status is kept, and 0 means none has been set yet.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // Counts as started once any body byte is written. The DML handler then appends its error
  // instead of setting a status.
  bool Started() const override { return !body.empty(); }
  int StatusCode() const override { return status == 0 ? 200 : status; }
  Status Write(std::string_view d) override {
    // Writing a body without a status implies 200.
    if (status == 0) status = 200;
    body.append(d);
    return Ok();
  }
  http::Headers headers;
  int status = 0;
  std::string body;
};

// Debug forces "full" whatever the setting says. Otherwise the setting is lowercased, and an empty
// setting gives "hidden".
TEST_F(ModeTest, ErrorModeFollowsDebugAndSetting) {
  struct Case {
    bool debug;
    std::string setting, want;
  } cases[] = {{true, "hidden", "full"}, {false, "MEDIUM", "medium"}, {false, "medium", "medium"},
               {false, "hidden", "hidden"}, {false, "", "hidden"}};
  for (const auto& c : cases) {
    SetMode(c.debug, c.setting);
    EXPECT_EQ(ErrorMode(), c.want) << c.setting;
  }
}

TEST_F(ModeTest, PublicFormsAndJSONBodies) {
  Error cause("connection refused <x> & more");
  auto notFound = [] { return ErrRoutineNotFound("f"); };
  auto txFailed = [&] { return internalError("PELK017", "own text", cause); };
  auto notMatched = [] { return ErrRoutineSingleParamNotMatch("f", {"text", "json"}); };
  struct Case {
    bool debug;
    std::string mode;
    std::function<Error()> make;  // details are captured when a record is made
    std::string json;
  } cases[] = {
      {false, "medium", notFound,
       R"({"code":"001","hint":"Make sure that routine name is correct or try to reload application","message":"Routine not found"})"
       "\n"},
      {true, "", notFound,
       R"({"code":"PELK001","hint":"Make sure that routine name is correct or try to reload application","message":"Routine f was not found in app cache"})"
       "\n"},
      {false, "hidden", txFailed, "{\"message\":\"Bad Request\"}\n"},
      {true, "", txFailed,
       R"({"code":"PELK017","message":"own text","details":"connection refused \u003cx\u003e \u0026 more"})"
       "\n"},
      {false, "medium", txFailed, "{\"code\":\"017\",\"message\":\"Error start transaction\"}\n"},
      {false, "medium", notMatched, "{\"code\":\"002\",\"message\":\"Routine parameters do not match\"}\n"},
  };
  for (const auto& c : cases) {
    SetMode(c.debug, c.mode);
    // The record is wrapped in outer context first, so FindWrapper must find it beneath another
    // layer.
    Error wrapped = Error::Wrap("outer context", c.make());
    const ErrorWrapper* w = FindWrapper(wrapped);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Public().ToJSON(), c.json);
  }
  SetMode(false, "medium");
  // The hint lists the accepted parameter types even though the medium JSON above leaves the hint
  // out.
  EXPECT_EQ(FindWrapper(notMatched())->Hint, "Make sure that routine has single parameter of type [text json]");
}

// Outside debug, Text is "code: message". In debug the innermost cause is appended, so a wrapper
// around a wrapper shows "no such schema" and not the inner message.
TEST_F(ModeTest, TextInDebugMode) {
  SetMode(false, "medium");
  Error plain = internalError("PELK014", "Error reload cache", Error("load failed"));
  EXPECT_EQ(plain.Text(), "PELK014: Error reload cache");
  SetMode(true, "");
  Error inner = internalError("PELK031", "Error get list of procedures and functions", Error("no such schema"));
  EXPECT_EQ(internalError("PELK014", "Error reload cache", Error("load failed")).Text(),
            "PELK014: Error reload cache: load failed");
  // A wrapper around a wrapper shows the inner record's details.
  EXPECT_EQ(internalError("PELK014", "Error reload cache", inner).Text(), "PELK014: Error reload cache: no such schema");
}

// A Postgres error whose code starts with "PELK" becomes a 400 record built from its code,
// message, hint and details. An empty message becomes "Database error". A standard SQLSTATE such
// as 23505, or a plain error containing "PELK1", is not a user error. For Oracle the numeric code
// 20001 becomes PELK20001. The message is taken from after the "ORA-20001:" prefix, trimmed and
// cut at the first newline. The codes 1400 and 21000 are refused.
TEST(UserErrors, PostgresAndOracle) {
  config::SetGlobal(config::Conf{});
  auto pg = IsUserPostgresError(Error::Wrap("call", NewDatabaseError("PELK1", "custom", "do this", "because")));
  ASSERT_TRUE(pg);
  const ErrorWrapper* w = FindWrapper(*pg);
  EXPECT_EQ(w->Status, 400);
  EXPECT_EQ(w->Code, "PELK1");
  EXPECT_EQ(w->Message, "custom");
  EXPECT_EQ(w->Hint, "do this");
  EXPECT_EQ(w->Details, "because");
  EXPECT_EQ(FindWrapper(*IsUserPostgresError(NewDatabaseError("PELK2", "")))->Message, "Database error");
  EXPECT_FALSE(IsUserPostgresError(NewDatabaseError("23505", "duplicate key")));
  EXPECT_FALSE(IsUserPostgresError(Error("PELK1 plain text")));

  auto ora = IsUserOracleError(NewDatabaseError("ORA-20001", "ORA-20001:  bad input: field x \nORA-06512: at line 3", "", "", 20001));
  ASSERT_TRUE(ora);
  w = FindWrapper(*ora);
  EXPECT_EQ(w->Code, "PELK20001");
  EXPECT_EQ(w->Message, "bad input: field x");
  EXPECT_EQ(w->Status, 400);
  EXPECT_FALSE(IsUserOracleError(NewDatabaseError("ORA-01400", "cannot insert NULL", "", "", 1400)));
  EXPECT_FALSE(IsUserOracleError(NewDatabaseError("ORA-21000", "x", "", "", 21000)));
}

// Runs handleError with the logger pointed at a temporary file and returns
// what was logged.
std::string Logged(const std::function<void()>& fn) {
  // mkstemp only reserves a unique name, so the descriptor is closed at once and the logger
  // reopens the path itself.
  char path[] = "/tmp/pelk-misc-log-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // Being static, the logger is initialised once and its level is shared by every call.
  static logger::LevelVar& level = logger::Init(false);
  EXPECT_TRUE(logger::SetOutputToFile(path, "plain", level));
  fn();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file is read back before removal, so the returned text is exactly what this call logged.
  std::remove(path);
  return ss.str();
}

// A 404 is answered with a JSON content type and is not logged. A 500 from a coded record is
// logged with its code, message and cause. A plain error with no record becomes a generic
// INTERNAL_ERROR body and is logged as unhandled. A failed DML query becomes code 052 with status
// 500.
TEST_F(ModeTest, HandleErrorLogsAndAnswers) {
  SetMode(false, "medium");
  RecordingWriter w1;
  std::string log = Logged([&] { handleError(ErrRoutineNotFound("f"), w1); });
  EXPECT_EQ(w1.status, 404);
  EXPECT_EQ(w1.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(log, "") << "a 4xx record is not logged";

  RecordingWriter w2;
  log = Logged([&] { handleError(internalError("PELK017", "Error start transaction", Error("refused")), w2); });
  EXPECT_EQ(w2.status, 500);
  EXPECT_NE(log.find("[ERROR] request failed code=PELK017 message=Error start transaction cause=refused"),
            std::string::npos)
      << log;

  RecordingWriter w3;
  log = Logged([&] { handleError(Error("GRAPHQL NOT ENABLED"), w3); });
  EXPECT_EQ(w3.status, 500);
  EXPECT_EQ(w3.body, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"Internal Server Error\"}\n");
  EXPECT_NE(log.find("unhandled error error=GRAPHQL NOT ENABLED"), std::string::npos);

  RecordingWriter w4;
  handleDmlError(Error("syntax error"), w4);
  EXPECT_EQ(w4.status, 500);
  EXPECT_EQ(w4.body, "{\"code\":\"052\",\"message\":\"Query failed\"}\n");

  // A status outside 100..599 is written as 500.
  ErrorWrapper odd;
  // 700 lies outside 100..599, so the written status is 500.
  odd.Status = 700;
  odd.Code = "PELK013";
  odd.Message = "x";
  RecordingWriter w5;
  (void)Logged([&] { handleError(Wrap(odd), w5); });
  EXPECT_EQ(w5.status, 500);

  // After the body began, the error is appended and the status stays.
  RecordingWriter w6;
  // The body has already begun, so the status stays 200 and the error JSON is appended after the
  // rows.
  ASSERT_TRUE(w6.Write("id;name\n"));
  handleDmlError(Error("disk I/O error"), w6);
  EXPECT_EQ(w6.status, 200);
  EXPECT_EQ(w6.body, "id;name\n{\"code\":\"052\",\"message\":\"Query failed\"}\n");
}

}  // namespace
}  // namespace pelk::misc

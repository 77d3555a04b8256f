// The pool of ODBC sessions against a real server: limits, lifetimes, the
// start-up ping, sessions closed on every path, a server that stops in the
// middle of a query; and the text pieces of the layer (connection strings,
// placeholders).

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/odbc/placeholders.h"
#include "misc/errors.h"
#include "odbc_fixture.h"
#include "odbc_standin/print_value.h"

namespace pelk::db::odbc::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Context bg = Context::Background();

int64_t backendPid(Conn& c) {
  auto set = c.Query(bg, "SELECT pg_backend_pid()::bigint", {});
  EXPECT_TRUE(set) << set.error().Text();
  if (!set || !(*set)->Next().value_or(false)) return -1;
  return (*set)->Column(0).AsInt();
}

// Sessions of the application name `app` on the test server.
int64_t sessions(db::testing::Admin& admin, const std::string& app) {
  return std::stoll(admin.Scalar("select count(*) from pg_stat_activity where application_name = '" + app + "'"));
}

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "PELK_PG_HOST/PELK_PG_PORT not set: start a server with scripts/pg-server";
  }
};

TEST_F(PgPoolTest, LimitsAndLifetimesHold) {
  PoolSettings s;
  s.max_open = 2;
  s.max_idle = 1;
  s.max_lifetime = std::chrono::milliseconds(1500);
  auto pool = initPool(s, Opener({pgConnString(), "SELECT 1"}));
  ASSERT_TRUE(pool) << pool.error().Text();
  int64_t first_pid = 0;
  {
    auto a = (*pool)->Acquire(bg);
    auto b = (*pool)->Acquire(bg);
    ASSERT_TRUE(a && b);
    first_pid = backendPid(**a);
    EXPECT_NE(first_pid, backendPid(**b));
    // A third waits for a free slot, here until its deadline.
    auto c = (*pool)->Acquire(bg.WithDeadline(Context::Clock::now() + std::chrono::milliseconds(300)));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrorKind::kDeadlineExceeded));
    EXPECT_EQ((*pool)->GetStats().open, 2);
  }
  // One idle session is kept, the other closed.
  EXPECT_EQ((*pool)->GetStats().open, 1);
  EXPECT_EQ((*pool)->GetStats().idle, 1);
  {
    auto again = (*pool)->Acquire(bg);
    ASSERT_TRUE(again);
    EXPECT_NE(backendPid(**again), -1);
  }
  // Past its lifetime a session is replaced by a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto later = (*pool)->Acquire(bg);
  ASSERT_TRUE(later);
  const int64_t later_pid = backendPid(**later);
  EXPECT_GT(later_pid, 0);
  EXPECT_NE(later_pid, first_pid);
}

TEST_F(PgPoolTest, SessionsCloseOnEveryPath) {
  db::testing::Admin admin(db::testing::dataSource("public"));
  ASSERT_TRUE(admin.Ok());
  const std::string app = "pelk_odbc_paths_" + std::to_string(::getpid());
  auto pool = initPool(smallPool(), Opener({pgConnString(0, app), "SELECT 1"}));
  ASSERT_TRUE(pool) << pool.error().Text();
  {
    auto a = (*pool)->Acquire(bg);
    auto b = (*pool)->Acquire(bg);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE((*a)->Exec(bg, "SELEC 1", {}));                       // a statement error
    EXPECT_FALSE((*a)->Query(bg, "SELECT * FROM no_such_table", {}));  // a query error
    ASSERT_TRUE((*b)->Begin(bg));                                      // a transaction left open
    auto rows = (*a)->Query(bg, "SELECT generate_series(1, 100000)", {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE((*rows)->Next());  // a cursor abandoned half-way
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE((*b)->Exec(Context(stop.get_token()), "SELECT 1", {}));  // a cancelled statement
    EXPECT_EQ(sessions(admin, app), 2);
  }
  // The session that still held a transaction was closed, not kept.
  EXPECT_EQ((*pool)->GetStats().open, 1);
  (*pool)->Close();
  pool->reset();
  EXPECT_TRUE(db::testing::eventually([&] { return sessions(admin, app) == 0; }, std::chrono::seconds(5)));
}

TEST_F(PgPoolTest, AnUnreachableServerFailsThePingWithinFiveSeconds) {
  // A port that was free a moment ago has nobody listening.
  int64_t port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto started = std::chrono::steady_clock::now();
  auto pool = initPool(smallPool(), Opener({pgConnString(port), "SELECT 1"}));
  ASSERT_FALSE(pool);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
  EXPECT_THAT(pool.error().Text(), HasSubstr("connect: "));
  const auto* d = pool.error().Find<misc::DatabaseError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code.substr(0, 2), "08");
}

TEST_F(PgPoolTest, AValueWithSeparatorsArrivesWhole) {
  db::testing::Admin admin(db::testing::dataSource("public"));
  ASSERT_TRUE(admin.Ok());
  // Unquoted, ";" would end the value and the rest would read as keywords.
  const std::string app = "odbc;odd}{=" + std::to_string(::getpid());
  const std::string conn = pgConnString(0, app);
  EXPECT_THAT(conn, HasSubstr(";pqopt={application_name=odbc;odd}}{="));
  auto opened = Open(bg, {conn, "SELECT 1"});
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(sessions(admin, app), 1);
}

// A throwaway server of this test's own, so that stopping it disturbs nobody.
class ServerStopTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    if (IsSkipped()) return;
    dir = fs::temp_directory_path() / ("pelk_odbc_stop_" + std::to_string(::getpid()));
    ASSERT_TRUE(server("start"));
    std::ifstream envf(dir / "env");
    std::string line;
    while (std::getline(envf, line)) {
      if (line.rfind("export PELK_PG_PORT=", 0) == 0) port = std::stoll(line.substr(20));
    }
  }
  void TearDown() override {
    if (!dir.empty()) {
      server("stop");
      fs::remove_all(dir);
    }
  }
  bool server(const std::string& verb) {
    static const fs::path script = fs::path(__FILE__).parent_path() / "../../../scripts/pg-server";
    return std::system((script.string() + " " + verb + " " + dir.string() + " >/dev/null").c_str()) == 0;
  }

  fs::path dir;
  int64_t port = 0;
};

TEST_F(ServerStopTest, AStoppedServerFailsTheQueryAndTheSessionIsReplaced) {
  auto pool = initPool(smallPool(), Opener({pgConnString(port), "SELECT 1"}));
  ASSERT_TRUE(pool) << pool.error().Text();
  {
    auto lease = (*pool)->Acquire(bg);
    ASSERT_TRUE(lease);
    auto running = std::async(std::launch::async, [&] { return (*lease)->Exec(bg, "SELECT pg_sleep(30)", {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server("stop"));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("execute: "));
    EXPECT_THAT(r.error().Text(), HasSubstr("SQLSTATE"));
    EXPECT_TRUE((*lease)->Broken()) << r.error().Text();
  }
  // The broken session was closed instead of going back to the pool.
  EXPECT_EQ((*pool)->GetStats().open, 0);
  ASSERT_TRUE(server("start"));
  auto lease = (*pool)->Acquire(bg);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE((*lease)->Exec(bg, "SELECT 1", {}));
}

TEST(ConnectionString, BracesValuesThatCouldAddKeywords) {
  const std::vector<std::pair<std::string, std::string>> keywords = {
      {"SERVER", "db.local"}, {"PWD", "a;b"}, {"X", "{y}"}, {"Z", " pad"}};
  EXPECT_EQ(*ConnectionString("PostgreSQL Unicode", keywords),
            "DRIVER={PostgreSQL Unicode};SERVER=db.local;PWD={a;b};X={{y}}};Z={ pad}");
  // FreeTDS ends a braced value at the first "}" before ";" or the end, and
  // has no way to write "};" inside one.
  EXPECT_EQ(*ConnectionString("FreeTDS", keywords, Braces::kFreeTDS),
            "DRIVER={FreeTDS};SERVER=db.local;PWD={a;b};X={{y}};Z={ pad}");
  auto refused = ConnectionString("FreeTDS", {{"PWD", "a};b"}}, Braces::kFreeTDS);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the value of PWD cannot be passed to this driver: it holds \"};\"");
}

TEST(Placeholders, NamedOnesBecomePositional) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    std::string want_sql;  // empty: an error is expected
    std::vector<size_t> want_order;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?", {"", ""}, "SELECT ?, ?", {0, 1}},
      {"BEGIN :result := pkg.f(:1, :2, :1); END;",
       {":1", ":2", ":result"},
       "BEGIN ? := pkg.f(?, ?, ?); END;",
       {2, 0, 1, 0}},
      {"select @p2 + @p10, @@ROWCOUNT, @x from t where a = @P1",
       {"@p1", "@p2", "@p10"},
       "select ? + ?, @@ROWCOUNT, @x from t where a = ?",
       {1, 2, 0}},
      {"select x::int, ':a', \":a\", a:b -- :a\n/* :a */ from t where c = :a",
       {":a"},
       "select x::int, ':a', \":a\", a:b -- :a\n/* :a */ from t where c = ?",
       {0}},
      {"select 'it''s :a', :a", {":a"}, "select 'it''s :a', ?", {0}},
      {"select :a", {":a", ":b"}, "", {}},   // :b is never used
      {"select :a, ?", {":a", ""}, "", {}},  // named and positional mixed
  };
  for (const Case& c : cases) {
    std::vector<Bind> binds;
    for (const std::string& n : c.names) binds.push_back(n.empty() ? Bind::In(Value(1)) : Bind::Named(n, Value(1)));
    auto got = Position(c.sql, binds);
    if (c.want_sql.empty()) {
      EXPECT_FALSE(got) << c.sql;
      continue;
    }
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Text();
    EXPECT_EQ(got->sql, c.want_sql);
    EXPECT_EQ(got->order, c.want_order) << c.sql;
    EXPECT_EQ(CountPlaceholders(got->sql), c.want_order.size()) << c.sql;
  }
  EXPECT_EQ(CountPlaceholders("select '?', \"?\", ? -- ?\n/* ? */"), 1u);
  EXPECT_FALSE(Position(":r :r", {Bind::Out(OutKind::kText, 0, ":r")}));  // an output bound twice
}

TEST(Placeholders, MarkersAreRewrittenOnlyWhereTheyStand) {
  // Every marker token doubled: literals, quoted names, comments, "@@",
  // "::" casts and "a:b" stay as they are.
  auto twice = [](std::string_view token) -> std::optional<std::string> {
    return std::string(token) + std::string(token);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select @p1, @@ROWCOUNT, x::int, a:b from t where c = :a", "select @p1@p1, @@ROWCOUNT, x::int, a:b from t where c = :a:a"},
      {"select ':a', \"@b\", 'it''s :c' -- :d\n/* @e */ , :f", "select ':a', \"@b\", 'it''s :c' -- :d\n/* @e */ , :f:f"},
      {"values (@p1, @p10)", "values (@p1@p1, @p10@p10)"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(RewriteMarkers(sql, twice), want) << sql;
  // Tokens the callback leaves alone stay whole.
  EXPECT_EQ(RewriteMarkers("a = @p1 and b = @p2", [](std::string_view t) -> std::optional<std::string> {
              if (t == "@p2") return std::string("NULL");
              return std::nullopt;
            }),
            "a = @p1 and b = NULL");
}

}  // namespace
}  // namespace pelk::db::odbc::testing

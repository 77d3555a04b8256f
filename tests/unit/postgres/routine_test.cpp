// Catalogue loading and routine calls of the PostgreSQL adapter, against a
// real server.

#include <set>

#include "pg_fixture.h"

namespace pelk::db::testing {
namespace {

// @S is replaced with the test schema in SetUp, so procedure bodies write to this test's log.
// big_json's z is 2^53+1, which a double cannot hold exactly. sleepy returns its backend pid after
// sleeping, so tests can hold a connection for a time and tell connections apart. my_sum is an
// aggregate the catalogue must skip.
constexpr const char* kRoutines = R"SQL(
create table log(id serial primary key, note text);
create function add_default(a integer, b text default 'x') returns text language sql as $$ select a::text || b $$;
create function big_json() returns jsonb language sql as
  $$ select '{"z": 9007199254740993, "a": 0.10000000000000000001, "n": [1, "two", null]}'::jsonb $$;
create function exact_numeric() returns numeric language sql as $$ select 12345678901234567890.123456789 $$;
create function nothing() returns text language sql as $$ select null::text $$;
create procedure note(t text) language sql as $$ insert into @S.log(note) values (t) $$;
create function sum_rest(a int, variadic rest int[]) returns int language sql as
  $$ select a + coalesce((select sum(x) from unnest(rest) x), 0)::int $$;
create function echo_request() returns json language sql as
  $$ select json_build_object('method', current_setting('request.method'), 'path', current_setting('request.path'),
                              'headers', current_setting('request.headers')::json) $$;
create function respond() returns text language plpgsql as $$ begin
  perform set_config('response.headers', '[{"Content-Type":"text/html"}]', true);
  perform set_config('response.status', '201', true);
  return '<p>';
end $$;
create function bad_status() returns text language plpgsql as $$ begin
  insert into @S.log(note) values ('bad_status');
  perform set_config('response.status', 'abc', true);
  return 'x';
end $$;
create function user_error() returns text language plpgsql as $$ begin
  insert into @S.log(note) values ('user_error');
  raise exception using errcode = 'PELK1', message = 'no luck', hint = 'try later', detail = 'd';
end $$;
create function plain_error() returns text language plpgsql as $$ begin raise exception 'boom'; end $$;
create procedure plain_error_proc() language plpgsql as $$ begin raise exception 'boom'; end $$;
create function files_seen() returns json language plpgsql as $$ begin
  return (select coalesce(json_agg(json_build_object('name', name, 'file', file_name, 'mime', file_mime,
                                                     'size', length(file_content)) order by name), '[]')
          from pg_temp.pelk_files);
end $$;
create function ts() returns timestamptz language sql as $$ select '2024-01-02 03:04:05.5+03'::timestamptz $$;
create function arr() returns text[] language sql as $$ select array['a b', null, 'c"d'] $$;
create function blob(data bytea) returns int language sql as $$ select length(data) $$;
create function tags(t text[]) returns int language sql as $$ select cardinality(t) $$;
create aggregate my_sum(int) (sfunc = int4pl, stype = int);
create function sleepy(s float8) returns int language sql as $$ select pg_sleep(s); select pg_backend_pid() $$;
)SQL";

// Every test runs twice: calls on the caller's thread, and on an event loop.
class RoutineTest : public PgTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The parameter decides whether every execute in the test blocks or runs on the event loop.
    on_loop = GetParam();
    PgTest::SetUp();
    if (IsSkipped()) return;
    std::string sql = kRoutines;
    // Each pass searches from the start and swaps one "@S" for the schema until none is left.
    for (size_t at; (at = sql.find("@S")) != std::string::npos;) sql.replace(at, 2, schema);
    admin->Exec(sql);
    // Only the admin session is switched to UTC.
    admin->Exec("set timezone to 'UTC'");
    Open();
  }
};

TEST_P(RoutineTest, CatalogueReadsFunctionsAndProceduresAndSkipsAggregates) {
  // The aggregate is not loaded, so looking it up fails with PELK001.
  EXPECT_FALSE(db->GetProceduresByName("my_sum"));
  EXPECT_EQ(codeOf(db->GetProceduresByName("my_sum").error()), "PELK001");

  RoutinePtr f = routine("add_default");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, "FUNCTION");
  EXPECT_EQ(f->Schema, schema);
  EXPECT_EQ(f->RetType.value_or(""), "text");
  ASSERT_EQ(f->Params.size(), 2u);
  EXPECT_EQ(f->Params[0].Name, "a");
  EXPECT_EQ(f->Params[0].Type, "integer");
  EXPECT_EQ(f->Params[0].Pos, 1);
  // a has no default and is required; b has one and is optional. Pos counts from 1.
  EXPECT_TRUE(f->Params[0].Req);
  EXPECT_FALSE(f->Params[1].Req);

  RoutinePtr p = routine("note");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type, "PROCEDURE");
  EXPECT_FALSE(p->RetType.has_value());

  RoutinePtr v = routine("sum_rest");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Params.size(), 2u);
  EXPECT_FALSE(v->Params[0].Variadic);
  EXPECT_TRUE(v->Params[1].Variadic);
  // The variadic parameter is flagged and reported as its array type.
  EXPECT_EQ(v->Params[1].Type, "integer[]");

  EXPECT_TRUE(routine("nothing")->Params.empty());
}

TEST_P(RoutineTest, CallsReturnDecodedValues) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::vector<std::string> pars;
    Value want;
  };
  // 03:04:05.5 at +03 is 00:04:05.5 UTC: 1704153600 for the day plus 245 seconds, with the half
  // second as 500000000 ns.
  const TimePoint ts{1704153845, 500000000, 0};  // 2024-01-02T00:04:05.5Z
  // The text "7" serves the integer a, and b takes its default 'x'. The procedure gives a null
  // result. z stays an exact int64. sum_rest adds 1+2+3=6; a one-item list for the single value a
  // is taken as 5, giving 5+2=7. blob receives three bytes, NUL included.
  std::vector<Case> cases = {
      {"add_default", {Value("7")}, {"a"}, Value("7x")},
      {"add_default", {Value(int64_t{7}), Value("y")}, {"a", "b"}, Value("7y")},
      {"nothing", {}, {}, Value()},
      {"note", {Value("p")}, {"t"}, Value()},
      {"exact_numeric", {}, {}, Value(Decimal{"12345678901234567890.123456789"})},
      {"big_json", {}, {},
       Value(Map{{"a", Value(Decimal{"0.10000000000000000001"})},
                 {"n", Value(List{Value(int64_t{1}), Value("two"), Value()})},
                 {"z", Value(int64_t{9007199254740993})}})},
      {"sum_rest", {Value("1"), Value(List{Value("2"), Value("3")})}, {"a", "rest"}, Value(int64_t{6})},
      {"sum_rest", {Value(List{Value("5")}), Value(List{Value("2")})}, {"a", "rest"}, Value(int64_t{7})},
      {"ts", {}, {}, Value(ts)},
      {"arr", {}, {}, Value(List{Value("a b"), Value(), Value("c\"d")})},
      {"blob", {Value(Bytes{std::string("\0\1\2", 3)})}, {"data"}, Value(int64_t{3})},
      {"tags", {Value(List{Value("x"), Value("y")})}, {"t"}, Value(int64_t{2})},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args, c.pars);
    ASSERT_TRUE(r) << c.name << ": " << chain(r.error());
    EXPECT_EQ(r->Result, c.want) << c.name;
    EXPECT_TRUE(r->ResponseHeaders.empty()) << c.name;
    EXPECT_FALSE(r->ResponseCode.has_value()) << c.name;
  }
  // The note procedure's insert was committed exactly once.
  EXPECT_EQ(admin->Scalar("select count(*) from log where note = 'p'"), "1");
}

TEST_P(RoutineTest, TimestampKeepsItsOffsetAndArraysDecode) {
  // A database-level timezone reaches only new sessions, hence the Close and Open. Resetting it
  // afterwards leaves the sessions already opened at +05:30.
  admin->Exec("alter database " + ds.DbName + " set timezone to 'Asia/Kolkata'");
  // A fresh adapter so that its connections take the new zone.
  (void)db->Close();
  Open();
  admin->Exec("alter database " + ds.DbName + " reset timezone");
  auto r = call("ts", {}, {});
  ASSERT_TRUE(r) << chain(r.error());
  ASSERT_TRUE(r->Result.IsTime());
  EXPECT_EQ(r->Result.AsTime().unix_seconds, 1704153845);
  // The instant is unchanged, and the offset is +05:30, which is 19800 seconds.
  EXPECT_EQ(r->Result.AsTime().offset_seconds, 5 * 3600 + 1800);
}

TEST_P(RoutineTest, SessionCarriesRequestAndResponse) {
  auto r = call("echo_request", {}, {});
  ASSERT_TRUE(r) << chain(r.error());
  // The request.headers JSON text is parsed into a map in the result.
  EXPECT_EQ(r->Result, Value(Map{{"headers", Value(Map{{"X-A", Value("1")}})},
                                 {"method", Value("POST")},
                                 {"path", Value("/pelk/pgtest/rpc/x")}}));

  auto resp = call("respond", {}, {});
  ASSERT_TRUE(resp) << chain(resp.error());
  EXPECT_EQ(resp->ResponseHeaders, "[{\"Content-Type\":\"text/html\"}]");
  // Values set through set_config for response.status and response.headers come back as
  // ResponseCode and ResponseHeaders.
  EXPECT_EQ(resp->ResponseCode, 201);
}

TEST_P(RoutineTest, FailuresCarryTheirCodesAndRollBack) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::vector<std::string> pars;
    const char* code;
  };
  // The expected codes: a status that is not a number gives PELK022, and a user SQLSTATE is passed
  // on. A plain error gives PELK005 in a function and PELK006 in a procedure. A bad argument also
  // gives PELK005, and two values for a single parameter give PELK003.
  std::vector<Case> cases = {
      {"bad_status", {}, {}, "PELK022"},
      {"user_error", {}, {}, "PELK1"},
      {"plain_error", {}, {}, "PELK005"},
      {"plain_error_proc", {}, {}, "PELK006"},
      {"add_default", {Value("not a number")}, {"a"}, "PELK005"},
      // DEFAULT cannot stand in a call, so a VARIADIC call without its first argument fails.
      {"sum_rest", {Value(List{Value("2")})}, {"rest"}, "PELK005"},
      // Two form values for a parameter that takes one.
      {"add_default", {Value(List{Value("1"), Value("2")})}, {"a"}, "PELK003"},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args, c.pars);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.name << ": " << chain(r.error());
  }
  // The log rows written by bad_status and user_error were rolled back with their calls.
  EXPECT_EQ(admin->Scalar("select count(*) from log"), "0");

  auto user = call("user_error", {}, {});
  const misc::ErrorWrapper* w = misc::FindWrapper(user.error());
  ASSERT_NE(w, nullptr);
  // A user-raised error answers 400 and carries its message, hint and detail.
  EXPECT_EQ(w->HTTPStatus(), 400);
  EXPECT_EQ(w->Message, "no luck");
  EXPECT_EQ(w->Hint, "try later");
  EXPECT_EQ(w->Details, "d");

  // The connection that carried the failures still serves.
  auto ok = call("add_default", {Value("1")}, {"a"});
  ASSERT_TRUE(ok) << chain(ok.error());
  EXPECT_EQ(ok->Result, Value("1x"));
}

TEST_P(RoutineTest, UnknownRoutineTypeIsRefused) {
  // A copy, so the routine in the cache keeps its real type.
  auto odd = std::make_shared<Routine>(*routine("nothing"));
  odd->Type = "AGGREGATE";
  RpcBody body;
  body.Routine = odd;
  auto r = execute(Context::Background(), body);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK016");
  EXPECT_EQ(misc::FindWrapper(r.error())->HTTPStatus(), 400);
}

TEST_P(RoutineTest, UploadedFilesAreVisibleDuringTheCallOnly) {
  // Both contents are 5 bytes: "hello", and the binary one, which starts with a NUL.
  std::vector<File> files = {{"doc", "a.txt", "text/plain", "hello"}, {"img", "b.png", "image/png", std::string("\0\x89PNG", 5)}};
  auto r = call("files_seen", {}, {}, files);
  ASSERT_TRUE(r) << chain(r.error());
  auto want = json::Parse(
      R"([{"file":"a.txt","mime":"text/plain","name":"doc","size":5},{"file":"b.png","mime":"image/png","name":"img","size":5}])");
  EXPECT_EQ(r->Result, *want);
  // A call without files sees none, so the files from the earlier call are gone.
  auto again = call("files_seen", {}, {});
  ASSERT_TRUE(again) << chain(again.error());
  EXPECT_EQ(again->Result, Value(List{}));
}

TEST_P(RoutineTest, ReplacedRoutineIsCalledAfresh) {
  ASSERT_TRUE(call("add_default", {Value("1")}, {"a"}));
  // The new signature takes text and defaults b to 'z', and the reload makes the adapter call it.
  admin->Exec("drop function add_default; create function add_default(a text, b text default 'z') returns text "
              "language sql as $$ select a || b $$");
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  auto r = call("add_default", {Value("q")}, {"a"});
  ASSERT_TRUE(r) << chain(r.error());
  EXPECT_EQ(r->Result, Value("qz"));
}

TEST_P(RoutineTest, NotifyReloadsOnlyOnExactPayload) {
  ASSERT_TRUE(eventually([&] { return db->Listening(); }, std::chrono::seconds(5)));
  admin->Exec("create function fresh() returns int language sql as $$ select 1 $$");
  admin->Exec("notify pelk, 'Reload'");
  // The wait gives the listener time to act. The payload is matched exactly, so 'Reload' must
  // change nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(db->GetProceduresByName("fresh"));
  admin->Exec("notify pelk, 'reload'");
  EXPECT_TRUE(eventually([&] { return bool(db->GetProceduresByName("fresh")); }, std::chrono::seconds(5)));
}

TEST_P(RoutineTest, ListenerDoesNotStarveASingleConnectionPool) {
  (void)db->Close();
  ds.MaxCons = 1;
  ds.MinCons = 1;
  Open();
  ASSERT_TRUE(eventually([&] { return db->Listening(); }, std::chrono::seconds(5)));
  RpcBody body;
  body.Routine = routine("add_default");
  body.Args = {Value("3")};
  body.Pars = {"a"};
  auto ctx = Context().WithDeadline(Context::Clock::now() + std::chrono::seconds(3));
  auto r = execute(ctx, body);
  ASSERT_TRUE(r) << chain(r.error());
  EXPECT_EQ(r->Result, Value("3x"));
}

TEST_P(RoutineTest, CallsSeeWholeCataloguesWhileReloadsRun) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // The reloader alternates direct reloads with notify-driven ones until the callers finish.
  std::thread reloader([&] {
    Admin notifier(ds);
    while (!done) {
      if (!db->ReloadCache(Context::Background())) ++failures;
      notifier.Exec("notify pelk, 'reload'");
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto found = db->GetProceduresByName("sum_rest");
        // The catalogue seen during a reload must be whole: a missing sum_rest, or one with the
        // wrong parameter count, counts as a failure.
        if (!found || found->front()->Params.size() != 2) {
          ++failures;
          continue;
        }
        RpcBody body;
        body.Routine = found->front();
        body.Args = {Value("1"), Value(List{Value("1")})};
        body.Pars = {"a", "rest"};
        auto r = execute(Context::Background(), body);
        if (!r || r->Result != Value(int64_t{2})) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
}

// Names each instance Blocking or OnEventLoop, after how execute runs its calls.
INSTANTIATE_TEST_SUITE_P(Calls, RoutineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OnEventLoop" : "Blocking"; });

// Calls on the event loop that wait for connections, and how they end.
class LoopCallTest : public RoutineTest {
 protected:
  RpcBody body(const std::string& name, std::vector<Value> args, std::vector<std::string> pars) {
    RpcBody b;
    b.Routine = routine(name);
    b.Args = std::move(args);
    b.Pars = std::move(pars);
    return b;
  }
  // Closes the current adapter, then opens a fresh one with max_cons connections.
  void Reopen(int max_cons) {
    (void)db->Close();
    ds.MinCons = 1;
    ds.MaxCons = max_cons;
    Open();
  }
};

TEST_P(LoopCallTest, OneConnectionServesWaitingCallersInTurn) {
  // 40 calls on the loop and 4 threads of 5 blocking calls share one connection. All 40 + 20 rows
  // must land, and the pool must stay at one open connection.
  Reopen(1);
  // Callers on the loop and on threads queue for the single connection together.
  std::vector<std::future<Result<ExecuteRequestResult>>> queued;
  for (int i = 0; i < 40; ++i) {
    queued.push_back(startAsync(*db, Context::Background(), body("note", {Value("loop")}, {"t"}), loop));
  }
  std::atomic<int> blocking_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = db->ExecuteRequest(Context::Background(), requestPairs(), body("note", {Value("thread")}, {"t"}));
        if (!r) ++blocking_failures;
      }
    });
  }
  for (auto& f : queued) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << chain(r.error());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(blocking_failures.load(), 0);
  EXPECT_EQ(admin->Scalar("select count(*) from log where note = 'loop'"), "40");
  EXPECT_EQ(admin->Scalar("select count(*) from log where note = 'thread'"), "20");
  EXPECT_EQ(db->GetPoolStats()->open, 1);
}

TEST_P(LoopCallTest, PoolOpensConnectionsForQueuedCalls) {
  Reopen(4);
  // Four calls that overlap in time can only all run if the pool grows to four.
  std::vector<std::future<Result<ExecuteRequestResult>>> calls;
  for (int i = 0; i < 4; ++i) {
    // Each call sleeps 1 second and returns its backend pid, so four distinct pids prove the pool
    // grew to four connections.
    calls.push_back(startAsync(*db, Context::Background(), body("sleepy", {Value("1")}, {"s"}), loop));
  }
  std::set<std::string> backends;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << chain(r.error());
    // Each result is marshalled to text so the set can count distinct pids.
    backends.insert(json::Marshal(r->Result).value_or(""));
  }
  EXPECT_EQ(backends.size(), 4u);
}

TEST_P(LoopCallTest, CancelledCallEndsAtOnceAndItsQueryIsStopped) {
  std::stop_source request;
  auto pending = startAsync(*db, Context(request.get_token()), body("sleepy", {Value("30")}, {"s"}), loop);
  // Waits until the sleep is running on the server, so the cancel hits a live query.
  ASSERT_TRUE(eventually(
      [&] { return admin->Scalar("select count(*) from pg_stat_activity where query like '%sleepy%' and state = 'active' "
                                 "and application_name = 'pelk'") == "1"; },
      std::chrono::seconds(5)));
  request.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(chain(r.error()).find("context canceled"), std::string::npos) << chain(r.error());
  // The query must stop on the server too, not only be abandoned by the caller.
  EXPECT_TRUE(eventually(
      [&] { return admin->Scalar("select count(*) from pg_stat_activity where query like '%sleepy%' and state = 'active' "
                                 "and application_name = 'pelk'") == "0"; },
      std::chrono::seconds(5)));
  // The pool replaced the connection it gave up.
  auto next = startAsync(*db, Context::Background(), body("add_default", {Value("5")}, {"a"}), loop).get();
  // A later call still works after the cancelled one gave up its connection.
  ASSERT_TRUE(next) << chain(next.error());
  EXPECT_EQ(next->Result, Value("5x"));
}

TEST_P(LoopCallTest, ClosingThePoolAnswersQueuedCalls) {
  Reopen(1);
  // The half-second sleep holds the only connection, so the second call has to wait in the queue.
  auto running = startAsync(*db, Context::Background(), body("sleepy", {Value("0.5")}, {"s"}), loop);
  auto queued = startAsync(*db, Context::Background(), body("add_default", {Value("1")}, {"a"}), loop);
  // in_use reaching 1 shows the sleeping call holds the connection before Close.
  ASSERT_TRUE(eventually([&] { return db->GetPoolStats()->in_use == 1; }, std::chrono::seconds(5)));
  (void)db->Close();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q);
  // The queued call is answered PELK017 with a "closed pool" cause instead of being left waiting.
  EXPECT_EQ(codeOf(q.error()), "PELK017");
  EXPECT_NE(chain(q.error()).find("closed pool"), std::string::npos) << chain(q.error());
  // The call that had the connection finishes its work.
  auto r = running.get();
  EXPECT_TRUE(r) << chain(r.error());
}

// Only true, because these tests start their calls on the event loop.
INSTANTIATE_TEST_SUITE_P(Queue, LoopCallTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "OnEventLoop"; });

}  // namespace
}  // namespace pelk::db::testing

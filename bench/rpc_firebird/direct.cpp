// The statement sequence of one gateway routine call, run directly through
// libfbclient as fast as the server allows: per call a transaction, the
// three header pairs in one RDB$SET_CONTEXT select, the function call, both
// response values in one RDB$GET_CONTEXT select, commit.  Every connection
// has its own thread and keeps its statements prepared, as the gateway does.
//
// usage: direct HOST PORT DATABASE USER PASSWORD CONNECTIONS SECONDS
// prints: calls=<n> seconds=<s> rate=<calls per second>
#include <ibase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSetContext =
    "SELECT RDB$SET_CONTEXT('USER_TRANSACTION', ?, CAST(? AS VARCHAR(8191) CHARACTER SET UTF8)), "
    "RDB$SET_CONTEXT('USER_TRANSACTION', ?, CAST(? AS VARCHAR(8191) CHARACTER SET UTF8)), "
    "RDB$SET_CONTEXT('USER_TRANSACTION', ?, CAST(? AS VARCHAR(8191) CHARACTER SET UTF8)) FROM RDB$DATABASE";
constexpr const char* kCall = "SELECT \"API\".\"ECHO\"(?) FROM RDB$DATABASE";
constexpr const char* kGetContext =
    "SELECT CAST(RDB$GET_CONTEXT('USER_TRANSACTION', 'response.headers') AS VARCHAR(8191) CHARACTER SET UTF8), "
    "RDB$GET_CONTEXT('USER_TRANSACTION', 'response.status') FROM RDB$DATABASE";

// fb_interpret formats the first message of the status vector and advances the pointer past it.
// Only that message is printed before the process exits with status 1.
[[noreturn]] void die(const char* what, const ISC_STATUS* st) {
  char buf[512];
  const ISC_STATUS* v = st;
  fb_interpret(buf, sizeof buf, &v);
  std::fprintf(stderr, "%s: %s\n", what, buf);
  std::exit(1);
}

// The descriptor lives inside mem, zeroed to XSQLDA_LENGTH(n) bytes. The returned pointer stays
// valid only while mem is not reassigned or resized.
XSQLDA* sqlda(std::vector<char>& mem, int n) {
  mem.assign(XSQLDA_LENGTH(n), 0);
  auto* da = reinterpret_cast<XSQLDA*>(mem.data());
  da->version = SQLDA_VERSION1;
  da->sqln = static_cast<ISC_SHORT>(n);
  return da;
}

// One prepared statement with its text arguments bound once and room for
// its output row.
struct Statement {
  isc_stmt_handle handle = 0;
  std::vector<char> in_mem, out_mem, out_buf;
  XSQLDA* in = nullptr;
  XSQLDA* out = nullptr;
  std::vector<short> nulls;

  void Prepare(isc_db_handle* db, isc_tr_handle* tr, const char* sql, const std::vector<std::string>& args) {
    ISC_STATUS_ARRAY st;
    if (isc_dsql_allocate_statement(st, db, &handle)) die("allocate", st);
    // Room for 8 output columns; isc_dsql_prepare writes the real count into sqld, which is 3 for
    // the widest statement here.
    out = sqlda(out_mem, 8);
    if (isc_dsql_prepare(st, tr, &handle, 0, sql, SQL_DIALECT_V6, out)) die("prepare", st);
    in = sqlda(in_mem, static_cast<int>(args.size()) + 1);
    if (isc_dsql_describe_bind(st, &handle, SQL_DIALECT_V6, in)) die("describe", st);
    for (size_t i = 0; i < args.size(); ++i) {
      XSQLVAR& v = in->sqlvar[i];
      v.sqltype = SQL_TEXT;
      v.sqllen = static_cast<ISC_SHORT>(args[i].size());
      // The value points into the caller's string rather than a copy, so args must outlive every
      // Run; main's pairs and arg live until all workers join. SQL_TEXT with the low bit clear
      // marks the value as not null, so no indicator is needed.
      v.sqldata = const_cast<char*>(args[i].data());
    }
    size_t total = 0;
    // Each column gets its declared length plus 8 bytes, laid out back to back. Lengths 10 and 4
    // give offsets 0 and 18 and a 30-byte buffer.
    for (int i = 0; i < out->sqld; ++i) total += static_cast<size_t>(out->sqlvar[i].sqllen) + 8;
    out_buf.assign(total, 0);
    nulls.assign(static_cast<size_t>(out->sqld), 0);
    size_t at = 0;
    for (int i = 0; i < out->sqld; ++i) {
      out->sqlvar[i].sqldata = out_buf.data() + at;
      // sqldata and sqlind point into out_buf and nulls, so neither vector may be resized after
      // this.
      out->sqlvar[i].sqlind = &nulls[static_cast<size_t>(i)];
      at += static_cast<size_t>(out->sqlvar[i].sqllen) + 8;
    }
  }
  void Run(isc_tr_handle* tr) {
    ISC_STATUS_ARRAY st;
    // isc_dsql_execute2 executes the statement and fetches its single row in one call. A statement
    // without parameters gets a null input descriptor.
    if (isc_dsql_execute2(st, tr, &handle, SQL_DIALECT_V6, in->sqld > 0 ? in : nullptr, out)) die("execute", st);
  }
};

void appendDpb(std::string& dpb, char item, const std::string& value) {
  dpb += item;
  // The length takes one byte, so each value is limited to 255 bytes.
  dpb += static_cast<char>(value.size());
  dpb += value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT DATABASE USER PASSWORD CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  // The attachment string in Firebird's host/port:database form.
  const std::string target = std::string(argv[1]) + "/" + argv[2] + ":" + argv[3];
  // The parameter buffer starts with its version byte, followed by item, length and value triples.
  std::string dpb(1, isc_dpb_version1);
  appendDpb(dpb, isc_dpb_user_name, argv[4]);
  appendDpb(dpb, isc_dpb_password, argv[5]);
  appendDpb(dpb, isc_dpb_lc_ctype, "UTF8");
  // atoi gives 0 for text that is not a number; zero connections starts no worker.
  const int connections = std::atoi(argv[6]);
  const auto duration = std::chrono::seconds(std::atoi(argv[7]));
  // The values the gateway stores for GET /pelk/bench/rpc/echo?x=1 from wrk,
  // which sends no header but Host.
  const std::vector<std::string> pairs = {"request.method",  "GET", "request.path", "/pelk/bench/rpc/echo",
                                          "request.headers", "{}"};
  // The single argument of kCall, bound as text.
  const std::vector<std::string> arg = {"1"};

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> calls{0};
  // main writes this only before setting go; the atomic store and load of go order that write
  // before any worker reads end.
  std::chrono::steady_clock::time_point end;
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&] {
      ISC_STATUS_ARRAY st;
      isc_db_handle db = 0;
      isc_tr_handle tr = 0;
      if (isc_attach_database(st, 0, target.c_str(), &db, static_cast<short>(dpb.size()), dpb.data())) {
        die("attach", st);
      }
      // Statements are prepared in a transaction of their own, then committed; the handles stay
      // usable in each later transaction of the loop.
      if (isc_start_transaction(st, &tr, 1, &db, 0, nullptr)) die("start", st);
      Statement set, call, get;
      set.Prepare(&db, &tr, kSetContext, pairs);
      call.Prepare(&db, &tr, kCall, arg);
      get.Prepare(&db, &tr, kGetContext, {});
      if (isc_commit_transaction(st, &tr)) die("commit", st);
      // main starts the clock only after every worker has attached and prepared.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (isc_start_transaction(st, &tr, 1, &db, 0, nullptr)) die("start", st);
        set.Run(&tr);
        call.Run(&tr);
        get.Run(&tr);
        if (isc_commit_transaction(st, &tr)) die("commit", st);
        ++n;
      }
      // Each worker adds its total once, so the shared atomic is not touched inside the timed
      // loop.
      calls += n;
      isc_detach_database(st, &db);
    });
  }
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  end = start + duration;
  go = true;
  for (auto& w : workers) w.join();
  // Measured after every join, so it covers the calls still running when end passed, which the
  // count also includes.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("calls=%ld seconds=%.2f rate=%.1f\n", calls.load(), secs, static_cast<double>(calls.load()) / secs);
  return 0;
}

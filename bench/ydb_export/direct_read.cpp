// The baseline of the YDB export benchmark: one statement through the
// generated query-service stub, every part read and every value of every
// row looked at, nothing written anywhere.
//
//   bench_ydb_direct HOST:PORT DATABASE "STATEMENT"
//
// Prints "rows N checksum C seconds S" (from the call's start to its end).
#include <chrono>
#include <cstdio>

#include <grpcpp/grpcpp.h>

#include "services/query.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_ydb_direct HOST:PORT DATABASE STATEMENT\n");
    return 2;
  }
  grpc::ChannelArguments args;
  // Raises the per-message receive limit to 64 MiB (64 << 20 = 67108864 bytes), so large result
  // parts are read rather than rejected.
  args.SetMaxReceiveMessageSize(64 << 20);
  auto stub = Ydb::Query::V1::QueryService::NewStub(
      grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args));

  grpc::ClientContext create_ctx;
  // The database travels as call metadata, and a ClientContext serves one call only, so the query
  // call below sets it again on its own context.
  create_ctx.AddMetadata("x-ydb-database", argv[2]);
  Ydb::Query::CreateSessionResponse session;
  grpc::Status st = stub->CreateSession(&create_ctx, Ydb::Query::CreateSessionRequest(), &session);
  if (!st.ok() || session.status() != Ydb::StatusIds::SUCCESS) {
    std::fprintf(stderr, "create session: %s\n", st.error_message().c_str());
    return 1;
  }

  Ydb::Query::ExecuteQueryRequest req;
  req.set_session_id(session.session_id());
  req.set_exec_mode(Ydb::Query::EXEC_MODE_EXECUTE);
  // The transaction begins and commits within this one request, so the statement runs in a single
  // serializable transaction that is committed when it ends.
  req.mutable_tx_control()->mutable_begin_tx()->mutable_serializable_read_write();
  req.mutable_tx_control()->set_commit_tx(true);
  req.mutable_query_content()->set_syntax(Ydb::Query::SYNTAX_YQL_V1);
  req.mutable_query_content()->set_text(argv[3]);

  // The clock starts before the stream opens and stops after Finish, so the time covers execution
  // and the transfer of every part.
  auto start = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-ydb-database", argv[2]);
  auto reader = stub->ExecuteQuery(&ctx, req);
  Ydb::Query::ExecuteQueryResponsePart part;
  uint64_t rows = 0;
  uint64_t checksum = 0;
  while (reader->Read(&part)) {
    // A part with a failed status ends the run with exit code 1 at once, without Finish, and the
    // rows counted so far are not printed.
    if (part.status() != Ydb::StatusIds::SUCCESS) {
      std::fprintf(stderr, "statement failed: status %d\n", static_cast<int>(part.status()));
      return 1;
    }
    for (const Ydb::Value& row : part.result_set().rows()) {
      ++rows;
      for (const Ydb::Value& v : row.items()) {
        // Values are added into a uint64_t that wraps modulo 2^64, so an int32 of -1 adds 2^64-1
        // and in effect subtracts 1. A double is cut toward zero, so 2.9 adds 2. A text adds its
        // byte length, and any other kind adds 1.
        switch (v.value_case()) {
          case Ydb::Value::kInt32Value: checksum += static_cast<uint64_t>(v.int32_value()); break;
          case Ydb::Value::kInt64Value: checksum += static_cast<uint64_t>(v.int64_value()); break;
          case Ydb::Value::kUint64Value: checksum += v.uint64_value(); break;
          case Ydb::Value::kDoubleValue: checksum += static_cast<uint64_t>(v.double_value()); break;
          case Ydb::Value::kTextValue: checksum += v.text_value().size(); break;
          default: ++checksum; break;
        }
      }
    }
  }
  // Read returns false both at a normal end and on failure; only the status from Finish tells
  // these apart.
  st = reader->Finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st.ok()) {
    std::fprintf(stderr, "statement failed: %s\n", st.error_message().c_str());
    return 1;
  }
  std::printf("rows %llu checksum %llu seconds %.3f\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(checksum), seconds);
  return 0;
}

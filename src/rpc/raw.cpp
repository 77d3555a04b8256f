/*
 * Builds calls whose whole request body is one argument. Each Match picks the first candidate with
 * exactly one parameter of a type the database lists: text types for stringBuilder and blob types
 * for byteBuilder. Build moves the referenced body into the call instead of copying it, so it
 * follows a successful Match.
 */
#include <algorithm>

#include "misc/errors.h"
#include "rpc/builder.h"

namespace pelk::rpc {
namespace {

// The first candidate whose one parameter has one of `types` (exact case).
db::RoutinePtr singleParamRoutine(const std::vector<db::RoutinePtr>& candidates, const std::vector<std::string>& types) {
  for (const db::RoutinePtr& c : candidates) {
    // Type names are compared exactly as the database returns them, without the case folding or
    // size stripping of normalizeTypeName.
    if (c->Params.size() == 1 && std::find(types.begin(), types.end(), c->Params.front().Type) != types.end()) {
      return c;
    }
  }
  return nullptr;
}

}  // namespace

Status stringBuilder::Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) {
  std::vector<std::string> types = db.GetSingleParamTypeNames();
  routine_ = singleParamRoutine(candidates, types);
  // Expects at least one candidate; the error names the first one and the types that were
  // accepted.
  if (!routine_) return Fail(misc::ErrRoutineSingleParamNotMatch(candidates.front()->Name, types));
  return Ok();
}

Result<db::RpcBody> stringBuilder::Build(const db::DB&) {
  db::RpcBody body;
  body.Routine = routine_;
  body.Args.emplace_back(std::move(payload_));
  body.Pars.push_back(routine_->Params.front().Name);
  return body;
}

Status byteBuilder::Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) {
  std::vector<std::string> types = db.GetBlobTypeName();
  routine_ = singleParamRoutine(candidates, types);
  if (!routine_) return Fail(misc::ErrRoutineSingleParamNotMatch(candidates.front()->Name, types));
  return Ok();
}

Result<db::RpcBody> byteBuilder::Build(const db::DB& db) {
  db::RpcBody body;
  body.Routine = routine_;
  // The database wraps the bytes in its own blob value before they become the argument.
  body.Args.push_back(db.GetBlobType(std::move(payload_)));
  body.Pars.push_back(routine_->Params.front().Name);
  return body;
}

}  // namespace pelk::rpc

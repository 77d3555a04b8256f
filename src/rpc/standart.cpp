/*
 * Reads JSON request bodies and implements how the standard builder matches an overload and builds
 * its body. Match must run before Build, because Match sets routine_ (and, for a collapse,
 * collapseTarget_ and unknownKeys_), which Build reads. Build passes the named arguments in the
 * routine's parameter order and then the collapsed JSON of the unknown keys.
 */
#include <algorithm>

#include "db/routine.h"
#include "json/json.h"
#include "misc/errors.h"
#include "rpc/builder.h"

namespace pelk::rpc {
namespace {

bool namesParameter(const db::Routine& routine, const std::string& key) {
  return std::any_of(routine.Params.begin(), routine.Params.end(),
                     [&](const db::Parameter& p) { return p.Name == key; });
}

}  // namespace

Result<Map> getJsonPayload(const http::Request& r, bool upper) {
  auto doc = json::Parse(r.body);
  if (!doc) return tl::unexpected(Error::Wrap("decode json body", doc.error()));
  // A body that is JSON null yields a call without arguments.
  if (doc->IsNull()) return Map{};
  if (!doc->IsMap()) return Fail("decode json body: the body is not a JSON object");
  Map payload = std::move(doc->AsMap());
  if (!upper) return payload;
  Map upperPayload;
  // Keys that differ only in case become one entry, and the one iterated last wins.
  for (auto& [key, value] : payload) upperPayload.insert_or_assign(toUpper(key), std::move(value));
  return upperPayload;
}

Status standartBuilder::Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) {
  bool upper = db.NeedUpperCase();
  std::vector<std::string> keys;
  keys.reserve(payload_.size());
  for (const auto& [key, value] : payload_) keys.push_back(key);

  if (keys.empty()) {
    // A call without arguments prefers an overload that takes none over one
    // whose parameters all have defaults.
    for (const db::RoutinePtr& c : candidates) {
      if (c->Params.empty()) {
        routine_ = c;
        return Ok();
      }
    }
  }

  std::optional<Error> collapseErr;
  for (const db::RoutinePtr& c : candidates) {
    std::vector<std::string> known;
    std::vector<std::string> unknown;
    // Keys are matched against parameter names exactly, without regard to the upper flag.
    for (const std::string& key : keys) (namesParameter(*c, key) ? known : unknown).push_back(key);

    if (unknown.empty()) {
      // The first candidate whose keys are all known and accepted wins, so candidate order decides
      // between fitting overloads.
      if (db::HasParams(*c, known, upper)) {
        routine_ = c;
        return Ok();
      }
      continue;
    }
    // With collapse on, an overload must still accept its known keys; its unknown keys then go to
    // the collapse target.
    if (collapse_.mode == collapseMode::off || !db::HasParams(*c, known, upper)) continue;
    auto target = collapseTargetFor(*c, collapse_, known, upper);
    if (!target) {
      // Only the last collapse error is kept, and it is reported only if no candidate matches.
      collapseErr = target.error();
      continue;
    }
    // An empty target means this overload has nothing to collapse into, so the search goes on.
    if (!target->empty()) {
      routine_ = c;
      collapseTarget_ = std::move(*target);
      unknownKeys_ = std::move(unknown);
      return Ok();
    }
  }
  if (collapseErr) return Fail(*collapseErr);
  return Fail(misc::ErrRoutineParamsNotMatch(candidates.front()->Name, keys));
}

Result<db::RpcBody> standartBuilder::Build(const db::DB&) {
  db::RpcBody body;
  body.Routine = routine_;
  // Walking the routine's parameters, not the payload, fixes the argument order and skips keys
  // that name no parameter.
  for (const db::Parameter& p : routine_->Params) {
    auto it = payload_.find(p.Name);
    if (it == payload_.end()) continue;  // left to the parameter's default
    body.Args.push_back(it->second);
    body.Pars.push_back(p.Name);
  }
  if (!collapseTarget_.empty()) {
    auto collapsed = buildCollapsedJSON(payload_, unknownKeys_);
    if (!collapsed) {
      return tl::unexpected(misc::badRequestError("PELK007", "Error process request", "", collapsed.error()));
    }
    // The collapsed argument always comes last, after the named ones.
    body.Args.emplace_back(std::move(*collapsed));
    body.Pars.push_back(collapseTarget_);
  }
  return body;
}

}  // namespace pelk::rpc

#include "healthcheck/healthcheck.h"

#include <atomic>
#include <memory>

#include "json/json.h"
#include "misc/handle_error.h"
#include "misc/errors.h"

namespace pelk::healthcheck {
namespace {

// Set once before serving; the body is encoded once, since the record never changes.
std::atomic<std::shared_ptr<const std::string>>& Body() {
  static std::atomic<std::shared_ptr<const std::string>> body;
  return body;
}

}  // namespace

void SetStatus(healthCheckResponse record) {
  std::string out = "{\"status\":";
  json::AppendString(out, record.Status);
  out += ",\"version\":";
  json::AppendString(out, record.Version);
  out += ",\"build\":";
  json::AppendString(out, record.Build);
  out += '}';
  Body().store(std::make_shared<const std::string>(std::move(out)));
}

void Check(http::Request&, http::ResponseWriter& w) {
  auto body = Body().load();
  if (!body) {
    misc::handleError(misc::internalError("PELK015", "Error process health check",
                                              Error("status record is not set")),
                          w);
    return;
  }
  // In the order they are sent (by name), each lands at the end.
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

}  // namespace pelk::healthcheck

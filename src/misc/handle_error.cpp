#include "misc/handle_error.h"

#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::misc {
namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

void writeRecord(const ErrorWrapper& rec, http::ResponseWriter& w) {
  ErrorWrapper pub = rec.Public();
  int64_t status = pub.HTTPStatus();
  if (status < 100 || status > 599) status = 500;
  w.Header().Set("Content-Type", kJSONType);
  w.WriteHeader(static_cast<int>(status));
  // A failed write means the client is gone; there is nobody left to tell.
  (void)w.Write(pub.ToJSON());
}

}  // namespace

void handleError(const std::optional<Error>& err, http::ResponseWriter& w) {
  if (!err) return;
  const ErrorWrapper* rec = FindAnswer(*err);
  // A cancelled request is no fault of the service: its client left (which
  // the server logs) or the server is dropping it.  The answer is still
  // written; the writer drops it when nobody reads.
  const bool canceled = err->Is(ErrorKind::kCanceled);
  if (canceled) logger::Debug("request canceled", {{"error", err->Text()}});
  if (rec == nullptr) {
    if (!canceled) logger::Error("unhandled error", {{"error", err->Text()}});
    if (ErrorMode() == "hidden") {
      ErrorWrapper hidden;
      hidden.Status = 400;
      writeRecord(hidden, w);
      return;
    }
    w.Header().Set("Content-Type", kJSONType);
    w.WriteHeader(500);
    (void)w.Write("{\"code\":\"INTERNAL_ERROR\",\"message\":\"Internal Server Error\"}\n");
    return;
  }
  if (!canceled && rec->HTTPStatus() >= 500) {
    // A 503 is the load of the moment, not a fault of the service.
    const logger::Level level = rec->HTTPStatus() == 503 ? logger::kWarn : logger::kError;
    if (rec->cause) {
      logger::Log(level, "request failed",
                  {{"code", rec->Code}, {"message", rec->Message}, {"cause", rec->cause->Text()}});
    } else {
      logger::Log(level, "request failed", {{"code", rec->Code}, {"message", rec->Message}});
    }
  }
  writeRecord(*rec, w);
}

void handleDmlError(const std::optional<Error>& err, http::ResponseWriter& w) {
  if (!err) return;
  if (FindWrapper(*err) != nullptr) {
    handleError(err, w);
    return;
  }
  handleError(internalError("PELK052", "Query failed", *err), w);
}

}  // namespace pelk::misc

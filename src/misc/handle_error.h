// Writing an error as the HTTP response.  Thread-safe (no shared state).
#pragma once

#include <optional>

#include "http/request.h"
#include "misc/result.h"

namespace pelk::misc {

// Logs the error as its record asks and writes it by the current error mode.
// When the body has already started, the error JSON is appended to it.  The
// error of a cancelled request (kind kCanceled in the chain) is logged at
// debug level only.
void handleError(const std::optional<Error>& err, http::ResponseWriter& w);

// As handleError; an error without an ErrorWrapper becomes "PELK052" "Query failed".
void handleDmlError(const std::optional<Error>& err, http::ResponseWriter& w);

}  // namespace pelk::misc

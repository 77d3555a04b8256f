// The status endpoint and its process-wide record.
#pragma once

#include <string>

#include "http/request.h"

namespace pelk::healthcheck {

struct healthCheckResponse {
  std::string Status;
  std::string Version;
  std::string Build;
};

// Sets the process-wide record; called once before the server starts.
void SetStatus(healthCheckResponse record);

// GET /status: the record as compact JSON with no-cache headers.
void Check(http::Request& r, http::ResponseWriter& w);

}  // namespace pelk::healthcheck

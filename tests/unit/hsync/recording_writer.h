// A ResponseWriter that records what a handler sends: the status as it would
// go out with the first byte, the headers at that moment, and the body.
#pragma once

#include <string>

#include "http/request.h"

namespace pelk::testing {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    ++writeHeaderCalls;
    if (status_ == 0) status_ = status;
  }
  bool Started() const override { return started_; }
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }
  Status Write(std::string_view data) override {
    if (!started_) {
      started_ = true;
      sentHeaders = headers_;
    }
    body.append(data);
    return Ok();
  }

  // The headers as sent: with the first byte, or at the end for an empty body.
  const http::Headers& Sent() const { return started_ ? sentHeaders : headers_; }

  std::string body;
  http::Headers sentHeaders;
  int writeHeaderCalls = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
  bool started_ = false;
};

}  // namespace pelk::testing

// An answer built in memory and finished later, as the routine-call path does.
#pragma once

#include <memory>

#include "hsync/recording_writer.h"
#include "http/request.h"

namespace pelk::testing {

class MemoryResponder final : public http::Responder {
 public:
  http::ResponseWriter& Writer() override { return writer; }
  void Finish() override { ++finished; }
  std::shared_ptr<boost::asio::io_context> Loop() override { return nullptr; }
  RecordingWriter writer;
  int finished = 0;
};

}  // namespace pelk::testing

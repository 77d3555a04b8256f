// A request head from outside, parsed as the server parses it and judged by
// its framing check.  Whatever arrives, a head the check lets through has
// exactly one reading of where its body ends: chunked when, and only when,
// it carries a Transfer-Encoding, and never a Content-Length beside one.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/framing.h"
#include "http/request_body.h"

namespace {

namespace http = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelk::http::BodyBudget budget(1 << 20);
  http::request_parser<pelk::http::SpoolBody> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.get().body().SetBudget(budget);
  boost::beast::error_code ec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && !parser.is_header_done()) {
    size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec || used == 0) break;
  }
  if (!parser.is_header_done()) return 0;

  std::vector<std::string_view> transfer_encodings;
  size_t content_lengths = 0;
  for (const auto& field : parser.get()) {
    if (field.name() == http::field::transfer_encoding) {
      transfer_encodings.emplace_back(field.value().data(), field.value().size());
    } else if (field.name() == http::field::content_length) {
      ++content_lengths;
    }
  }
  pelk::http::FramingVerdict verdict =
      pelk::http::CheckFraming(parser.get().version(), transfer_encodings, content_lengths, parser.chunked());
  check(verdict.status == 0 || verdict.status == 400 || verdict.status == 501);
  check(verdict.status == 0 || !verdict.reason.empty());
  if (verdict.status != 0) return 0;
  check(parser.chunked() == !transfer_encodings.empty());
  if (parser.chunked()) check(content_lengths == 0 && !parser.content_length());
  return 0;
}

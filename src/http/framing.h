// Whether a request's framing headers say unambiguously where its body ends
// (internal to the http package).
//
// A request whose body length two readers could take differently is refused,
// so that no part of its body can ever be read as a request of its own: a
// Transfer-Encoding whose last coding is not "chunked", one together with a
// Content-Length, or one on an HTTP/1.0 request, is a bad request.  Codings
// before "chunked" that the server does not undo ("gzip, chunked") are not
// implemented.  Conflicting Content-Length values are refused by the parser
// itself.  Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk::http {

struct FramingVerdict {
  int status = 0;      // 0: the framing is sound; else 400 or 501
  std::string reason;  // for the log
};

// `version` is 10 or 11; `transfer_encodings` the values of every
// Transfer-Encoding field in order; `content_lengths` how many Content-Length
// fields there were; `parsed_chunked` whether the parser will read the body
// as chunked, which must agree with the fields.
FramingVerdict CheckFraming(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                            size_t content_lengths, bool parsed_chunked);

}  // namespace pelk::http

// The request and response model handlers see.  No Beast here: handlers and
// everything below them stay free of the HTTP library.
//
// A handler reads a `Request` and writes through a `ResponseWriter`: set
// headers, write the status once, write bytes, flush.  Headers go out with the
// first byte; a body that ends small gets Content-Length, a flushed or large
// one goes chunked, so an error can still be appended to a started body.
// Neither object is safe to share between threads; each belongs to one request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "misc/context.h"
#include "misc/result.h"

namespace boost::asio {
class io_context;
}

namespace pelk::http {

// Header names in canonical form ("Content-Type", "X-Jparams").
std::string CanonicalHeaderKey(std::string_view name);

// Headers by canonical name, each with all its values in arrival order.
class Headers {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // The first value of `name` (any case), or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // The values of `name` (any case), or nullptr.
  const std::vector<std::string>* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // One entry per name, sorted by name.
  const std::vector<Entry>& All() const { return entries_; }

 private:
  // A request or an answer has a handful of headers: a sorted vector finds
  // them as fast as a tree and costs one allocation instead of one per name.
  size_t lower(std::string_view key) const;
  // The values of `name`, added empty if it was not there.
  std::vector<std::string>& slot(std::string_view name);

  std::vector<Entry> entries_;
};

// Decodes an application/x-www-form-urlencoded text (also a URL query) into
// ordered key/value pairs; "+" is a space.  Fails on a malformed escape.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

// Percent-decodes a text ("+" stays "+"); fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view raw);

// Who sent a request, as the check installed before the handlers decided it
// (see Router::Admit); requests reach handlers without one when none is.
struct Caller {
  std::string claims;  // the verified token's claims as JSON text; empty without a token
  std::string role;    // the role permissions are checked for; "anon" without a token
};

struct Request {
  std::string method;
  std::string path;       // cleaned, decoded path
  std::string raw_path;   // as received, without the query
  std::string raw_query;  // after '?', undecoded
  std::string host;
  std::string remote_addr;
  Headers headers;        // Host is not among them
  std::string body;
  Context ctx;            // ends when the client goes away or the server stops
  std::map<std::string, std::string> path_params;  // {proc}, {table}
  std::shared_ptr<const Caller> caller;             // set by the router's gate

  std::string PathParam(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
  }
};

class ResponseWriter : public common::Output {
 public:
  // Headers to send; changes after the first byte have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.  Sent with the first byte.
  virtual void WriteHeader(int status) = 0;
  // Whether the status line and headers were already sent.
  virtual bool Started() const = 0;
  // The status written or to be written (200 if none).
  virtual int StatusCode() const = 0;
  bool CanFlush() const override { return true; }
};

// Passes everything to another writer.  A base for writers that act just
// before output, when the headers are still open: BeforeOutput runs before
// each Write and Flush.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  bool Started() const override { return inner_.Started(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  Status Write(std::string_view data) override {
    BeforeOutput();
    return inner_.Write(data);
  }
  Status Flush() override {
    BeforeOutput();
    return inner_.Flush();
  }

 protected:
  virtual void BeforeOutput() {}
  ResponseWriter& inner_;
};

// The answer to a request whose handler finishes it later, from any thread,
// so that no thread waits while a database works.  The response written to
// Writer() is kept in memory and sent when Finish is called; only the first
// Finish counts.  Not safe to write from two threads at once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual ResponseWriter& Writer() = 0;
  virtual void Finish() = 0;
  // The event loop the request is served on, for the handler's own waits.
  // Shared: whatever registers with it may keep it alive.
  virtual std::shared_ptr<boost::asio::io_context> Loop() = 0;
};

}  // namespace pelk::http

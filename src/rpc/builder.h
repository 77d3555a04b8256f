// The argument builders behind rpc::New, one per way a request can carry its
// arguments.  A builder is made for one request: `Match` picks the overload
// among the candidates (catalogue order), `Build` makes the call from it.
// Builders are not safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/request.h"
#include "json/value.h"
#include "misc/result.h"
#include "rpc/multipart_form.h"

namespace pelk::rpc {

// Form or query values by key, each key with all its values in order.
using formValues = std::map<std::string, std::vector<std::string>>;

class rpcBuilder {
 public:
  virtual ~rpcBuilder() = default;
  // Chooses the overload; an ErrorWrapper when none fits.
  virtual Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) = 0;
  // The call for the chosen overload; only after a successful Match.
  virtual Result<db::RpcBody> Build(const db::DB& db) = 0;
};

// How query keys that name no parameter are handled (the X-JParams header).
enum class collapseMode { off, conventional, named };
struct collapseSpec {
  collapseMode mode = collapseMode::conventional;
  std::string name;  // the parameter named by the header, for the named mode
};

// JSON objects and URL queries; unknown query keys may be collapsed into one
// JSON text argument.
class standartBuilder final : public rpcBuilder {
 public:
  standartBuilder(Map payload, collapseSpec collapse) : payload_(std::move(payload)), collapse_(std::move(collapse)) {}
  Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) override;
  Result<db::RpcBody> Build(const db::DB& db) override;

 private:
  Map payload_;
  db::RoutinePtr routine_;
  collapseSpec collapse_;
  std::string collapseTarget_;
  std::vector<std::string> unknownKeys_;
};

// A whole text body for a routine with one text-like parameter.
class stringBuilder final : public rpcBuilder {
 public:
  // `payload` must outlive the builder (it is the request's body); Build
  // moves it into the call, as a large body must not be held twice.
  explicit stringBuilder(std::string& payload) : payload_(payload) {}
  Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) override;
  Result<db::RpcBody> Build(const db::DB& db) override;

 private:
  std::string& payload_;
  db::RoutinePtr routine_;
};

// A whole byte body for a routine with one blob parameter.
class byteBuilder final : public rpcBuilder {
 public:
  // `payload` must outlive the builder (it is the request's body); Build
  // moves it into the call, as a large body must not be held twice.
  explicit byteBuilder(std::string& payload) : payload_(payload) {}
  Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) override;
  Result<db::RpcBody> Build(const db::DB& db) override;

 private:
  std::string& payload_;
  db::RoutinePtr routine_;
};

// An URL-encoded form (body fields before URL query fields).
class urlencodedBuilder final : public rpcBuilder {
 public:
  explicit urlencodedBuilder(const http::Request& r) : payload_(r) {}
  Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) override;
  Result<db::RpcBody> Build(const db::DB& db) override;

 private:
  const http::Request& payload_;
  formValues form_;
  db::RoutinePtr routine_;
};

// A multipart form: URL query and text fields bind parameters, files travel
// beside the call.  Spilled upload files live as long as the builder.
class multipartBuilder final : public rpcBuilder {
 public:
  explicit multipartBuilder(const http::Request& r, MultipartLimits limits = {})
      : payload_(r), limits_(limits) {}
  Status Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) override;
  Result<db::RpcBody> Build(const db::DB& db) override;

 private:
  const http::Request& payload_;
  MultipartLimits limits_;
  formValues values_;
  MultipartForm form_;
  db::RoutinePtr routine_;
};

// The builder for the request's method and Content-Type; the error of an
// unparseable Content-Type, query or JSON body (New reports it as "PELK007").
Result<std::unique_ptr<rpcBuilder>> getRpcBuilder(http::Request& r, bool upper);
// The JSON object of the body, keys upper-cased when `upper` is set.
Result<Map> getJsonPayload(const http::Request& r, bool upper);
// What the X-JParams header asks to collapse, and into which parameter.
collapseSpec parseJParamsHeader(const http::Request& r);
// The parameter that receives the collapsed keys ("" when none), or "PELK033".
Result<std::string> collapseTargetFor(const db::Routine& routine, const collapseSpec& asked,
                                      const std::vector<std::string>& known, bool upper);
// The single parameter named "jparams" ("" when none), or "PELK033".
Result<std::string> conventionalTarget(const db::Routine& routine, bool upper);
// "VARCHAR2(100)" -> "varchar2".
std::string normalizeTypeName(std::string_view type);
// One JSON object of the given keys of `payload`, a list of one string
// written as that string; sorted and HTML-escaped.
Result<std::string> buildCollapsedJSON(const Map& payload, const std::vector<std::string>& keys);

// Decodes an URL query or form body into values by key.
Result<formValues> parseFormValues(std::string_view raw);
// ASCII upper case.
std::string toUpper(std::string_view s);

}  // namespace pelk::rpc

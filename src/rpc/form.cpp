/*
 * Builds RPC calls from URL-encoded and multipart form requests. Match decodes the request into
 * values by name, stores them in the builder and chooses the first candidate whose parameters
 * cover every name. Build reads only that stored state, so it must follow a successful Match. A
 * non-variadic parameter takes the first value under its name or under the upper-cased form key,
 * and an empty value leaves the parameter out. Multipart files are read back and attached to the
 * call rather than bound to parameters.
 */
#include "db/routine.h"
#include "misc/errors.h"
#include "rpc/builder.h"
#include "rpc/media_type.h"

namespace pelk::rpc {
namespace {

// A POST body above 10 MiB (10 << 20 bytes) is refused before it is decoded.
constexpr size_t kMaxFormBody = size_t{10} << 20;

Error formError(const Error& cause) {
  return misc::badRequestError("PELK009", "Error parse urlencoded request", "", cause);
}

// Appends every value of `from` to the same name in `to`.
void appendValues(formValues& to, const formValues& from) {
  for (const auto& [key, values] : from) {
    // operator[] creates the name when it is new, so an existing name keeps its earlier values and
    // the new ones follow them.
    std::vector<std::string>& slot = to[key];
    slot.insert(slot.end(), values.begin(), values.end());
  }
}

// The first candidate that has a parameter for every name of the form.
Result<db::RoutinePtr> pickByNames(const std::vector<db::RoutinePtr>& candidates, const formValues& form,
                                   const db::DB& db) {
  std::vector<std::string> keys;
  keys.reserve(form.size());
  for (const auto& [key, values] : form) keys.push_back(key);
  // Candidates are tried in the given order and the first accepted one wins; the database's
  // upper-case flag decides how names are compared.
  for (const db::RoutinePtr& c : candidates) {
    if (db::HasParams(*c, keys, db.NeedUpperCase())) return c;
  }
  // Expects at least one candidate, since the error is reported under the first candidate's name
  // together with every form key.
  return Fail(misc::ErrRoutineParamsNotMatch(candidates.front()->Name, keys));
}

}  // namespace

Status urlencodedBuilder::Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) {
  // Only POST bodies are decoded; for other methods the form comes from the URL query alone.
  if (payload_.method == "POST") {
    if (payload_.body.size() > kMaxFormBody) return Fail(formError(Error("http: POST too large")));
    auto body = parseFormValues(payload_.body);
    if (!body) return Fail(formError(body.error()));
    form_ = std::move(*body);
  }
  auto query = parseFormValues(payload_.raw_query);
  if (!query) return Fail(formError(query.error()));
  // Query values go after body values, so with body a=1 and query a=2 the form holds a: [1, 2].
  appendValues(form_, *query);
  auto routine = pickByNames(candidates, form_, db);
  if (!routine) return Fail(routine.error());
  routine_ = std::move(*routine);
  return Ok();
}

Result<db::RpcBody> urlencodedBuilder::Build(const db::DB&) {
  db::RpcBody body;
  body.Routine = routine_;
  // Variadic parameters take every value given under their exact name.
  for (const db::Parameter& p : routine_->Params) {
    if (!p.Variadic) continue;
    // This lookup uses the form as sent, so the key must match the parameter name exactly, case
    // included.
    auto it = form_.find(p.Name);
    if (it == form_.end()) continue;
    // Every value becomes one list element, e.g. tag=x&tag=y gives the list [x, y].
    List values(it->second.begin(), it->second.end());
    body.Args.emplace_back(std::move(values));
    body.Pars.push_back(p.Name);
  }
  // Upper-case parameter names find lower-case form keys through these copies.
  formValues form = form_;
  // Each key also gets an upper-cased entry that holds only its first value, so the lower-case
  // query id=7&id=8 is found by parameter ID as 7.
  for (const auto& [key, values] : form_) form[toUpper(key)] = {values.front()};
  for (const db::Parameter& p : routine_->Params) {
    if (p.Variadic) continue;
    auto it = form.find(p.Name);
    if (it == form.end() || it->second.front().empty()) continue;  // left to the parameter's default
    // Arguments follow the routine's parameter order, after all variadic ones, and Pars stays
    // aligned with Args index for index.
    body.Args.emplace_back(it->second.front());
    body.Pars.push_back(p.Name);
  }
  return body;
}

Status multipartBuilder::Match(const std::vector<db::RoutinePtr>& candidates, const db::DB& db) {
  auto fail = [](const Error& cause) {
    return Fail(misc::badRequestError("PELK008", "Error parse multipart request", "", cause));
  };
  // Query fields are taken first and the form's text fields are appended to them, the reverse of
  // the urlencoded builder's order.
  auto query = parseFormValues(payload_.raw_query);
  if (!query) return fail(query.error());
  values_ = std::move(*query);

  std::string boundary;
  // An unparseable Content-Type is treated like one without a boundary and fails below.
  if (auto mt = ParseMediaType(payload_.headers.Get("Content-Type")); mt) {
    if (auto it = mt->params.find("boundary"); it != mt->params.end()) boundary = it->second;
  }
  if (boundary.empty()) return fail(Error("no multipart boundary param in Content-Type"));
  auto form = ParseMultipart(payload_.body, boundary, limits_);
  if (!form) return fail(form.error());
  form_ = std::move(*form);
  // Only text fields are used to choose the routine; file field names are not matched against
  // parameters.
  appendValues(values_, form_.values);
  auto routine = pickByNames(candidates, values_, db);
  if (!routine) return Fail(routine.error());
  routine_ = std::move(*routine);
  return Ok();
}

Result<db::RpcBody> multipartBuilder::Build(const db::DB&) {
  db::RpcBody body;
  body.Routine = routine_;
  formValues values = values_;
  // No parameter is treated as variadic here. Each one takes the first value under its name or its
  // upper-cased name, and empty values are left out.
  for (const auto& [key, vals] : values_) values[toUpper(key)] = {vals.front()};
  for (const db::Parameter& p : routine_->Params) {
    auto it = values.find(p.Name);
    if (it == values.end() || it->second.front().empty()) continue;
    body.Args.emplace_back(it->second.front());
    body.Pars.push_back(p.Name);
  }
  // Files are attached in the map's order of field names, and each field's files in arrival order.
  // A spilled file is read back from disk, and a failed read ends the build.
  for (const auto& [field, files] : form_.files) {
    for (const FormFile& f : files) {
      auto content = f.Read();
      if (!content) {
        return tl::unexpected(
            misc::badRequestError("PELK010", "Error read multipart file data", "", content.error()));
      }
      body.Files.push_back(db::File{field, f.FileName, f.MimeType, std::move(*content)});
    }
  }
  return body;
}

}  // namespace pelk::rpc

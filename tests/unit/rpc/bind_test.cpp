// Binding requests to routine calls, through rpc::New with an in-process DB.
#include <filesystem>

#include <gtest/gtest.h>

#include "misc/errors.h"
#include "rpc/builder.h"
#include "rpc/fake_db.h"
#include "rpc/rpc.h"

namespace pelk::rpc {
namespace {

using testing::FakeDB;
using P = FakeDB::P;
using Strings = std::vector<std::string>;

// Builds a request for routine proc, putting the name both in the path and in path_params["proc"].
// Headers are added in the given order, and the query stays raw for the binder to decode.
http::Request Req(std::string method, std::string query = "", std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = "", std::string proc = "f") {
  http::Request r;
  r.method = std::move(method);
  r.path = "/pelk/test/rpc/" + proc;
  r.raw_query = std::move(query);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  r.path_params["proc"] = std::move(proc);
  return r;
}

// An empty content type adds no Content-Type header at all, which lets tests check how the binder
// treats a missing header.
http::Request Post(std::string contentType, std::string body, std::string query = "") {
  std::vector<std::pair<std::string, std::string>> h;
  if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
  return Req("POST", std::move(query), std::move(h), std::move(body));
}

// Binds a request built for the test alone.
Result<Rpc> New(http::Request&& r, const db::DB& db) { return rpc::New(r, db); }

// Reduces a result to one comparable string: "ok" on success, the wrapper's code when the error
// carries one, and otherwise "plain: " plus the error text, so an error without a code still fails
// the comparison with its message visible.
std::string CodeOf(const Result<Rpc>& r) {
  if (r) return "ok";
  const misc::ErrorWrapper* w = misc::FindWrapper(r.error());
  return w ? w->Code : "plain: " + r.error().Text();
}

// Wraps strings in a List Value. Query-string arguments arrive in this form, so a=1 in a query
// binds as Strs({"1"}), while JSON and form bodies bind scalars.
Value Strs(Strings s) {
  List l;
  for (auto& x : s) l.emplace_back(x);
  return Value(std::move(l));
}

// The routine, argument values and names that would reach the database.
void ExpectCall(const Result<Rpc>& r, const db::RoutinePtr& routine, const std::vector<Value>& args,
                const Strings& pars) {
  // The ASSERT ends only this helper. The checks compare the chosen overload by pointer identity,
  // then the argument values and parameter names in the order they would be sent.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body.Routine, routine);
  EXPECT_EQ(r->Body.Args, args);
  EXPECT_EQ(r->Body.Pars, pars);
}

// An unknown routine name fails with PELK001. A known routine of type AGGREGATE fails with
// PELK032, and its message names that type.
TEST(Bind, UnknownRoutineAndRoutineType) {
  FakeDB db;
  db.Add("agg", {}, "AGGREGATE");
  EXPECT_EQ(CodeOf(New(Req("GET", "", {}, "", "nope"), db)), "PELK001");
  auto r = New(Req("GET", "", {}, "", "agg"), db);
  EXPECT_EQ(CodeOf(r), "PELK032");
  EXPECT_EQ(misc::FindWrapper(r.error())->Message, "Unrecognized routine type: AGGREGATE");
}

// Three overloads share the name f, and the keys of the JSON body choose among them.
TEST(Bind, JsonObjectBody) {
  FakeDB db;
  auto optional = db.Add("f", {{"a", "text"}});
  auto none = db.Add("f", {});
  auto two = db.Add("f", {{"n", "bigint", true}, {"s", "text"}, {"z", "json"}});

  // An empty object prefers the overload without parameters.
  ExpectCall(New(Post("application/json", "{}"), db), none, {}, {});
  // With no Content-Type the body is still read as JSON, and a null body with surrounding spaces
  // binds like an empty object.
  ExpectCall(New(Post("", " null "), db), none, {}, {});
  // Numbers keep every digit; nested values pass as they are; arguments follow parameter order.
  ExpectCall(New(Post("Application/JSON; charset=utf-8", R"({"z":{"k":[1,2.50]},"n":9007199254740993,"s":null})"), db),
             two, {Value(int64_t{9007199254740993}), Value(), Value(Map{{"k", Value(List{1, Decimal{"2.50"}})}})},
             {"n", "s", "z"});
  // An unrecognised media type is also read as JSON. {"a":"x"} fits only the overload with one
  // optional parameter, because the third overload requires n.
  ExpectCall(New(Post("text/x-unknown", R"({"a":"x"})"), db), optional, {Value("x")}, {"a"});

  // Each of these is refused with PELK007: an empty body, an array, a scalar, truncated JSON, and
  // two objects in a row. Under application/json an empty body does not count as {}.
  for (std::string bad : {"", "[1,2]", "5", "{\"a\":", "{} {}"}) {
    EXPECT_EQ(CodeOf(New(Post("application/json", bad), db)), "PELK007") << bad;
  }
  // A Content-Type with an empty subtype cannot be parsed and gives the same PELK007.
  EXPECT_EQ(CodeOf(New(Post("text/", "{}"), db)), "PELK007");

  // The unknown key q makes every overload fail to fit, and the error names the routine with the
  // request's keys in alphabetical order rather than body order.
  auto unknown = New(Req("POST", "", {{"X-JParams", "a"}, {"Content-Type", "application/json"}}, R"({"q":1,"a":"x"})"), db);
  EXPECT_EQ(CodeOf(unknown), "PELK003");
  EXPECT_EQ(misc::FindWrapper(unknown.error())->Message, "Routine f(a,q) doesn't exists in app cache");
}

// With no parameterless overload, an empty object binds to the overload whose parameters are all
// optional, skipping the one that requires a, and sends no arguments.
TEST(Bind, EmptyObjectWithoutParameterlessOverload) {
  FakeDB db;
  db.Add("f", {{"a", "text", true}});
  auto allOptional = db.Add("f", {{"a", "text"}, {"b", "text"}});
  ExpectCall(New(Post("application/json", "{}"), db), allOptional, {}, {});
}

// The upper-case datasource stores routine and parameter names in upper case, so lower-case
// request keys still match and parameter names come back upper-cased. The unknown query key q goes
// into the CLOB JPARAMS parameter as a JSON object whose key is upper-cased.
TEST(Bind, UpperCaseDatasource) {
  FakeDB db(true);
  auto r = db.Add("F", {{"A", "VARCHAR2"}, {"B", "NUMBER"}, {"JPARAMS", "CLOB"}});
  ExpectCall(New(Req("GET", "a=1"), db), r, {Strs({"1"})}, {"A"});
  ExpectCall(New(Post("application/json", R"({"b":2})"), db), r, {Value(2)}, {"B"});
  ExpectCall(New(Post("application/x-www-form-urlencoded", "a=x"), db), r, {Value("x")}, {"A"});
  ExpectCall(New(Req("GET", "a=1&q=2"), db), r, {Strs({"1"}), Value(R"({"Q":"2"})")}, {"A", "JPARAMS"});
}

// In f the unknown keys collapse into its json jparams parameter. In g every key names a
// parameter, so nothing collapses. h offers a varchar parameter named extra as a target and an
// integer p that cannot be one. k has no target, so unknown keys fail.
TEST(Bind, QueryCollapse) {
  FakeDB db;
  auto aj = db.Add("f", {{"a", "text"}, {"jparams", "jsonb"}});
  auto g = db.Add("g", {{"a", "text"}, {"b", "text"}, {"jparams", "jsonb"}});
  auto h = db.Add("h", {{"a", "text"}, {"p", "integer"}, {"extra", "character varying(100)"}});
  auto k = db.Add("k", {{"a", "text"}});

  struct Case {
    std::string name, proc, query, header;
    std::string code;
    db::RoutinePtr routine;
    std::vector<Value> args;
    Strings pars;
  } cases[] = {
      {"unknown key collapses", "f", "a=x&b=1", "", "ok", aj, {Strs({"x"}), Value(R"({"b":"1"})")}, {"a", "jparams"}},
      {"repeated key stays a list", "f", "b=1&b=2", "", "ok", aj, {Value(R"({"b":["1","2"]})")}, {"jparams"}},
      {"html escaped", "f", "b=%3C%26%3E", "", "ok", aj, {Value(R"({"b":"\u003c\u0026\u003e"})")}, {"jparams"}},
      {"header off", "f", "a=x&b=1", " OFF ", "PELK003", nullptr, {}, {}},
      {"header none", "f", "b=1", "none", "PELK003", nullptr, {}, {}},
      {"all keys known", "g", "a=x&b=1", "", "ok", g, {Strs({"x"}), Strs({"1"})}, {"a", "b"}},
      {"explicit jparams and unknown key", "f", "jparams=%7B%7D&b=1", "", "PELK033", nullptr, {}, {}},
      {"named target", "h", "a=x&z=1", "extra", "ok", h, {Strs({"x"}), Value(R"({"z":"1"})")}, {"a", "extra"}},
      {"named target of wrong type", "h", "z=1", "p", "PELK033", nullptr, {}, {}},
      {"named target missing", "h", "z=1", "nope", "PELK033", nullptr, {}, {}},
      {"no target parameter", "k", "a=x&z=1", "", "PELK003", nullptr, {}, {}},
      {"malformed query", "k", "a=%zz", "", "PELK007", nullptr, {}, {}},
  };
  // SCOPED_TRACE tags each failure with the case name, and the bound call is inspected only when
  // success is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty header field in a case means no X-JParams header at all, which is not the same as
    // the value "none".
    if (!c.header.empty()) headers.emplace_back("X-JParams", c.header);
    auto r = New(Req("GET", c.query, headers, "", c.proc), db);
    EXPECT_EQ(CodeOf(r), c.code);
    if (c.code == "ok") ExpectCall(r, c.routine, c.args, c.pars);
  }

  // Naming the integer parameter p as target is refused, and the message lists the type families a
  // target may have.
  auto wrongType = New(Req("GET", "z=1", {{"X-JParams", "p"}}, "", "h"), db);
  EXPECT_EQ(misc::FindWrapper(wrongType.error())->Message,
            "Invalid jparams target in routine h: parameter \"p\" has type \"integer\", "
            "expected json/jsonb/text/varchar/varchar2/clob");
  // An explicit jparams value combined with an unknown key is refused instead of being merged.
  auto given = New(Req("GET", "jparams=1&b=1"), db);
  EXPECT_EQ(misc::FindWrapper(given.error())->Message,
            "Invalid jparams target in routine f: parameter \"jparams\" is already provided explicitly");
}

// The first overload's jparams is an integer and so cannot be a target. That error is not
// returned, because the later overload with a json jparams fits.
TEST(Bind, CollapseErrorOfOneOverloadDoesNotHideALaterFit) {
  FakeDB db;
  db.Add("f", {{"a", "text"}, {"jparams", "integer"}});
  auto fits = db.Add("f", {{"a", "text"}, {"jparams", "json"}});
  ExpectCall(New(Req("GET", "a=1&b=2"), db), fits, {Strs({"1"}), Value(R"({"b":"2"})")}, {"a", "jparams"});
}

// A routine with two parameters named jparams is rejected outright. normalizeTypeName trims
// spaces, lower-cases, and drops a parenthesised size along with the space before it, but keeps
// inner spaces, as in "character varying".
TEST(Bind, JParamsHelpers) {
  db::Routine twice{"r", "FUNCTION", "s", std::nullopt, {{"jparams", "json", 1, false, false, ""}, {"jparams", "json", 2, false, false, ""}}};
  auto t = conventionalTarget(twice, false);
  ASSERT_FALSE(t);
  EXPECT_EQ(misc::FindWrapper(t.error())->Message, "Invalid jparams target in routine r: multiple \"jparams\" parameters");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {" VARCHAR2(100) ", "varchar2"}, {"character varying (20)", "character varying"}, {"JSONB", "jsonb"}}) {
    EXPECT_EQ(normalizeTypeName(in), out);
  }
}

// A raw body binds to the overload with one parameter of the matching kind: text/plain goes to
// body (text), and octet-stream goes to data (bytea), wrapped through GetBlobType. With Prefer:
// params=single-object even a JSON array passes as unparsed text.
TEST(Bind, RawBodies) {
  FakeDB db;
  db.Add("f", {{"a", "text"}, {"b", "text"}});
  auto text = db.Add("f", {{"body", "text"}});
  auto blob = db.Add("f", {{"data", "bytea"}});
  db.Add("two", {{"a", "text"}, {"b", "text"}});

  ExpectCall(New(Post("text/plain; charset=utf-8", "hello <b>"), db), text, {Value("hello <b>")}, {"body"});
  ExpectCall(New(Req("POST", "", {{"Content-Type", "application/json"}, {"Prefer", "params=single-object"}}, "[1]"), db),
             text, {Value("[1]")}, {"body"});
  std::string bytes("\0\x01\xff", 3);
  http::Request upload = Post("application/octet-stream", bytes);
  // rpc::New is called on an lvalue here, so the test can check afterwards that the body was moved
  // out of the request.
  ExpectCall(rpc::New(upload, db), blob, {Value(List{Value("blob"), Value(Bytes{bytes})})}, {"data"});
  EXPECT_TRUE(upload.body.empty()) << "a large body must not be held twice: it moves into the call";

  // Routine two has two text parameters and no single-parameter overload, so text and binary
  // bodies both fail with PELK002. For text, the hint lists the accepted single-parameter types.
  auto none = New(Req("POST", "", {{"Content-Type", "text/plain"}}, "x", "two"), db);
  EXPECT_EQ(CodeOf(none), "PELK002");
  EXPECT_EQ(misc::FindWrapper(none.error())->Hint, "Make sure that routine has single parameter of type [text json jsonb]");
  EXPECT_EQ(CodeOf(New(Req("POST", "", {{"Content-Type", "application/octet-stream"}}, "x", "two"), db)), "PELK002");
}

TEST(Bind, UrlencodedForm) {
  FakeDB db;
  auto ab = db.Add("f", {{"a", "text"}, {"b", "text"}});
  auto variadic = db.Add("v", {{"x", "text"}, {"v", "text", false, true}});
  const std::string form = "application/x-www-form-urlencoded";

  // An empty form value is left out: b= sends no argument, and f binds with a alone.
  ExpectCall(New(Post(form, "a=1&b="), db), ab, {Value("1")}, {"a"});
  // For the same key the body value wins over the query value, and + becomes a space. A key found
  // only in the query (b) still binds, as a scalar.
  ExpectCall(New(Post(form, "a=body+text", "a=query&b=q"), db), ab, {Value("body text"), Value("q")}, {"a", "b"});
  // Variadic arguments come first, with every value.
  ExpectCall(New(Req("POST", "", {{"Content-Type", form}}, "x=2&v=1&v=3", "v"), db), variadic,
             {Strs({"1", "3"}), Value("2")}, {"v", "x"});

  // A malformed percent escape fails with PELK009, whether it is in the form body or in the query.
  EXPECT_EQ(CodeOf(New(Post(form, "a=%zz"), db)), "PELK009");
  EXPECT_EQ(CodeOf(New(Post(form, "a=1", "b=%"), db)), "PELK009");
  // "a=" plus (10<<20)-2 bytes makes a body of exactly 10<<20 = 10485760 bytes, which binds. One
  // byte more, 10485761, is refused with PELK009.
  EXPECT_EQ(CodeOf(New(Post(form, "a=" + std::string((10 << 20) - 2, 'x')), db)), "ok");
  EXPECT_EQ(CodeOf(New(Post(form, "a=" + std::string((10 << 20) - 1, 'x')), db)), "PELK009");
  // c names no parameter of f, so no overload fits.
  auto unknown = New(Post(form, "c=1&a=2"), db);
  EXPECT_EQ(CodeOf(unknown), "PELK003");
  EXPECT_EQ(misc::FindWrapper(unknown.error())->Message, "Routine f(a,c) doesn't exists in app cache");
}

// Builds one text field x and two files, both in field f, separated by the boundary zz; the second
// file has no Content-Type.
std::string MultipartBody() {
  return "--zz\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue\r\n"
         "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"one.txt\"\r\nContent-Type: text/plain\r\n\r\n"
         "first file\r\n"
         "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"two.bin\"\r\n\r\n"
         "second file, longer\r\n"
         "--zz--\r\n";
}

// A query value beats the form field of the same name, so x is "query first", not "value". File
// parts are not arguments: they come back in Files in body order, and a file with no Content-Type
// gets an empty MimeType.
TEST(Bind, Multipart) {
  FakeDB db;
  auto xq = db.Add("f", {{"x", "text"}, {"q", "text"}});
  const std::string ct = "multipart/form-data; boundary=zz";

  auto r = New(Post(ct, MultipartBody(), "q=from+query&x=query+first"), db);
  ExpectCall(r, xq, {Value("query first"), Value("from query")}, {"x", "q"});
  ASSERT_EQ(r->Body.Files.size(), 2u);
  EXPECT_EQ(r->Body.Files[0].Name, "f");
  EXPECT_EQ(r->Body.Files[0].FileName, "one.txt");
  EXPECT_EQ(r->Body.Files[0].MimeType, "text/plain");
  EXPECT_EQ(r->Body.Files[0].Content, "first file");
  EXPECT_EQ(r->Body.Files[1].FileName, "two.bin");
  EXPECT_EQ(r->Body.Files[1].MimeType, "");
  EXPECT_EQ(r->Body.Files[1].Content, "second file, longer");

  // A multipart type without a boundary, a truncated body, and a bad escape in the query all fail
  // with PELK008, not the PELK009 used for urlencoded forms.
  EXPECT_EQ(CodeOf(New(Post("multipart/form-data", MultipartBody()), db)), "PELK008");
  EXPECT_EQ(CodeOf(New(Post(ct, "--zz\r\nbroken"), db)), "PELK008");
  EXPECT_EQ(CodeOf(New(Post(ct, MultipartBody(), "a=%"), db)), "PELK008");
  // g has only y, so the field x matches no parameter.
  db.Add("g", {{"y", "text"}});
  EXPECT_EQ(CodeOf(New(Req("POST", "", {{"Content-Type", ct}}, MultipartBody(), "g"), db)), "PELK003");

  FakeDB upper(true);
  auto X = upper.Add("F", {{"X", "VARCHAR2"}});
  // On the upper-case datasource the field x binds to parameter X.
  ExpectCall(New(Post(ct, MultipartBody()), upper), X, {Value("value")}, {"X"});
}

// Only POST requests with a parseable multipart/form-data type spool uploads, and the type is
// matched case-insensitively. Other multipart subtypes, other types, a missing header, an
// unparsable type, and a GET request with the right header all return false.
TEST(Bind, OnlyPostedMultipartFormsSpoolUploads) {
  struct Case {
    http::Request req;
    bool spools;
  };
  const Case cases[] = {
      {Post("multipart/form-data; boundary=zz", MultipartBody()), true},
      {Post("Multipart/Form-Data; boundary=zz", MultipartBody()), true},
      {Post("multipart/mixed; boundary=zz", ""), false},
      {Post("application/json", "{}"), false},
      {Post("", "{}"), false},
      {Post("multipart/form-data; =", ""), false},
      {Req("GET", "x=1", {{"Content-Type", "multipart/form-data; boundary=zz"}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpoolsUploads(c.req), c.spools) << c.req.method << " " << c.req.headers.Get("Content-Type");
  }
}

// The files are 10 and 19 bytes, so the 12-byte budget cannot hold the second one or the two
// together. Both still come back whole. Match must run on the builder before Build.
TEST(Bind, MultipartFilesBeyondTheMemoryBudgetComeBackWhole) {
  FakeDB db;
  db.Add("f", {{"x", "text"}});
  http::Request r = Post("multipart/form-data; boundary=zz", MultipartBody());
  auto candidates = db.GetProceduresByName("f");
  multipartBuilder b(r, {.maxMemory = 12});
  ASSERT_TRUE(b.Match(*candidates, db));
  auto body = b.Build(db);
  ASSERT_TRUE(body) << body.error().Text();
  ASSERT_EQ(body->Files.size(), 2u);
  EXPECT_EQ(body->Files[0].Content, "first file");
  EXPECT_EQ(body->Files[1].Content, "second file, longer");
}

}  // namespace
}  // namespace pelk::rpc

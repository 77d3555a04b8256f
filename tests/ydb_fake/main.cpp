// The fake YDB server as a program, for the end-to-end tests and the export
// benchmark.
//
//   ydb_fake_server CONFIG.json [STATEMENTS.log]
//
// CONFIG: {"database": "/local", "endpoints": 1, "user": "", "password": "",
//          "partRows": 2,
//          "tables": {"name": {"columns": [["id", "Int32"], ...],
//                              "rows": [[1, ...], ...]}},
//          "generated": {"name": 1000000},
//          "discovery": ["host:port", ...],
//          "execFaults": [{"status": "UNDETERMINED", "issue": "..."}, ...]}
// Row values are JSON: numbers for the integer, floating and date types
// (days, seconds or microseconds), text for the text types, null for an
// empty Optional.  A generated table has six columns (id Int64, qty Int32,
// title Utf8, comment Utf8, made Timestamp, score Optional<Double>, NULL in
// every third row) and makes its rows as they are sent.  "discovery" is
// what ListEndpoints names instead of the server itself; each of
// "execFaults" answers one statement, in order, with that status.  A table
// name with "/" is a table below a directory.
// Prints "listening <address>" once it serves, appends each statement as a
// JSON line {"text", "params": {"$p1": {"type", "value"}}, "tx"} to
// STATEMENTS.log (a list of rows as a list of objects), and runs until its
// standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "db/ydb/grpc/wire.h"
#include "fake_server.h"
#include "json/json.h"

using namespace pelk;
using namespace pelk::db::ydb;

namespace {

Result<TypedValue> FromJson(const Value& v, const Type& t) {
  if (v.IsNull()) {
    if (t.optional == 0) return Fail("null for a column of type " + t.Text());
    return TypedValue::EmptyOptional(t.Base());
  }
  TypedValue out{t, std::monostate{}};
  switch (t.id) {
    case TypeId::kBool: out.data = v.IsBool() && v.AsBool(); break;
    case TypeId::kFloat:
    case TypeId::kDouble:
      // The reader keeps a fraction as its digits.
      if (v.IsInt()) {
        out.data = static_cast<double>(v.AsInt());
      } else if (v.IsDecimal()) {
        out.data = std::stod(v.AsDecimal().text);
      } else {
        return Fail("not a number: " + json::FormatV(v));
      }
      break;
    case TypeId::kUint8:
    case TypeId::kUint16:
    case TypeId::kUint32:
    case TypeId::kUint64:
    case TypeId::kDate:
    case TypeId::kDatetime:
    case TypeId::kTimestamp:
      if (!v.IsInt()) return Fail("not an integer: " + json::FormatV(v));
      out.data = static_cast<uint64_t>(v.AsInt());
      break;
    default:
      if (v.IsInt()) {
        out.data = v.AsInt();
      } else if (v.IsString()) {
        out.data = v.AsString();
      } else {
        return Fail(fmt::format("no value of type {} from {}", t.Text(), json::FormatV(v)));
      }
  }
  return out;
}

Result<testing::FakeTable> TableFromJson(const Value& described) {
  testing::FakeTable table;
  std::vector<Type> types;
  for (const Value& c : described.AsMap().at("columns").AsList()) {
    Result<Type> t = ParseType(c.AsList().at(1).AsString());
    if (!t) return Fail(t.error());
    Ydb::Column* col = &table.columns.emplace_back();
    col->set_name(c.AsList().at(0).AsString());
    wire::EncodeType(*t, col->mutable_type());
    types.push_back(*t);
  }
  for (const Value& r : described.AsMap().at("rows").AsList()) {
    Ydb::Value& row = table.rows.emplace_back();
    for (size_t i = 0; i < types.size(); ++i) {
      Result<TypedValue> v = FromJson(r.AsList().at(i), types[i]);
      if (!v) return Fail(v.error());
      wire::EncodeValue(*v, row.add_items());
    }
  }
  return table;
}

testing::FakeTable Generated(size_t count) {
  testing::FakeTable table;
  const std::pair<const char*, const char*> columns[] = {{"id", "Int64"},       {"qty", "Int32"},
                                                         {"title", "Utf8"},     {"comment", "Utf8"},
                                                         {"made", "Timestamp"}, {"score", "Optional<Double>"}};
  for (const auto& [name, type] : columns) {
    Ydb::Column* col = &table.columns.emplace_back();
    col->set_name(name);
    wire::EncodeType(*ParseType(type), col->mutable_type());
  }
  table.count = count;
  table.generate = [](size_t i, Ydb::Value* row) {
    row->add_items()->set_int64_value(static_cast<int64_t>(i + 1));
    row->add_items()->set_int32_value(static_cast<int32_t>(i % 1000));
    row->add_items()->set_text_value(fmt::format("title {}", i + 1));
    row->add_items()->set_text_value(fmt::format("a somewhat longer comment for row {}", i + 1));
    row->add_items()->set_uint64_value(1'577'836'800'000'000ULL + i * 1'000'000ULL);
    if (i % 3 == 0) {
      row->add_items()->set_null_flag_value(google::protobuf::NULL_VALUE);
    } else {
      row->add_items()->set_double_value(static_cast<double>(i) * 1.25);
    }
  };
  return table;
}

// A value as the log shows it: a primitive by ToValue (a Decimal as its
// digits, a Uuid as its text, an Interval as its microseconds), a list of
// structs as a list of objects; nullopt for a value that does not fit its
// type.
std::optional<Value> Shown(const Ydb::Type& type, const Ydb::Value& value) {
  if (type.has_list_type() && type.list_type().item().has_struct_type()) {
    const auto& members = type.list_type().item().struct_type().members();
    List rows;
    for (const Ydb::Value& item : value.items()) {
      if (item.items_size() != members.size()) return std::nullopt;
      Map row;
      for (int i = 0; i < members.size(); ++i) {
        std::optional<Value> v = Shown(members[i].type(), item.items(i));
        if (!v) return std::nullopt;
        row[members[i].name()] = std::move(*v);
      }
      rows.emplace_back(std::move(row));
    }
    return Value(std::move(rows));
  }
  Result<Type> t = wire::DecodeType(type);
  TypedValue v;
  if (!t || !wire::DecodeValue(value, *t, v)) return std::nullopt;
  // Decimals keep their digits as text, so that the log shows them exactly.
  if (t->id == TypeId::kDecimal && !v.IsNull()) return Value(ToValue(v).AsDecimal().text);
  return ToValue(v);
}

// A statement as the log shows it.
std::string Logged(const testing::ExecRecord& r) {
  Map params;
  for (const auto& [name, p] : r.request.parameters()) {
    Map entry{{"type", Value(wire::TypeText(p.type()))}};
    if (std::optional<Value> v = Shown(p.type(), p.value())) entry["value"] = std::move(*v);
    params[name] = Value(std::move(entry));
  }
  const auto& tx = r.request.tx_control();
  Map out{{"text", Value(r.request.query_content().text())},
          {"params", Value(std::move(params))},
          {"tx", Value(Map{{"serializable", Value(tx.begin_tx().has_serializable_read_write())},
                           {"commit", Value(tx.commit_tx())}})}};
  return json::Marshal(Value(std::move(out))).value_or("{}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ydb_fake_server CONFIG.json [STATEMENTS.log]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Result<Value> config = json::Parse(text);
  if (!config || !config->IsMap()) {
    std::cerr << "bad config: " << (config ? "not an object" : config.error().Text()) << "\n";
    return 2;
  }
  const Map& c = config->AsMap();
  auto str = [&c](const char* key, const char* def) {
    auto it = c.find(key);
    return it != c.end() && it->second.IsString() ? it->second.AsString() : std::string(def);
  };
  auto number = [&c](const char* key, int64_t def) {
    auto it = c.find(key);
    return it != c.end() && it->second.IsInt() ? it->second.AsInt() : def;
  };
  auto map = [&c](const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->second.IsMap() ? it->second.AsMap() : Map();
  };

  std::mutex log_mu;
  std::ofstream log;
  if (argc > 2) log.open(argv[2], std::ios::app);
  testing::FakeYdbServer::Options o;
  o.database = str("database", "/local");
  o.endpoints = static_cast<int>(number("endpoints", 1));
  o.user = str("user", "");
  o.password = str("password", "");
  o.part_rows = static_cast<size_t>(number("partRows", 2));
  o.on_execute = [&](const testing::ExecRecord& r) {
    if (!log.is_open()) return;
    std::lock_guard lock(log_mu);
    log << Logged(r) << '\n' << std::flush;
  };
  testing::FakeYdbServer server(o);
  for (const auto& [name, described] : map("tables")) {
    Result<testing::FakeTable> t = TableFromJson(described);
    if (!t) {
      std::cerr << "table " << name << ": " << t.error().Text() << "\n";
      return 2;
    }
    server.AddTable(name, std::move(*t));
  }
  for (const auto& [name, count] : map("generated")) {
    server.AddTable(name, Generated(static_cast<size_t>(count.AsInt())));
  }
  if (auto it = c.find("discovery"); it != c.end() && it->second.IsList()) {
    std::vector<std::string> addresses;
    for (const Value& a : it->second.AsList()) addresses.push_back(a.AsString());
    server.SetDiscovery(std::move(addresses));
  }
  if (auto it = c.find("execFaults"); it != c.end() && it->second.IsList()) {
    for (const Value& f : it->second.AsList()) {
      const Map& m = f.AsMap();
      Ydb::StatusIds::StatusCode status = Ydb::StatusIds::SUCCESS;
      if (!Ydb::StatusIds::StatusCode_Parse(m.at("status").AsString(), &status)) {
        std::cerr << "unknown status " << m.at("status").AsString() << "\n";
        return 2;
      }
      auto issue = m.find("issue");
      server.FailExecute(testing::ExecFault::Answer(0, status, issue != m.end() ? issue->second.AsString() : ""));
    }
  }
  std::cout << "listening " << server.Address(0) << std::endl;
  while (std::cin.get() != EOF) {
  }
  return 0;
}

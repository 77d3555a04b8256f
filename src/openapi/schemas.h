// The pieces of the API description that other descriptions of the same
// catalogue reuse (the MCP tools among them), so that a routine's parameters
// and a table's columns have one JSON Schema wherever they are described.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "json/value.h"
#include "openapi/document.h"

namespace pelk::openapi {

// Whether the RPC endpoint can call `r` on a datasource of kind `kind`: a
// function or procedure whose required parameters all have names; not a
// function returning a VARRAY, nor, on Oracle and Firebird, a procedure
// with an output parameter.
bool Callable(const db::Routine& r, const std::string& kind);

// The overloads of one routine name that Callable accepts, in catalogue order.
std::vector<const db::Routine*> CallableOverloads(const std::vector<db::RoutinePtr>& named, const std::string& kind);

// "name(a integer, b text = default) returns t": an overload as a reader knows it.
std::string Signature(const db::Routine& r);

// What calling `overloads` (one name, non-empty) does: the signatures and
// the routines' comments.
std::string RoutineDescription(const std::vector<const db::Routine*>& overloads);

// The JSON object a POST to the RPC endpoint sends for `overloads` (one
// name, non-empty): per overload an object with one property per named
// parameter, "required" for the parameters without a default, no other
// members, described by its signature; several overloads as "oneOf".
Value JsonBodySchema(const Source& src, const std::vector<const db::Routine*>& overloads);

// A row of `table` as the gateway writes it: one member per column,
// nullable columns with null added to their type, comments as descriptions.
Value RowSchema(const Source& src, const db::TableInfo& table);
// A row as a request sends it: any of the columns, nothing else.
Value InputRowSchema(const Source& src, const db::TableInfo& table);

// Whether the DML endpoint can name the table (the identifier rule).
bool Reachable(const db::TableInfo& table);

// How a filter on a column is written in the URL query: operators,
// negation, lists and groups, as one paragraph.
extern const char* const kFilterHelp;

}  // namespace pelk::openapi

// Values in and out of PostgreSQL: decoding of text-format result cells by
// type OID into `Value`, encoding of `Value` arguments for a parameter of a
// known (or unknown) type, and the type names that row writers receive.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "db/postgres/conn.h"
#include "json/value.h"

namespace pelk::db::pg {

// The decoded value of a text-format cell of type `oid`: integers, floats,
// numeric as exact decimal text, bool, text, bytea, json/jsonb (numbers kept
// exact), date and timestamps as time points (timestamptz with the offset it
// was written in), arrays as lists; anything else as its text.
Value DecodeText(Oid oid, std::string_view text);

// Cell (row, col) of a result, NULL as null.
Value DecodeCell(const PGresult* res, int row, int col);

// The type's name ("int4", "text", "_int4", "timestamptz"...), or "UNKNOWN".
std::string TypeName(Oid oid);

// Appends `v` as an argument for a parameter of type `oid` (0 when the server
// infers it): bytes and strings bound to bytea go in binary form, lists become
// an array literal (JSON text for json, jsonb and text targets), maps and raw
// JSON their JSON text, time points RFC 3339, the rest their plain text.
void AddParam(Params& params, const Value& v, Oid oid);

// The JSON Schema of a value of the type named `type` as the gateway writes
// it: a catalogue name (format_type's "integer", "timestamp with time zone",
// "text[]") or a type's own name ("int4", "timestamptz", "_text").  Dates and
// timestamps are written as RFC 3339 instants; bytea as base64; json and
// jsonb, records and unknown types as any JSON value.
Value JsonSchemaOf(std::string_view type);

// The PostgreSQL array literal of a list.
std::string ArrayLiteral(const List& list);

}  // namespace pelk::db::pg

// Binding an RPC request to one overload of a stored routine.
//
// `New` looks up the overloads of the routine named by the route variable
// "proc", chooses how to read the arguments from the method and Content-Type
// (URL query, JSON object, form, multipart form with files, raw text or bytes),
// picks the overload that accepts them and builds the call.  Stateless: safe
// to call from many request tasks at once.
#pragma once

#include "db/db.h"
#include "http/request.h"
#include "misc/result.h"

namespace pelk::rpc {

// A bound call, ready for DB::ExecuteRequest.
struct Rpc {
  db::RpcBody Body;
};

// Every error a request can cause is a misc::ErrorWrapper: "PELK001" unknown
// routine; "PELK002" no single-parameter overload for a raw body; "PELK003" no
// overload accepts the names; "PELK007" unreadable body or Content-Type;
// "PELK008" bad multipart body; "PELK009" bad form; "PELK010" unreadable
// upload; "PELK032" unknown routine type; "PELK033" unusable X-JParams target.
// A raw text or byte body is moved into the call: r.body is empty afterwards.
Result<Rpc> New(http::Request& r, const db::DB& db);

// Whether New writes the request's uploads to temporary files (a multipart
// form posted), which is disk work while binding.
bool SpoolsUploads(const http::Request& r);

}  // namespace pelk::rpc

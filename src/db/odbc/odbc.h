// ODBC sessions behind the generic connection interface (odbc/conn.h).
//
// Sessions are opened through unixODBC's driver manager by driver name and
// connection string.  Text travels as UTF-16 (SQL_C_WCHAR) both ways, so
// Unicode survives whatever the driver's own character set is; long text and
// binary columns are read in pieces, so a value of any size needs no buffer of
// its size.  Errors carry every diagnostic record of the driver (SQLSTATE,
// native code, message); the first record is also reachable as a
// misc::DatabaseError (Code = SQLSTATE, Number = native code).  A session
// whose link failed (SQLSTATE class 08, or the driver reports the connection
// dead) says so through Conn::Broken.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/odbc/conn.h"

namespace pelk::db::odbc {

struct Options {
  // The complete connection string, DRIVER keyword included (see ConnectionString).
  std::string connection_string;
  // The statement Conn::Ping runs.
  std::string ping = "SELECT 1";
};

// How a driver reads a connection-string value written in braces.
enum class Braces {
  kDoubled,  // ODBC's own rule: a "}" inside is written "}}" (psqlODBC, Microsoft's drivers)
  kFreeTDS,  // the value ends at the first "}" that ";" or the end follows; "}" stands as it is
};

// "DRIVER={driver};KEY=value;..." with every value that holds ';', braces or
// blanks at its ends written in braces, so that a password can never add
// keywords of its own.  With kFreeTDS a value holding "};" cannot be
// written and is refused, naming its keyword.
Result<std::string> ConnectionString(std::string_view driver,
                                     const std::vector<std::pair<std::string, std::string>>& keywords,
                                     Braces braces = Braces::kDoubled);

// The error of a failed driver call as this layer reports it: "<what>:
// <message> (SQLSTATE s, native n)", with a misc::DatabaseError cause that
// holds the three parts.
Error DriverError(std::string_view what, const std::string& sqlstate, int64_t native, const std::string& message);

// Opens one session.  Connecting waits at most five seconds, less when the
// context's deadline is nearer.  Fails with the driver's diagnostics.
Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Options& options);

// An opener for ConnPool that calls Open with these options.
ConnPool::Opener Opener(Options options);

}  // namespace pelk::db::odbc

// Routine matching and the printed routine list, shared by every adapter
// that serves stored routines.  Pure functions: safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db {

// Whether `routine` can take a call whose arguments carry exactly `names`.
// With `upper` set the names are compared upper-cased (Oracle, Firebird); a
// name that only matches as the request spelled it then refuses the routine.
// A parameter with `Req` set must be named.  Works on sorted copies; the
// routine is not changed.
bool HasParams(const Routine& routine, const std::vector<std::string>& names, bool upper);

// The catalogue as the routine cache holds it: each routine's parameters
// sorted by position, the routines of one name together in catalogue order.
// Stops with "fill routines cache canceled: ..." when `ctx` ends first.
Result<RoutineCache::Map> groupRoutines(const Context& ctx, std::vector<Routine> routines);

// One line describing the routine: "%-10s %s (%s) RETURN %s" with the type,
// the name, "type name" of each parameter joined by commas, and the return type.
std::string Print(const Routine& routine);

// Prints the sorted lines of all routines of all names to `out`, or a
// "procedures and functions not found" notice when there are none.
void PrintProceduresAndFunctions(const std::vector<std::vector<RoutinePtr>>& all, std::FILE* out = stdout);

// Replaces the content of `cache` with `routines` grouped by name, overloads
// in catalogue order, each routine's parameters sorted by position.  The
// context is checked before each routine: a load that ends early fails with
// "fill routines cache canceled: ..." and leaves the cache as it was.
Status fillRoutineCache(const Context& ctx, std::vector<Routine> routines, RoutineCache& cache);

}  // namespace pelk::db

/*
 * Matches a request's parameter names against a routine, groups catalogue rows into a map from
 * name to overloads, and prints the routine list. fillRoutineCache runs groupRoutines, which sorts
 * each routine's parameters by position, and replaces the whole cache only when the grouping was
 * not cancelled. HasParams sorts its own copies, so it accepts a routine in any parameter order.
 */
#include "db/routine.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelk::db {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Walks the sorted names and the name-sorted parameters together: each name must meet an equal
// parameter, and any parameter passed over must be optional. With parameters a (required), b
// (optional) and c (required), the names {c, a} match, but {a} fails because c is left unmatched.
bool HasParams(const Routine& routine, const std::vector<std::string>& names, bool upper) {
  // More names than parameters can never all match.
  if (names.size() > routine.Params.size()) return false;

  // Each compared name keeps the spelling the request gave, so that a name
  // matching only before upper-casing can be told apart from a missing one.
  struct Name {
    std::string compared;
    const std::string* given;
  };
  std::vector<Name> sorted_names;
  sorted_names.reserve(names.size());
  for (const std::string& n : names) sorted_names.push_back({upper ? Upper(n) : n, &n});
  std::sort(sorted_names.begin(), sorted_names.end(),
            [](const Name& a, const Name& b) { return a.compared < b.compared; });

  std::vector<const Parameter*> params;
  params.reserve(routine.Params.size());
  for (const Parameter& p : routine.Params) params.push_back(&p);
  std::stable_sort(params.begin(), params.end(),
                   [](const Parameter* a, const Parameter* b) { return a->Name < b->Name; });

  size_t j = 0;
  for (size_t i = 0; i < sorted_names.size();) {
    if (j >= params.size()) return false;
    const Parameter& p = *params[j];
    if (sorted_names[i].compared == p.Name) {
      ++i;
      ++j;
    } else if (*sorted_names[i].given == p.Name) {
      return false;
    } else if (p.Req) {
      return false;
    } else {
      ++j;
    }
  }
  for (; j < params.size(); ++j) {
    if (params[j]->Req) return false;
  }
  return true;
}

Result<RoutineCache::Map> groupRoutines(const Context& ctx, std::vector<Routine> routines) {
  RoutineCache::Map fresh;
  for (Routine& r : routines) {
    // Checked before each routine. On cancellation the cache keeps its old contents, because
    // fillRoutineCache replaces it only on success.
    if (ctx.Done()) return Fail(Error::Wrap("fill routines cache canceled", ctx.Err()));
    std::stable_sort(r.Params.begin(), r.Params.end(),
                     [](const Parameter& a, const Parameter& b) { return a.Pos < b.Pos; });
    // Overloads keep the order of the input rows.
    fresh[r.Name].push_back(std::make_shared<const Routine>(std::move(r)));
  }
  return fresh;
}

std::string Print(const Routine& routine) {
  std::string params;
  for (const Parameter& p : routine.Params) {
    params += p.Type;
    params += ' ';
    params += p.Name;
    params += ',';
  }
  while (!params.empty() && params.back() == ',') params.pop_back();
  return fmt::format("{:<10} {} ({}) RETURN {}", routine.Type, routine.Name, params, routine.RetType.value_or(""));
}

void PrintProceduresAndFunctions(const std::vector<std::vector<RoutinePtr>>& all, std::FILE* out) {
  std::vector<std::string> lines;
  for (const auto& overloads : all) {
    for (const RoutinePtr& r : overloads) lines.push_back(Print(*r));
  }
  if (lines.empty()) {
    fmt::print(out, "\nprocedures and functions not found\n\n");
    std::fflush(out);
    return;
  }
  // The lines are sorted, so the listing does not depend on the order of all.
  std::sort(lines.begin(), lines.end());
  std::string text = "list of available procedures and functions:\n\n";
  for (const std::string& l : lines) {
    text += l;
    text += '\n';
  }
  text += '\n';
  fmt::print(out, "{}", text);
  std::fflush(out);
}

Status fillRoutineCache(const Context& ctx, std::vector<Routine> routines, RoutineCache& cache) {
  Result<RoutineCache::Map> fresh = groupRoutines(ctx, std::move(routines));
  if (!fresh) return Fail(fresh.error());
  cache.ReplaceAll(std::move(*fresh));
  return Ok();
}

}  // namespace pelk::db

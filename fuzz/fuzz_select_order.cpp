// The select list, order list, limit and offset from outside.  The first
// byte picks the dialect; the rest is a select list, an order list and a
// limit/offset pair separated by line feeds, each form-encoded into the URL
// query so that any bytes reach the parsers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/internal.h"
#include "sql_invariants.h"

namespace {

std::string FormEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string_view NextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* dialect = pelk::fuzz::DialectOf(data[0]);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view select = NextLine(in);
  std::string_view order = NextLine(in);
  std::string_view limit = NextLine(in);
  std::string_view offset = NextLine(in);

  if (auto col = pelk::query::getSelectResultColumn(select, "t")) {
    if (!pelk::fuzz::SqlCharactersAccepted(*col)) std::abort();
  }
  std::string query = "select=" + FormEncode(select) + "&order=" + FormEncode(order) + "&limit=" + FormEncode(limit) +
                      "&offset=" + FormEncode(offset);
  auto builder = pelk::query::NewQueryBuilderFromRequest({query, std::nullopt, ""}, dialect);
  if (auto q = builder.BuildAsSelect("t")) pelk::fuzz::CheckBuilt(*q);
  return 0;
}

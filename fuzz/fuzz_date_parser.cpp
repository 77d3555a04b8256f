// Arbitrary bytes through the date parser: no crash, no hang, no read past
// the input, and every answer a well-formed time point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "date_parser/date_parser.h"
#include "date_parser/parser.h"

namespace {

void check(const pelk::Result<pelk::TimePoint>& r) {
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return;
  }
  if (r->nanos < 0 || r->nanos >= 1'000'000'000) std::abort();
  if (r->offset_seconds < -25 * 3600 || r->offset_seconds > 25 * 3600) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = pelk::date_parser::ParseAny(text);
  check(first);
  // The parse keeps no state: the same text gives the same answer.
  auto second = pelk::date_parser::ParseAny(text);
  if (first.has_value() != second.has_value() || (first && *first != *second)) std::abort();
  // The direct ISO reader answers exactly as the general path does.
  if (pelk::TimePoint fast; pelk::date_parser::ReadIsoFast(text, fast)) {
    pelk::date_parser::parser p;
    p.datestr = text;
    auto general = pelk::date_parser::ScanAndRead(p);
    if (!general || *general != fast) std::abort();
  }
  check(pelk::date_parser::ParseAny(text, {pelk::date_parser::PreferMonthFirst(false),
                                           pelk::date_parser::RetryAmbiguousDateWithSwap(true)}));
  return 0;
}

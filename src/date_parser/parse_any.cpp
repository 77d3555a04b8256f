// The entry point: options, the scan with its rewrites, the final read and
// the retry of an ambiguous date with day and month swapped.
#include <utility>

#include "date_parser/parser.h"

namespace pelk::date_parser {

void parser::ResetScan() {
  ambiguousMD = false;
  monthName = false;
  fullMonth = false;
  hour12 = false;
  skip = 0;
  extra = 0;
  stray = 0;
  part1Len = 0;
  for (auto& f : fields) f = Span{};
  t.reset();
}

char* parser::Writable() {
  if (owned.data() != datestr.data() || owned.size() != datestr.size()) {
    std::string copy(datestr);
    owned = std::move(copy);
    datestr = owned;
  }
  return owned.data();
}

void parser::Rewrite(std::string text) {
  owned = std::move(text);
  datestr = owned;
  ResetScan();
}

void parser::DropPrefix(size_t len) {
  datestr.remove_prefix(len);
  ResetScan();
}

ParserOption PreferMonthFirst(bool preferMonthFirst) {
  return [preferMonthFirst](parser& p) -> Status {
    p.preferMonthFirst = preferMonthFirst;
    return Ok();
  };
}

ParserOption RetryAmbiguousDateWithSwap(bool retry) {
  return [retry](parser& p) -> Status {
    p.retryAmbiguousDateWithSwap = retry;
    return Ok();
  };
}

Result<TimePoint> ScanAndRead(parser& p) {
  const std::string_view original = p.datestr;
  // Every rewrite makes the text shorter, so this ends.
  for (;;) {
    auto end = Scan(p);
    if (!end) return Fail(end.error());
    if (*end == ScanEnd::kInstant) return *p.t;
    if (*end == ScanEnd::kFields) break;
  }
  auto t = FinalRead(p);
  if (!t && p.retryAmbiguousDateWithSwap && p.ambiguousMD &&
      t.error().Text().find("month out of range") != std::string::npos) {
    // The swapped reading keeps the zone rule of the first one (UTC unless the
    // text says otherwise): only day and month trade places.
    parser swapped;
    swapped.preferMonthFirst = !p.preferMonthFirst;
    swapped.datestr = original;
    return ScanAndRead(swapped);
  }
  return t;
}

Result<TimePoint> ParseAny(std::string_view text, std::initializer_list<ParserOption> options) {
  // No option changes how a text with a 4-digit year first is read.
  if (TimePoint t; ReadIsoFast(text, t)) return t;
  parser p;
  p.datestr = text;
  for (const auto& option : options) {
    if (option) (void)option(p);
  }
  return ScanAndRead(p);
}

}  // namespace pelk::date_parser

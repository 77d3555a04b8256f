/*
 * Blanks identifying metadata in the docProps parts of an XLSX package. ReplaceMetadata empties
 * the title, creator, subject and similar tags in core.xml and stamps created and modified with
 * the current local time; ReplaceCompany empties Company in app.xml. The rules are compiled once
 * into a static list on the first call.
 */
#include <re2/re2.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "xlsx_api/template.h"

namespace pelk::xlsx_api {

namespace {

struct Rule {
  Rule(const std::string& pattern, std::string repl, std::string o, std::string c)
      : re(pattern), replacement(std::move(repl)), open(std::move(o)), close(std::move(c)) {}
  RE2 re;
  std::string replacement;  // "" means: the current time between the tags
  std::string open, close;
};

// Builds the rules in a fixed order: six simple tags, lastModifiedBy (which may carry attributes),
// then the two timestamps, each replaced by its opening tag with xsi:type, the time and the
// closing tag.
std::vector<std::unique_ptr<Rule>> makeRules() {
  std::vector<std::unique_ptr<Rule>> rules;
  auto empty = [&](const std::string& pattern, const std::string& tag) {
    rules.push_back(std::make_unique<Rule>(pattern, "<" + tag + "></" + tag + ">", "", ""));
  };
  for (const char* tag : {"dc:title", "dc:creator", "dc:subject", "dc:description", "cp:category", "cp:keywords"}) {
    // Matches case-insensitively across lines; the body may hold no "</", so the match ends at the
    // first closing tag.
    empty(fmt::format("(?is)<{0}>(?:[^<]|<[^/])*?</{0}>", tag), tag);
  }
  empty("(?s)<cp:lastModifiedBy[^>]*>.*?</cp:lastModifiedBy>", "cp:lastModifiedBy");
  for (const char* tag : {"dcterms:created", "dcterms:modified"}) {
    rules.push_back(std::make_unique<Rule>(fmt::format("(?is)<{0}[^>]*>.*?</{0}>", tag), "",
                                           fmt::format("<{} xsi:type=\"dcterms:W3CDTF\">", tag),
                                           fmt::format("</{}>", tag)));
  }
  return rules;
}

}  // namespace

// ISO 8601 local time with its UTC offset, taken from tm_gmtoff. An offset of 0 gives a trailing
// "Z", and 5400 seconds gives "+01:30".
std::string CurrentTimeRfcToString() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string ReplaceMetadata(std::string_view core) {
  static const auto rules = makeRules();
  std::string s(core);
  std::string now;
  for (const auto& r : rules) {
    if (!r->replacement.empty()) {
      RE2::GlobalReplace(&s, r->re, r->replacement);
      continue;
    }
    // The time is read at most once per call, so created and modified get the same stamp.
    if (now.empty()) now = CurrentTimeRfcToString();
    RE2::GlobalReplace(&s, r->re, r->open + now + r->close);
  }
  return s;
}

std::string ReplaceCompany(std::string_view app) {
  // Every Company element, with any attributes, becomes an empty one.
  static const RE2 re("(?s)<Company[^>]*>.*?</Company>");
  std::string s(app);
  RE2::GlobalReplace(&s, re, "<Company></Company>");
  return s;
}

}  // namespace pelk::xlsx_api

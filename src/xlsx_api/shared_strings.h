// The shared-strings table of a workbook (xl/sharedStrings.xml).
//
// Texts are de-duplicated as they are added (64-bit FNV-1a of the content;
// the index remembers the entry last added under each hash) and handed out
// as indexes for cells of type "s".  Plain and rich (formatted-run) entries
// are kept.  All operations take the table's reader/writer lock, so a table
// may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/io.h"
#include "misc/result.h"

namespace pelk::xlsx_api {

struct RunProperties {
  bool Bold = false;
  bool Italic = false;
  bool Strike = false;
  bool Underline = false;
  std::string Color;
  double FontSize = 0;
  std::string FontName;
  int64_t Family = 0;
  int64_t Charset = 0;
  std::string VertAlign;
  bool operator==(const RunProperties&) const = default;
};

struct Run {
  std::string Text;
  std::optional<RunProperties> Props;  // absent: no formatting
  bool SpacePreserve = false;
};

struct SharedString {
  std::string plain;
  std::vector<Run> runs;
  uint64_t hash = 0;
  bool isRich = false;
  bool spacePreserve = false;
};

class SharedStrings {
 public:
  SharedStrings();
  SharedStrings(const SharedStrings&) = delete;
  SharedStrings& operator=(const SharedStrings&) = delete;

  // Cleans `text` (at most 32767 characters; control characters other than
  // tab, LF and CR become spaces; invalid UTF-8 bytes U+FFFD) and returns the
  // index of the equal plain entry, adding one when there is none.  Never fails.
  Result<int64_t> AddString(std::string_view text);
  // Returns the index of an equal rich entry (texts and all properties),
  // adding a copy of `runs` when there is none; -1 for an empty list.
  int64_t AddRichString(const std::vector<Run>& runs);
  // The text of entry `i` (a rich entry's runs joined) and true; "" and false
  // when `i` is out of range.
  std::pair<std::string, bool> Get(int64_t i) const;
  int64_t Count() const;

  // Writes the table as an sst element (no XML declaration) through a 4 MiB
  // buffer; returns the first write error.
  Status WriteTo(common::Output& out) const;

  // Adds every entry of an existing sst part, in document order.  Entries
  // read before an error stay.  Errors: "xml token error: %w" outside an
  // entry, "failed to parse <si> at index %d: %w" inside one.
  Status InitSharedStrings(std::string_view part);

 private:
  int64_t addEntry(SharedString s);

  std::vector<SharedString> items;
  std::unordered_map<uint64_t, int64_t> index;
  mutable std::shared_mutex mu;
};

}  // namespace pelk::xlsx_api

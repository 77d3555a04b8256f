// The length of a text as SQL Server and Oracle count national character
// values: UTF-16 code units, an invalid UTF-8 byte counting as one.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json.h"

namespace pelk::db::odbc {

inline size_t Utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = json::DecodeUtf8(s, i);
    i += len == 0 ? 1 : len;
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace pelk::db::odbc

// Reading a multipart/form-data body (RFC 7578) into form values and files.
//
// File data is kept in memory up to a budget; the rest goes to temporary
// files that are unlinked the moment they are created, so they disappear on
// every path, including a crash.  A `MultipartForm` owns its files; it is not
// safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_file.h"
#include "misc/result.h"

namespace pelk::rpc {

struct FormFile {
  std::string FileName;  // the client's name without directories
  std::string MimeType;  // the part's Content-Type, possibly empty
  std::string content;   // the data, when kept in memory
  std::unique_ptr<common::TempFile> spill;  // the data, when written to disk

  bool Spilled() const { return spill != nullptr; }
  // The file's bytes, wherever they are kept.
  Result<std::string> Read() const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;  // non-file fields, in arrival order per name
  std::map<std::string, std::vector<FormFile>> files;      // file fields, in arrival order per name
};

struct MultipartLimits {
  int64_t maxMemory = int64_t{32} << 20;      // file bytes kept in memory
  int64_t maxValueExtra = int64_t{10} << 20;  // non-file bytes allowed beyond maxMemory
  int maxParts = 1000;
  int maxHeaders = 10000;
};

// Parses `body` with the given boundary.  Errors ("multipart: ...") name what
// was wrong; the body is never trusted to be well formed.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits = {});

}  // namespace pelk::rpc

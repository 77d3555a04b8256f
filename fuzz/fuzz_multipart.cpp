// Multipart bodies from outside: the first line is the Content-Type value,
// the rest the body.  A small memory budget makes files spill to disk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/media_type.h"
#include "rpc/multipart_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view contentType = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::string boundary = "b";
  if (auto mt = pelk::rpc::ParseMediaType(contentType); mt) {
    if (auto it = mt->params.find("boundary"); it != mt->params.end()) boundary = it->second;
  }
  auto form = pelk::rpc::ParseMultipart(body, boundary, {.maxMemory = 64, .maxValueExtra = 1 << 16, .maxParts = 64});
  if (!form) return 0;
  size_t total = 0;
  for (const auto& [name, values] : form->values) {
    if (name.empty()) std::abort();
    for (const auto& v : values) total += v.size();
  }
  for (const auto& [name, files] : form->files) {
    for (const auto& f : files) {
      auto content = f.Read();
      if (!content) std::abort();  // a parsed file must always be readable
      if (f.FileName.empty() || (f.FileName != "/" && f.FileName.find('/') != std::string::npos)) std::abort();
      total += content->size();
    }
  }
  if (total > body.size()) std::abort();  // parts never hold more than the body sent
  return 0;
}

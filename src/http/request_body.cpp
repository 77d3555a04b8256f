#include "http/request_body.h"

#include <algorithm>

namespace pelk::http {
namespace {

// The least a body in memory grows by, so that a chunked body does not ask
// the budget for every chunk.
constexpr uint64_t kMinGrowth = 16 * 1024;

}  // namespace

Status RequestBody::Begin(std::optional<uint64_t> length) {
  declared_ = length;
  return Ok();
}

// Grows the memory to exactly `want` bytes, paid for first.  A fresh string
// gets the capacity it asks for, where growing one in place may round it up
// past what was paid.
bool RequestBody::reserve(uint64_t want) {
  if (want <= room_) return true;
  if (!share_.Grow((want - room_) * kCharge)) return false;
  std::string grown;
  grown.reserve(want);
  grown.append(text_);
  text_.swap(grown);
  room_ = want;
  return true;
}

Status RequestBody::Append(std::string_view data) {
  if (!spool_) {
    uint64_t need = text_.size() + data.size();
    // Room grows geometrically, as the string's own capacity would, but not
    // past the declared length, and by just what is needed when the budget
    // has no more: what the share pays for is what the string holds.
    uint64_t target = std::max({need, room_ * 2, kMinGrowth});
    if (declared_ && *declared_ >= need) target = std::min(target, *declared_);
    if (need <= room_ || reserve(target) || reserve(need)) {
      text_.append(data);
      return Ok();
    }
    if (auto s = spill(); !s) return s;
  }
  if (auto s = spool_->Append(data); !s) {
    failure_ = s.error();
    return s;
  }
  return Ok();
}

Status RequestBody::spill() {
  auto file = common::TempFile::Create();
  if (!file) {
    failure_ = file.error();
    return Fail(file.error());
  }
  if (auto s = (*file)->Append(text_); !s) {
    failure_ = s.error();
    return s;
  }
  spool_ = std::move(*file);
  std::string().swap(text_);
  share_.Release();
  room_ = 0;
  return Ok();
}

}  // namespace pelk::http

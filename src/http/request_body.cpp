#include "http/request_body.h"

#include <algorithm>

namespace pelk::http {
namespace {

// The least a body in memory grows by, so that a chunked body does not ask
// the budget for every chunk.
constexpr uint64_t kMinGrowth = 64 * 1024;

}  // namespace

Status RequestBody::Begin(std::optional<uint64_t> length) {
  if (!length || *length == 0 || reserve(*length)) return Ok();
  return spill();
}

bool RequestBody::reserve(uint64_t want) {
  if (want <= room_) return true;
  if (!share_.Grow((want - room_) * kCharge)) return false;
  room_ = want;
  text_.reserve(room_);
  return true;
}

Status RequestBody::Append(std::string_view data) {
  if (!spool_) {
    uint64_t need = text_.size() + data.size();
    // Room grows geometrically, as the string's own capacity would: what the
    // share pays for is then what the string holds.
    if (need <= room_ || reserve(std::max({need, room_ * 2, kMinGrowth}))) {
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

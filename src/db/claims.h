// The header pair that carries the caller's verified token claims.
#pragma once

#include <string_view>

#include "db/db.h"

namespace pelk::db {

// Its name.  Adapters that keep no other pair for DML statements still store
// this one, so that views, validation functions and row-level policies can
// rely on it.
inline constexpr std::string_view kClaimsPairName = "request.jwt.claims";

// The claims pair among `pairs`, or nullptr when the request carries none
// (token checks are off).
inline const Pair* ClaimsPair(const Pairs& pairs) {
  for (const Pair& p : pairs) {
    if (p.Name == kClaimsPairName) return &p;
  }
  return nullptr;
}

}  // namespace pelk::db

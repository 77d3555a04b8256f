// The parts of an error's public record that adapter tests check.
#pragma once

#include <string>

#include "misc/errors.h"

namespace pelk::testing {

// The public code of an error, "" when it carries no record.
inline std::string codeOf(const Error& e) {
  const misc::ErrorWrapper* w = misc::FindWrapper(e);
  return w ? w->Code : "";
}

// The text of the cause behind an error's public record.
inline std::string causeOf(const Error& e) {
  const misc::ErrorWrapper* w = misc::FindWrapper(e);
  return w && w->cause ? w->cause->Text() : "";
}

}  // namespace pelk::testing

// The HTTP handlers answer errors through the error model's writers.
#pragma once

#include "misc/handle_error.h"

namespace pelk::services {

using misc::handleDmlError;
using misc::handleError;

}  // namespace pelk::services

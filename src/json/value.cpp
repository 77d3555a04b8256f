/*
 * Converts any numeric Value to a double: ints are cast, decimals parsed by strtod, bools give 1
 * or 0, other kinds 0.
 */
#include "json/value.h"

#include <cstdlib>

namespace pelk {

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(AsInt());
    case Kind::kDouble: return AsDouble();
    case Kind::kDecimal: return std::strtod(AsDecimal().text.c_str(), nullptr);
    case Kind::kBool: return AsBool() ? 1 : 0;
    default: return 0;
  }
}

}  // namespace pelk

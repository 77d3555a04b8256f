// Number texts of the package parts.  Pure functions.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace pelk::xlsx_api {

// The shortest decimal text without exponent that reads back as `d`
// (42, 0.5, 1e21 as a 1 and 21 zeros); NaN, +Inf and -Inf for the rest.
inline void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The %g form: shortest digits, exponent form (at least two exponent digits)
// when the decimal exponent is below -4 or at least 6 (11, 10.5, 1e+06).
inline std::string formatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (d != 0 && (exp < -4 || exp >= 6)) return sci;
  std::string out;
  appendNumber(out, d);
  return out;
}

}  // namespace pelk::xlsx_api

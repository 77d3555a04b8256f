// UTF-8 decoding with the strict rules of well-formed UTF-8 (no surrogates,
// no overlong forms).  Pure functions.
#pragma once

#include <cstddef>

namespace pelk::xlsx_api {

// Decodes one character at `p` (with `n` bytes available).  Returns its
// width, or 0 when the first byte does not start a well-formed sequence.
inline size_t decodeUtf8(const char* p, size_t n, char32_t* out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *out = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    *out = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *out = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// Number of characters (code points; an invalid byte counts as one).
inline size_t utf8Count(const char* p, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++count) {
    char32_t r;
    size_t w = decodeUtf8(p + i, n - i, &r);
    i += w == 0 ? 1 : w;
  }
  return count;
}

}  // namespace pelk::xlsx_api

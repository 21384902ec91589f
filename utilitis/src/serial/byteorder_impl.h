// Internal: the little-endian payloads the in-memory devices and ISXF
// write and read.
#ifndef VORN_SERIAL_BYTEORDER_IMPL_H
#define VORN_SERIAL_BYTEORDER_IMPL_H

#include <float.h>
#include <stdint.h>
#include <string.h>

#include "strings/exspec.h"

namespace Vorn {
namespace IMPL {

// ---- little-endian payloads ----
inline void LePut16(unsigned char* p, uint16_t v) VN_NOTHROW {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void LePut32(unsigned char* p, uint32_t v) VN_NOTHROW {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void LePut64(unsigned char* p, uint64_t v) VN_NOTHROW {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t LeGet16(const unsigned char* p) VN_NOTHROW {
  return uint16_t(p[0] | (uint16_t(p[1]) << 8));
}
inline uint32_t LeGet32(const unsigned char* p) VN_NOTHROW {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t LeGet64(const unsigned char* p) VN_NOTHROW {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// x87 extended value: bytes 0..7 significand, 8..9 sign and exponent; the
// six pad bytes are written as zeros and ignored when read.
static_assert(LDBL_MANT_DIG == 64, "long double is the x87 80-bit format");
inline void LePutLongDouble(unsigned char* p, const long double& v) VN_NOTHROW {
  unsigned char raw[sizeof(long double)];
  memcpy(raw, &v, sizeof raw);
  uint64_t sig;
  uint16_t se;
  memcpy(&sig, raw, 8);
  memcpy(&se, raw + 8, 2);
  LePut64(p, sig);
  LePut16(p + 8, se);
  memset(p + 10, 0, 6);
}
inline long double LeGetLongDouble(const unsigned char* p) VN_NOTHROW {
  unsigned char raw[sizeof(long double)] = {};
  uint64_t sig = LeGet64(p);
  uint16_t se = LeGet16(p + 8);
  memcpy(raw, &sig, 8);
  memcpy(raw + 8, &se, 2);
  long double v;
  memcpy(&v, raw, sizeof v);
  return v;
}

}  // namespace IMPL
}  // namespace Vorn

#endif

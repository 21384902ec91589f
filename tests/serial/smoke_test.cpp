/*
 * Writes one Int8 through a writer over an empty buffer and expects two bytes.
 */
#include <gtest/gtest.h>
#include "serial/serial.h"
using namespace Vorn;
TEST(SerialSmoke, Builds) {
  byteEx b;
  CByteIO io(&b, 0);
  CISXFWriter<CByteIO> w(&io, g_i64Min);
  w.PutInt8(5);
  EXPECT_EQ(b.size(), 2u);
}

// CCsvParser row by row over a source with short reads. The first bytes
// pick the delimiter, quote, line end, read size and row quota.
#include "fuzz_common.h"
#include "csv/csv.h"

#include <vector>

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 64 * 1024) return -1;
  static const char* const kEnds[] = {"\n", "\r\n", "\r", "", ";;"};
  char delim = char(data[0]);
  char quote = char(data[1]);
  stringEx end = kEnds[data[2] % 5];
  size_t chunk = 1 + (data[3] & 15) * 97;
  CCsvParser p;
  if (data[3] & 0x80) p.SetRowQuota(data[3] & 0x7F);
  p.Attach(CRefPtr<TDataSource>(new fuzz::ChunkSource(data + 4, size - 4, chunk)), delim, quote,
           end);
  std::vector<stringEx> row;
  for (int rows = 0; rows < 100000; ++rows) {
    try {
      if (!p.GetNextRow(row)) break;
    } catch (csvExp&) {
      // the reader goes on from the failing position
    } catch (ioExp&) {
      break;
    }
  }
  p.IsEof();
  return 0;
}

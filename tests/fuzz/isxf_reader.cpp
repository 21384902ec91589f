// The ISXF reader over its three kinds of device: memory (CRawMemIO), a
// byte cursor (CByteIO, with slices) and a data source with short reads.
// Each pass reads every field with the getter its tag asks for. The first
// byte sets the bound, the chunk size and the caller's buffer size.
#include "fuzz_common.h"

using namespace Vorn;

namespace {

template <class T>
void ReadAll(CISXFReader<T>& r, uint32_t capacity) {
  char text[64];
  wchar_t wide[16];
  unsigned char blob[64];
  for (int fields = 0; fields < 4096 && !r.IsEnd(); ++fields) {
    switch (r.PeekType()) {
      case kIsxfVoid: r.GetInt32(); break;
      case kIsxfInt8: r.GetInt8(); break;
      case kIsxfInt16: r.GetInt16(); break;
      case kIsxfInt32: r.GetInt32(); break;
      case kIsxfInt64: r.GetInt64(); break;
      case kIsxfFloat: r.GetFloat(); break;
      case kIsxfDouble: r.GetDouble(); break;
      case kIsxfLongDouble: r.GetLongDouble(); break;
      case kIsxfBool: r.GetBool(); break;
      case kIsxfString:
        if (capacity & 1) r.GetString(text, capacity % sizeof(text));
        else r.GetString();
        break;
      case kIsxfWString:
        if (capacity & 1) r.GetWString(wide, capacity % 16);
        else r.GetWString();
        break;
      case kIsxfBlob:
        if (capacity & 1) r.GetBlob(blob, capacity % sizeof(blob));
        else r.GetBlob();
        break;
      case kIsxfCtrlCode: r.GetCtrlCode(); break;
      case kIsxfSegNumber: r.GetSegNumber(); break;
      case kIsxfEnum: r.GetEnum(); break;
      case kIsxfID: r.GetID(); break;
      case kIsxfSize: r.GetSize(); break;
      case kIsxfBigSize: r.GetBigSize(); break;
      case kIsxfCommand: r.GetCommand(); break;
      case kIsxfBigID: r.GetBigID(); break;
      case kIsxfSmallID: r.GetSmallID(); break;
      case kIsxfTinyID: r.GetTinyID(); break;
      case kIsxfSmallEnum: r.GetSmallEnum(); break;
      case kIsxfSmallVersion: r.GetSmallVersion(); break;
      case kIsxfVersion: r.GetVersion(); break;
      case kIsxfEofSegNumber: r.GetEofSegNumber(); break;
      case kIsxfBigSegNumber: r.GetBigSegNumber(); break;
      case kIsxfEofBigSegNumber: r.GetEofBigSegNumber(); break;
      case kIsxfCompactCommand: r.GetCompactCommand(); break;
      default: r.IgnoreNext(); break;
    }
  }
}

void ReadSlices(CISXFReader<CByteIO>& r) {
  for (int fields = 0; fields < 4096 && !r.IsEnd(); ++fields) {
    switch (r.PeekType()) {
      case kIsxfString: r.GetStringSlice(); break;
      case kIsxfBlob: r.GetBlobSlice(); break;
      default: r.IgnoreNext(); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return -1;
  const uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  // no bound, or a small one that runs out inside the fields
  const int64_t bound = (mode & 0x80) ? int64_t(mode & 0x3F) : g_i64Min;
  const uint32_t capacity = mode;
  try {
    CRawMemIO mem(body, 0, n);
    CISXFReader<CRawMemIO> r(&mem, bound);
    ReadAll(r, capacity);
  } catch (isxfExp&) {
  }
  byteEx buffer(body, n);
  try {
    CByteIO io(&buffer, 0);
    CISXFReader<CByteIO> r(&io, bound);
    ReadAll(r, capacity);
  } catch (isxfExp&) {
  }
  try {
    CByteIO io(&buffer, 0);
    CISXFReader<CByteIO> r(&io, bound);
    ReadSlices(r);
  } catch (isxfExp&) {
  }
  try {
    fuzz::ChunkSource src(body, n, 1 + (mode & 7));
    CISXFReader<TDataSource> r(&src, bound);
    ReadAll(r, capacity);
  } catch (isxfExp&) {
  }
  return 0;
}

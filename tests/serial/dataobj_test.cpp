// The data-object interfaces: defaults, type names, the seekable view.
#include "serial_helpers.h"

using namespace vnst;

namespace {
// Only IsOpen, IsEof and Read are overridden. Read counts its calls, so the test can show the
// default Peek never reads.
class PlainSource : public TDataSource {
 public:
  bool IsOpen() override { return false; }
  bool IsEof() override { return false; }
  uint64_t Read(void*, uint64_t) override {
    ++reads;
    return 0;
  }
  int reads = 0;
};
}  // namespace

TEST(DataObjects, DefaultsOfTheInterfaces) {
  PlainSource s;
  // With IsOpen false, the default IsClosed reports closed. The reserved members default to 0, 0,
  // 0 and -1.
  EXPECT_TRUE(s.IsClosed());
  EXPECT_EQ(s.ReservedA(), 0);
  EXPECT_EQ(s.ReservedB(), 0);
  EXPECT_EQ(s.ReservedC(), 0);
  EXPECT_EQ(s.ReservedF(), -1);
  EXPECT_STREQ(s.GetTypeName(), "Unknown Data Source");
  char buf[4] = {'a'};
  // The default Peek returns 0 without calling Read and leaves the buffer as it was.
  EXPECT_EQ(s.Peek(buf, 4), 0u);
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(buf[0], 'a');
  RecSink k;
  EXPECT_STREQ(k.GetTypeName(), "Unknown Data Sink");
  EXPECT_EQ(k.ReservedF(), -1);
  EXPECT_FALSE(k.IsClosed());
  // Clearing RecSink's open field flips IsClosed, so IsClosed follows IsOpen for sinks too.
  k.open = false;
  EXPECT_TRUE(k.IsClosed());
}

TEST(DataObjects, TypeNamesOfTheStreams) {
  byteEx b;
  CSysFile f;
  // Type names depend only on the stream template: the generic ones over CByteIO and over CSysFile
  // report the same text.
  CGenericSeekableSource<CByteIO> gs((CByteIO(&b)));
  CGenericSeekableSink<CByteIO> gk((CByteIO(&b)));
  CGenericSeekableSource<CSysFile> fs(f);
  CGenericSeekableSink<CSysFile> fk(f);
  CBufferedSeekableSource<CSysFile> bs(f, 16);
  CBufferedSeekableSink<CSysFile> bk(f, 16);
  // A buffered sink over a CPeriodFile wrapping f reports the same name as over CSysFile.
  CBufferedSeekableSink<CPeriodFile> pk(CPeriodFile(f), 16);
  EXPECT_STREQ(gs.GetTypeName(), "Generic Seekable Data Source");
  EXPECT_STREQ(fs.GetTypeName(), "Generic Seekable Data Source");
  EXPECT_STREQ(gk.GetTypeName(), "Generic Seekable Data Sink");
  EXPECT_STREQ(fk.GetTypeName(), "Generic Seekable Data Sink");
  EXPECT_STREQ(bs.GetTypeName(), "Buffered Seekable Data Source");
  EXPECT_STREQ(bk.GetTypeName(), "Buffered Seekable Data Sink");
  EXPECT_STREQ(pk.GetTypeName(), "Buffered Seekable Data Sink");
  // closed handles: IsClosed is the negation of IsOpen everywhere
  IDataObject* all[] = {&gs, &gk, &fs, &fk, &bs, &bk, &pk};
  for (IDataObject* o : all) {
    EXPECT_EQ(o->IsClosed(), !o->IsOpen()) << o->GetTypeName();
    EXPECT_EQ(o->ReservedA(), 0);
    EXPECT_EQ(o->ReservedF(), -1);
  }
  // A default-constructed CSysFile is not open, while a CByteIO over a buffer always is.
  EXPECT_FALSE(fs.IsOpen());
  EXPECT_TRUE(gs.IsOpen());
}

TEST(DataObjects, SeekableSourceIsFoundByDynamicCast) {
  byteEx b = Bytes("01 02 03 04");
  CGenericSeekableSource<CByteIO> gs((CByteIO(&b, 1)));
  TDataSource* src = &gs;
  // The cast reaches the seekable interface from the plain source pointer. A PlainSource, lacking
  // it, casts to null.
  TSeekableSource* seek = dynamic_cast<TSeekableSource*>(src);
  ASSERT_NE(seek, nullptr);
  ISeekableObj* view = seek;
  EXPECT_EQ(view->GetPosition(), gs.GetPosition());
  // Position 1 in a 4-byte buffer leaves 4 - 1 = 3 bytes.
  EXPECT_EQ(view->GetSize() - view->GetPosition(), 3);
  PlainSource p;
  EXPECT_EQ(dynamic_cast<TSeekableSource*>(static_cast<TDataSource*>(&p)), nullptr);
  // a stream held through a counted pointer goes through the virtual destructor
  CRefPtr<TDataSource> held(new CGenericSeekableSource<CByteIO>(CByteIO(&b)));
  EXPECT_TRUE(held->IsOpen());
}

// Serialisation and data streams.
//
// Families, in the order of this header:
//   isxfExp              failures of the ISXF reader and writer (codes below)
//   data objects         IDataObject, TDataSource, TDataSink, ISeekableObj,
//                        TSeekableSource, TSeekableSink; SinkWriteAll (a
//                        sink's Write asked again after a short count)
//   in-memory devices    CByteIO (read/write cursor over a caller's byteEx),
//                        CRawMemIO (read cursor over a caller's memory block)
//   CPeriodFile          a CSysFile carrying its owner's period fields
//   generic streams      CGenericSeekableSource<T>, CGenericSeekableSink<T>,
//                        T = CSysFile or CByteIO: unbuffered, one device call
//                        per operation
//   buffered streams     CBufferedSeekableSource<CSysFile>,
//                        CBufferedSeekableSink<CSysFile | CPeriodFile>
//   ISXF                 tags, CISXFBasic<T> (bound and device),
//                        CISXFWriter<T> (T = any TDataSink or CByteIO),
//                        CISXFReader<T> (T = any TDataSource, CByteIO or
//                        CRawMemIO)
//
// ISXF is a headerless run of fields: one tag byte, then a little-endian
// payload whose width the tag fixes. Readers and writers are plain values
// built on the caller's stack over a device that outlives them; they charge
// every field (writers) or every step of a field (readers) to a signed byte
// budget, the bound, before the device is touched. g_i64Min means no bound;
// a reader over CByteIO turns it into the bytes left after the position.
//
// isxfExp codes:
//   1  wrong field kind, or a void field where an identifier is required
//   2  bound exceeded; caller's buffer too small; value too long to encode
//   3  unassigned tag met by CISXFReader::IgnoreNext
//   4  the device delivered (or took) fewer bytes than the field needs:
//      truncated input is reported, never read past or left undefined
// Device failures (sysfileExp of a file, std::bad_alloc when a buffer
// grows) pass through the ISXF members unchanged.
//
// The streams are declared in serial_streams.h, ISXF in serial_isxf.h; this
// header brings both. Internals: byteorder_impl.h, serial_impl.h.
#ifndef VORN_SERIAL_SERIAL_H
#define VORN_SERIAL_SERIAL_H

#include "serial/serial_streams.h"
#include "serial/serial_isxf.h"

#endif

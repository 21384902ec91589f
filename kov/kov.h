// kov: find and replace in files or a pipe, converting encodings on the way.
// The tool's logic, in the order of a run:
//   settings       ParseSettings: the switches, once, into Settings
//   encodings      Encoding: decode, encode, the byte-order mark, whole units
//   file list      BuildFileList, FilesOfPattern
//   the run        Run: per text read, decode, replace, encode, write or skip
//   plain find     EachMatch: a find text's matches in bytes
//   pieces         PlainFind, TextStream: a text decoded, replaced and
//                  encoded piece by piece
//   write-back     ReadForRewrite, Stage, Commit: a file's new content made
//                  whole, then written in place in one pass
//   regex          RegExPlanUtf8, RegExReplaceUtf8: matched over UTF-8
//                  bytes; RegExRecode: other stateless texts through UTF-8
//   reports        ReportError, CheckStdout
//   listings       PrintUsage, PrintEncodings, PrintCompatibleConversions
#ifndef KOV_KOV_H
#define KOV_KOV_H

#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "strings/strings.h"
#include "TextConv/TextConv.h"
#include "files/files.h"
#include "misc/misc.h"
#include "time/time.h"

namespace Kov {

enum FindMode { kFindNone = 0, kFindPlain, kFindPlainNoCase, kFindRegEx, kFindAny };

struct EncodedPiece;

// How a text is stored on the outside: through a converter, or as 16-bit
// units that the tool reads and writes itself (the UTF-16 family). Every
// rule of the text's outer form lives here.
class Encoding {
 public:
  // The system default encoding (of the process locale: set it first).
  static Encoding SystemDefault();
  // For a user-given name; false when nothing real serves it (the
  // last-resort converter would rewrite files with mangled bytes).
  bool SetName(const Vorn::stringEx& name);
  // A real converter for name, or null (the last-resort one would rewrite
  // files with mangled bytes).
  static Vorn::CRefPtr<Vorn::TTextConv> Converter(const Vorn::stringEx& name);
  // Whether a file of name can be read and written: the 16-bit units
  // themselves, or a real converter.
  static bool Converts(const Vorn::stringEx& name);

  const Vorn::stringEx& Name() const { return name_; }
  bool Wide() const { return wide_; }
  // UTF-8 itself, not through a converter's alias: a plain find may work on
  // the bytes.
  bool IsUtf8() const;
  // Names the same encoding as other (letter case and "CP" numbers aside).
  bool SameAs(const Encoding& other) const;

  // 16-bit text comes in whole units: a rewrite would lose an odd last byte.
  bool WholeUnits(size_t bytes) const { return !wide_ || bytes % 2 == 0; }
  // false when the bytes are not text of this encoding (the converter would
  // drop them or put "?" in their place).
  bool Decode(const Vorn::byteEx& bytes, Vorn::wstringEx& text) const;
  // Set once before the run, with the output encoding.
  void WritesBackTo(const Encoding& out) const { keepBytes_ = SameAs(out); }
  // Once WritesBackTo named this same encoding: the first byte of the text
  // since NewText that would be written back as other bytes, else null.
  const unsigned char* Respelled() const { return respelled_; }
  void NewText() const { respelled_ = nullptr; }
  // A leading U+FEFF is a mark, not text.
  static void DropMark(Vorn::wstringEx& text);
  // The mark a text gets on output when asked for: U+FEFF on 16-bit units,
  // EF BB BF for the name "utf-8", nothing else.
  Vorn::byteEx Mark() const;
  // Encodes with or without the mark. false when a character has no form
  // here: *firstBad is its index; out then holds a substitution mark in
  // its place. An encoding with no mark of its own throws NoMark instead.
  struct NoMark {};
  bool Encode(const Vorn::wstringEx& text, bool mark, Vorn::byteEx& out, size_t* firstBad) const;

  // Piece by piece (a text too large to hold decoded whole): each
  // character stands alone both ways, with no state, so that pieces cut
  // where Cut says decode, and any pieces encode, to what the whole text
  // gives.
  bool Stateless() const;
  // Where the first piece of p[0, size) ends: at most about want
  // characters, on a character boundary of this encoding (single-byte
  // tables anywhere, UTF-8 before a byte that starts a character, 16-bit
  // units whole and never inside a pair, the double-byte encodings after
  // a byte that always ends a character, the nearest one before want, else
  // the first after it); size when the rest is one piece.
  size_t Cut(const unsigned char* p, size_t size, size_t want) const;
  bool DecodePiece(const unsigned char* p, size_t size, Vorn::wstringEx& text) const;
  // As Encode, without a mark; the bytes stay in out until its next use.
  bool EncodePiece(const Vorn::wstringEx& text, EncodedPiece& out, size_t* firstBad) const;

  // Which bytes of a double-byte encoding end a character wherever they
  // stand: those below 0x80, or those but the digits.
  enum DoubleByte { kNotDoubleByte, kAsciiEnds, kDigitsInside };

  // The UTF-16 family: true for its names; big-endian and pair-combining
  // (UTF-16, not UCS-2) as the name says.
  static bool IsUtf16Name(const Vorn::stringEx& name, bool* bigEndian = nullptr,
                          bool* pairs = nullptr);

 private:
  bool EncodeExact(Vorn::stringEx& out, const Vorn::wstringEx& text, size_t* firstBad) const;
  bool DecodeExact(const char* p, size_t size, Vorn::wstringEx& text) const;
  Vorn::CRefPtr<Vorn::TTextConv> conv_;
  Vorn::stringEx name_;
  bool wide_ = false;
  bool bigEndian_ = false;
  bool pairs_ = false;
  DoubleByte doubleByte_ = kNotDoubleByte;
  // the run's: one decode at a time
  mutable bool keepBytes_ = false;
  mutable const unsigned char* respelled_ = nullptr;
};

// The encoded bytes of one piece, in buffers kept from piece to piece.
struct EncodedPiece {
  Vorn::byteEx units;    // the UTF-16 family's
  Vorn::stringEx bytes;  // a converter's
  const void* data = nullptr;
  size_t size = 0;
};

// The run settings, fixed once before the run.
struct Settings {
  FindMode mode = kFindNone;
  bool regexNoCase = false;
  bool regexWholeText = false;   // a line break is an ordinary character
  Vorn::wstringEx find;
  bool hasReplacement = false;
  Vorn::wstringEx replacement;
  bool noExpand = false;         // "-noexp": replace inside the text, no second copy
  bool recursive = false;
  bool stdio = false;
  bool toStdout = false;
  bool reportFile = false;
  bool reportTotal = false;
  bool bom = false;
  bool errStop = false;
  bool force = false;            // also: a character the output lacks gets a mark
  std::vector<Vorn::stringEx> patterns;
  Encoding in, out;
  // Characters per piece where a text is decoded, replaced and encoded
  // piece by piece; 0 keeps every text whole.
  size_t pieceChars = 1 << 18;
};

// Reads the command line (the process locale set). Returns true when the run is to go on; else the
// usage text, a listing or a refusal has been given and exitCode is set.
bool ParseSettings(int argc, char** argv, Settings& s, int& exitCode);

// The file list. A file is known by its folder and its name there; the
// folder by its path (ending in "/"), how it is reached again (from the
// working folder where it lies below it, else by that path), and the device
// and inode the listing found, so that it is entered again only while it is
// that very folder. The folder a pattern names is the caller's, followed as
// given; below it only the caller's own links and root's are followed, and
// a file is opened only through its folder's descriptor.
struct ListedFolder {
  Vorn::stringEx path, reach;
  dev_t dev;
  ino_t ino;
};
struct ListedFile {
  size_t folder;
  Vorn::stringEx name;
  Vorn::stringEx path;   // the folder's and the name: what the reports say
};
struct FileList {
  std::vector<ListedFolder> folders;
  std::vector<ListedFile> files;
};

// A file reached through its folder, held open as dir: every call on it is
// relative to that descriptor, never again by path, which only names it in
// messages.
struct FileAt {
  int dir;
  Vorn::stringEx name;
  Vorn::stringEx path;
};

// The status of the open fd, and of name in the folder held as dir (flags
// as fstatat's), made again when interrupted as every short call is: 0, or
// -1 with errno.
int StatusOf(int fd, struct stat& st);
int StatusAt(int dir, const char* name, struct stat& st, int flags);

// Why a link of owner's is not followed: hers, neither the caller's nor
// root's, or one of theirs that leads on through such a link.
Vorn::stringEx NotFollowedReason(uid_t owner);

// The files of one pattern, appended in listing order, each once. False when
// it matched none. A pattern whose name part holds no wildcard is looked up
// by its name.
bool FilesOfPattern(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
                    FileList& list);
// The file list of the run, with the error lines of named files not found
// and of folders that cannot be read. Returns true to go on; else exitCode.
bool BuildFileList(const Settings& s, FileList& list, int& exitCode);

// The new content of a file, piece after piece; false after the last.
class PieceSource {
 public:
  // The bytes given stay valid until the next call.
  virtual bool Next(void*& data, size_t& size) = 0;
  // Gives up the room it takes on device dev, where the file needs growth
  // more bytes, and starts over; false when it takes none there.
  virtual bool LeaveDevice(dev_t /*dev*/, uint64_t /*growth*/) { return false; }

 protected:
  ~PieceSource() {}
};

// A file read whole for a rewrite, with what it was when read: the write
// goes only into that very file, unchanged since.
struct FileRead {
  Vorn::byteEx bytes;
  struct stat st;
};
// A link where a file was to be opened, not followed: another user's, or
// one that leads on through another user's.
struct LinkNotFollowed {
  uid_t owner;
};
// Read as CDir::ReadFile reads (regular files only, under a shared lock that
// does not wait), opened relative to its folder: never through a link but
// the caller's own or root's (and those only as far as they lead through
// no other user's). Throws LinkNotFollowed, the read's own failure, or
// a read failure when the file's size changed while it was read. st is the
// file's status once open, before its bytes were read: the commit writes
// only if the file still shows it.
void ReadForRewrite(const FileAt& at, FileRead& file);

// A file's new content made whole before the file changes: in memory up to
// a bound, past it in an unlinked file beside the target, else in $TMPDIR,
// else in /tmp, moving on with what it holds when a place runs out of room
// (or, once made, when the file cannot grow beside it: then to a place on
// another device); else in memory up to a quarter of the input's size plus
// 48 MiB, taken at once (a run then stays within 1.25 times the file plus
// 64 MiB); past that it refuses, naming what was short: each place and why
// it failed. Read back from its start as pieces valid until the next.
class Stage : public PieceSource {
 public:
  // expect: about how large the content will be (the input's size); past
  // the bound in memory it goes to a file from the first byte, without a
  // copy held first. Beside the file means in at.dir.
  Stage(const FileAt& at, uint64_t expect);
  ~Stage();
  // Throws a write failure when no place takes the content.
  void Append(const void* data, size_t size);
  uint64_t Size() const { return size_; }
  // Reading starts over; a read failure throws.
  void Rewind();
  bool Next(void*& data, size_t& size) override;
  bool LeaveDevice(dev_t dev, uint64_t growth) override;
  // In a file (for the tests).
  bool Spilled() const { return fd_ >= 0; }

 private:
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  struct Place {
    const char* label;
    std::string dir;
    int at;    // the folder held open, else -1: dir is opened by its path
    int err;   // why it took no more, 0 while untried or in use
  };
  uint64_t MemoryBound() const;
  void Spill();
  bool OpenNext();
  void MoveOn(int err);
  bool CopyInto(int from, size_t fromPlace);
  void Flush();
  bool WriteOut(const char* p, size_t size);
  void Keep(const char* p, size_t size);
  void ReadBack(int fd, size_t place, char* to, size_t n, uint64_t at) const;
  [[noreturn]] void Refuse() const;
  const Vorn::stringEx path_;
  const int dir_;
  const uint64_t expect_;
  std::vector<char> mem_;   // the content, or (in a file) the bytes in passing
  int fd_ = -1;
  std::vector<Place> places_;
  size_t at_ = 0, next_ = 0;   // the place in use, the next to try
  bool inMemory_ = false;      // every place tried: the rest stays in memory
  uint64_t size_ = 0, onDisk_ = 0, readAt_ = 0;
  dev_t avoid_ = 0;            // with growth_: the file's device, no place for it
  uint64_t growth_ = 0;
};

// What a failed commit could not put back, as errno values (0: all went
// back): plain numbers, so that setting them after a failure needs no memory.
struct PutBackErrors {
  int bytes = 0;   // a changed byte could not be restored
  int times = 0;   // the old access and modification times could not be set
  bool Any() const { return bytes || times; }
};

// The signals that would end the process, held on this thread
// (Vorn::CHoldTermination) from Begin to End, at the latest to its end. A
// commit begins the hold; as it ends, its caller keeps the hold through the
// report of its failure only while a signal that came meanwhile would end
// the run, so that signal acts after the word is out; else the hold ends
// first, and a report that cannot be written (a reader that stopped) does
// not keep the run from being ended.
class TerminationHold {
 public:
  TerminationHold() = default;
  ~TerminationHold() { End(); }
  void Begin();   // held already: nothing changes
  void End();
  // End unless a signal pending would end the process as the hold ends.
  // One that comes after the look acts as End releases it: none is lost.
  void EndUnlessEnding();

 private:
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
  // no allocation: it begins where memory may have run out
  alignas(Vorn::CHoldTermination) unsigned char room_[sizeof(Vorn::CHoldTermination)];
  bool held_ = false;
};

// Puts the new content of the file that was read as file: size bytes from
// src, in place (the inode and its links stay), opened again through its
// folder as the read opened it, under an exclusive lock that does not wait, with every signal that would end the process held from the
// wait below on (hold, left held for the caller to end). Before
// a byte changes: the file is checked to be the one read and unchanged (its
// status; then, once the writes in flight on it have ended, its bytes
// compared with file.bytes, its size, and the inode its name names), the
// room for growth reserved, or only counted where a write would leave what
// cannot be put back (refused: nothing written, the file as it was). Only
// the bytes that differ from the old ones are written; when none do, the
// file's times are set to now, as a write would. Any failure
// after that puts those bytes back from file.bytes (no allocation on the
// way) with the old size and times, then goes on; putBack then says what
// could not be restored.
void Commit(const FileAt& at, const FileRead& file, uint64_t size, PieceSource& src,
            PutBackErrors& putBack, TerminationHold& hold);

namespace IMPL {
// Called once the new content is known, before the file is opened for
// writing, and once the writes in flight have ended, before the compare: a
// test's second writer steps in here.
extern void (*beforeCommit)(const Vorn::stringEx& path);
extern void (*afterWait)(const Vorn::stringEx& path);
// Called once the file list is complete, before the first file is opened:
// a test's other user changes the tree here.
extern void (*afterListing)();
}  // namespace IMPL

// f(match) for each match of find in [p, end), left to right and none
// overlapping as the replacing members take them, while f returns true; false when f stopped it. One scan for all of them: dense
// matches pay no new start per match.
template <class F>
bool EachMatch(const char* p, const char* end, const Vorn::stringEx& find, F&& f);

// A plain find text, with or without case, matched left to right as the
// replacing members match it.
class PlainFind {
 public:
  PlainFind(const Vorn::wstringEx& find, bool noCase);
  // The first match at or after from that lies wholly in t, or npos.
  size_t In(const Vorn::wstringEx& t, size_t from) const;
  size_t Size() const { return find_.size(); }

 private:
  Vorn::wstringEx find_;
  bool noCase_;
  std::vector<wchar_t> firsts_;   // every character folding as the first does
};

// One text decoded, replaced and encoded piece by piece, for a plain or
// ignore-case find or "-any" where both encodings are Stateless: no whole
// wide copy of the text is made. Matches are those of the whole text: the
// characters that might start one across a cut wait for the next piece.
class TextStream {
 public:
  static bool Serves(const Settings& s);
  enum Step { kPiece, kEnd, kNotInEncoding };
  // find is the run's PlainFind (null under "-any"); mark: the output's
  // mark goes first.
  TextStream(const Settings& s, const PlainFind* find, const Vorn::byteEx& bytes, bool mark);
  // The next encoded bytes (maybe none), valid until the next call.
  Step Next(const void** data, size_t* size);
  // No more encoding: only the input is checked from here on.
  void StopOutput() { output_ = false; }
  bool Empty() const { return !any_; }
  int64_t Count() const { return count_; }
  // false when a character had no form in the output; FirstBad is it
  bool Exact() const { return exact_; }
  uint32_t FirstBad() const { return firstBad_; }

 private:
  const Vorn::wstringEx& Replace(bool last);
  const Settings& s_;
  const PlainFind* find_;
  const unsigned char* const p_;
  const size_t size_;
  size_t pos_ = 0;
  bool mark_, any_ = false, finished_ = false, output_ = true, exact_ = true;
  int64_t count_ = 0;
  uint32_t firstBad_ = 0;
  Vorn::wstringEx dec_, work_, result_, carry_;
  EncodedPiece enc_;
  Vorn::byteEx first_;
};

// Per-file road; returns main's exit code.
int Run(const Settings& s);

// Regular expressions over UTF-8 in and out (the replacement UTF-8 can
// hold) work on the text's bytes, a byte-order mark dropped: replaced into
// out, or planned as a file's new content and committed from pieces of the
// old bytes (the plan refers to them). A negative count is an engine failure.
struct RegExPlan {
  bool ready = false;
  const char* text = nullptr;
  size_t size = 0;
  Vorn::stringEx script;  // the edits, see Vorn::RegExEditsUtf8
  uint64_t newSize = 0;   // of the text replaced, as written
  Vorn::stringEx utf8;    // the text brought to UTF-8, when it came in another encoding
  const Settings* recode = nullptr;  // set when the result is encoded for s.out
};
bool RegExOverUtf8(const Settings& s);
int64_t RegExReplaceUtf8(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                         Vorn::byteEx& out);
int64_t RegExPlanUtf8(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                      RegExPlan& plan);
// The mark, then the text replaced, into file (as read from path). The
// encoded result of a recoded plan is staged whole first. Commit's failures,
// its putBack and its hold.
void WriteRegExPlan(const FileAt& at, const FileRead& file, const Vorn::byteEx& mark,
                    const RegExPlan& plan, PutBackErrors& putBack, TerminationHold& hold);

// The same road for the other texts whose encodings are Stateless both
// ways: the text brought to UTF-8 piece by piece (no whole wide copy),
// replaced there, and the result encoded for the output a piece at a time.
// A text with a character UTF-8 lacks (a lone surrogate of 16-bit units)
// keeps the wide road; so does every text when pieceChars is 0.
bool RegExRecodes(const Settings& s);
struct RegExRecoded {
  enum Result { kDone, kEmpty, kNotInEncoding, kNotEncodable, kFailed, kWide };
  Result result = kDone;
  int64_t count = 0;
  uint32_t firstBad = 0;  // kNotEncodable: the first character with no form
};
// For a file, plans its new content (ready when it is to be written, its
// size known and every character encodable or forced); else out is the
// encoded result.
RegExRecoded RegExRecode(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                         bool toFile, RegExPlan& plan, Vorn::byteEx& out);

// Standard output failures (a closed pipe, a full disk) end the run.
struct OutputFailed {
  int err;
};
// Throws OutputFailed when standard output has failed.
void CheckStdout();
// One error line on standard error: head and subject, then "@ " and the
// cause on a line of its own when there is one.
void ReportError(const char* head, const Vorn::stringEx& subject,
                 const Vorn::stringEx& cause = Vorn::stringEx());
// "[FATAL ERROR] out of memory", naming the file being worked on when there
// is one, what became of it, and that the files after it were not touched.
void ReportOutOfMemory();
// After the error line of a run that stops early: that no file was touched
// (the file list), or that the files after the one named were not.
void ReportUntouched(bool noFile);

void PrintUsage();
void PrintEncodings();
void PrintCompatibleConversions();

// ---- inline and template definitions ----

namespace IMPL {
// Both hold the same n bytes; short texts without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Into out from k on, the starts in [p, stop) where the first byte is a and
// the n-th is z, until cap are in (out holds 64 more); where it stopped.
// stop - p is a multiple of 64 and the bytes to stop + n - 1 are readable.
const char* Candidates(const char* p, const char* stop, size_t n, char a, char z,
                       const char** out, size_t cap, size_t& k);
// The same by vectors of one width (16, or 32 where the processor has it),
// for the tests of each.
bool HasCandidatesBy(size_t width);
const char* CandidatesBy(size_t width, const char* p, const char* stop, size_t n, char a, char z,
                         const char** out, size_t cap, size_t& k);
}  // namespace IMPL

template <class F>
bool EachMatch(const char* p, const char* const end, const Vorn::stringEx& find, F&& f) {
  const size_t n = find.size();
  if (!n || static_cast<size_t>(end - p) < n) return true;
  const char* const last = end - n;   // where the last match could start
  const char* next = p;               // none starts before: they don't overlap
  const char* const mid = find.data() + 1;
  const size_t midSize = n > 2 ? n - 2 : 0;
  // c's first and last bytes agree with the find text's
  auto candidate = [&](const char* c) {
    if (c < next || !IMPL::SameBytes(c + 1, mid, midSize)) return true;
    next = c + n;
    return f(c);
  };
  const char first = find[0], lastByte = find[n - 1];
  // The candidates by vectors, a span at a time, then the work on them: the
  // scan's loop stays free of it, and of a branch per match. Spans grow,
  // so a first match near p costs little more than the bytes before it.
  const size_t kCap = 256;
  const char* found[kCap + 64];
  for (size_t span = 64; last - p >= 63; span = std::min<size_t>(span * 2, 4096)) {
    const char* const stop = p + (std::min(span, static_cast<size_t>(last - p) + 1) & ~size_t(63));
    size_t k = 0;
    p = IMPL::Candidates(p, stop, n, first, lastByte, found, kCap, k);
    for (size_t i = 0; i < k; ++i)
      if (!candidate(found[i])) return false;
  }
  for (; p <= last; ++p)
    if (*p == first && p[n - 1] == lastByte && !candidate(p)) return false;
  return true;
}

}  // namespace Kov

#endif

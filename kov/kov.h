// kov: find and replace in files or a pipe, converting encodings on the way.
// The tool's logic, in the order of a run:
//   settings       ParseSettings: the switches, once, into Settings
//   encodings      Encoding: decode, encode, the byte-order mark, whole units
//   file list      BuildFileList, FilesOfPattern
//   the run        Run: per text read, decode, replace, encode, write or skip
//   write-back     WritePieces: a new content from pieces, in place
//   reports        ReportError, CheckStdout
//   listings       PrintUsage, PrintEncodings, PrintCompatibleConversions
#ifndef KOV_KOV_H
#define KOV_KOV_H

#include <cstdint>
#include <vector>

#include "strings/strings.h"
#include "TextConv/TextConv.h"
#include "files/files.h"
#include "time/time.h"

namespace Kov {

enum FindMode { kFindNone = 0, kFindPlain, kFindPlainNoCase, kFindRegEx, kFindAny };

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
  // A leading U+FEFF is a mark, not text.
  static void DropMark(Vorn::wstringEx& text);
  // The mark a text gets on output when asked for: U+FEFF on 16-bit units,
  // EF BB BF for the name "utf-8", nothing else.
  Vorn::byteEx Mark() const;
  // Encodes with or without the mark. false when a character has no form
  // here: *firstBad is its index; out then holds a substitution mark in
  // its place.
  bool Encode(const Vorn::wstringEx& text, bool mark, Vorn::byteEx& out, size_t* firstBad) const;

  // The UTF-16 family: true for its names; big-endian and pair-combining
  // (UTF-16, not UCS-2) as the name says.
  static bool IsUtf16Name(const Vorn::stringEx& name, bool* bigEndian = nullptr,
                          bool* pairs = nullptr);

 private:
  Vorn::CRefPtr<Vorn::TTextConv> conv_;
  Vorn::stringEx name_;
  bool wide_ = false;
  bool bigEndian_ = false;
  bool pairs_ = false;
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
};

// Reads the command line (the process locale set). Returns true when the run is to go on; else the
// usage text, a listing or a refusal has been given and exitCode is set.
bool ParseSettings(int argc, char** argv, Settings& s, int& exitCode);

// The files of one pattern, appended in listing order, each once. False when
// it matched none. A pattern whose name part holds no wildcard is looked up
// by its name.
bool FilesOfPattern(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
                    std::vector<Vorn::stringEx>& files);
// The file list of the run, with the error lines of named files not found
// and of folders that cannot be read. Returns true to go on; else exitCode.
bool BuildFileList(const Settings& s, std::vector<Vorn::stringEx>& files, int& exitCode);

// The new content of a file, piece after piece; false after the last.
class PieceSource {
 public:
  virtual bool Next(void*& data, size_t& size) = 0;

 protected:
  ~PieceSource() {}
};
// Replaces the content of path with size bytes taken from src, in place
// (the inode and its links stay), under an exclusive lock that does not
// wait, with the room reserved before any byte changes. The pieces may be
// the file's own old bytes: they are never read back from the file.
void WritePieces(const Vorn::stringEx& path, uint64_t size, PieceSource& src);

// Per-file road; returns main's exit code.
int Run(const Settings& s);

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

void PrintUsage();
void PrintEncodings();
void PrintCompatibleConversions();

}  // namespace Kov

#endif

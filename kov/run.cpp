// The run: per text read, decode, replace, encode, then write or skip.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>

#include "files/files.h"
#include "kov/kov.h"

namespace Kov {

namespace IMPL {
void (*afterListing)() = nullptr;
}  // namespace IMPL

namespace {

void Out(const char* p, size_t n) {
  std::cout.write(p, n);
  std::cout.flush();
  CheckStdout();
}
void Out(const Vorn::stringEx& s) { Out(s.c_str(), s.size()); }

// Whole standard input; false with errno set when a read fails.
bool ReadStdin(Vorn::byteEx& bytes) {
  bytes.clear();
  size_t have = 0, room = 1 << 16;
  // A file's size is known: one buffer, with a byte more to see its end.
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at && static_cast<uint64_t>(st.st_size - at) < SIZE_MAX / 2)
      room = static_cast<size_t>(st.st_size - at) + 1;
  }
  bytes.resize_raw(room);
  for (;;) {
    if (have == room) {
      room += room / 2;
      bytes.resize_raw(room);
    }
    ssize_t n = read(STDIN_FILENO, bytes.get_buffer() + have, room - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytes.resize_raw(have);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize_raw(have);
  return true;
}

// Bytes that are not text of the input encoding would be dropped or turned
// into "?" by the converter, and the rewrite would lose them: refuse them.
struct NotInEncoding {};
// The text would be written back in its own encoding as other bytes.
struct Respelled {};

void Decode(const Settings& s, const Vorn::byteEx& bytes, Vorn::wstringEx& text) {
  if (!s.in.Decode(bytes, text)) throw NotInEncoding();
}

// The text would be written back in its own encoding as other bytes than
// those read (BIG5's twin codes): the first such byte of bytes.
Vorn::stringEx RespelledReason(const Settings& s, const Vorn::byteEx& bytes) {
  Vorn::stringEx r("the text would be written back differently in \"");
  r.append(s.in.Name());
  r.append("\", first at byte ");
  r.AppendInt(static_cast<int64_t>(s.in.Respelled() - bytes.data()), 10);
  return r;
}

Vorn::stringEx NotInEncodingReason(const Settings& s) {
  Vorn::stringEx r("the text holds bytes that are not valid \"");
  r.append(s.in.Name());
  r.append("\" text (name its encoding with -encin)");
  return r;
}

// A character that the output encoding has no form for that reads back as
// itself (none at all, or one that joins the character before it): the text
// is not written, unless "-force" lets the converter's mark stand in its place.
struct NotEncodable {
  uint32_t ch;
};

Vorn::stringEx NotEncodableReason(const Settings& s, const NotEncodable& e) {
  char code[16];
  snprintf(code, sizeof(code), "U+%04X", e.ch);
  Vorn::stringEx r("the character ");
  r.append(code);
  r.append(" has no form in \"");
  r.append(s.out.Name());
  r.append("\" that reads back (-force writes a substitution mark in its place)");
  return r;
}

// Under "-force", a character the output has no form for, in an encoding
// with no substitution mark to stand in its place.
Vorn::stringEx NoMarkReason(const Settings& s) {
  Vorn::stringEx r("the text holds a character with no form in \"");
  r.append(s.out.Name());
  r.append("\", which has no substitution mark to write in its place");
  return r;
}

// A text its own encoding would write back as other bytes is not written,
// unless the whole of it is the match.
void KeepsItsBytes(const Settings& s) {
  if (s.in.Respelled() && s.mode != kFindAny) throw Respelled();
}

// A character the output has no form for; a lone surrogate there came from
// 16-bit units that do not pair: UTF-16 input that is not UTF-16 text. Where
// the text came in this same encoding, the place read otherwise comes first.
[[noreturn]] void NoForm(const Settings& s, uint32_t ch) {
  KeepsItsBytes(s);
  bool pairs = false;
  if (ch >= 0xD800 && ch <= 0xDFFF && Encoding::IsUtf16Name(s.in.Name(), nullptr, &pairs) && pairs)
    throw NotInEncoding();
  throw NotEncodable{ch};
}

void Encode(const Settings& s, const Vorn::wstringEx& text, bool mark, Vorn::byteEx& out) {
  size_t bad = 0;
  if (!s.out.Encode(text, mark, out, &bad) && !s.force) NoForm(s, static_cast<uint32_t>(text[bad]));
}

// The one rule of a rewrite: a file is written when something was replaced
// in it, and always under "-any" (which may only re-encode it).
bool WritesBack(const Settings& s, int64_t count) { return s.mode == kFindAny || count != 0; }

struct RegExFailed {
  Vorn::stringEx reason;
};

// Replaces in text; returns the count. A negative count from the regular
// expression members is an engine failure, never a partial success.
int64_t Replace(const Settings& s, const Vorn::RegExHandle& re, Vorn::wstringEx& text) {
  Vorn::wstringEx result;
  int64_t n = 0;
  switch (s.mode) {
    case kFindPlain:
      if (s.noExpand) return text.FindReplace(s.find, s.replacement, 0, true);
      n = text.FindReplaceTo(result, s.find, s.replacement, 0);
      break;
    case kFindPlainNoCase:
      if (s.noExpand) return text.FindReplaceNoCase(s.find, s.replacement, 0, true);
      n = text.FindReplaceNoCaseTo(result, s.find, s.replacement, 0);
      break;
    case kFindRegEx: {
      // The members translate the escapes of the replacement they are given.
      Vorn::wstringEx repl(s.replacement.c_str(), s.replacement.size());
      if (s.noExpand) {
        n = static_cast<int64_t>(text.RegExReplaceAll(re, repl, false, false, true));
        if (n < 0) throw RegExFailed{"regular expression engine failure"};
        return n;
      }
      n = static_cast<int64_t>(text.RegExReplaceAllTo(result, re, repl, false, false, true));
      if (n < 0) throw RegExFailed{"regular expression engine failure"};
      break;
    }
    case kFindAny:
      if (!s.hasReplacement) return 0;
      text = s.replacement;
      return 1;
    default:
      return 0;
  }
  text.swap(result);
  return n;
}

// A plain find over UTF-8 bytes, as a file's new content: where the text
// starts in the old bytes and how often the find text occurs in it.
struct Utf8Plan {
  bool pieces = false;
  const char* text = nullptr;
  size_t size = 0;
  int64_t count = 0;
};

// After the report of the failure that needed it: one line for each thing
// a commit could not put back.
void ReportPutBack(const PutBackErrors& putBack) {
  if (putBack.bytes) {
    std::cerr << "@ the original content could not be written back: " << strerror(putBack.bytes)
              << "\n";
  }
  if (putBack.times) {
    std::cerr << "@ the original times could not be put back: " << strerror(putBack.times)
              << "\n";
  }
  std::cerr.flush();
}

// The file a run is working on, whether more follow, and what its commit
// could not put back: for the word on memory running out, which may also
// come from the handler of a violated exception list.
struct AtWorkState {
  const Vorn::stringEx* file = nullptr;
  bool more = false;
  const PutBackErrors* putBack = nullptr;
};
AtWorkState g_atWork;

class AtWork {
 public:
  AtWork(const Vorn::stringEx& file, bool more, const PutBackErrors& putBack) {
    g_atWork.file = &file;
    g_atWork.more = more;
    g_atWork.putBack = &putBack;
  }
  ~AtWork() { g_atWork = AtWorkState(); }

 private:
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;
};

// Matches left to right, none overlapping, as the replacing members take them.
int64_t CountMatches(const char* p, size_t n, const Vorn::stringEx& find) {
  int64_t count = 0;
  EachMatch(p, p + n, find, [&](const char*) {
    ++count;
    return true;
  });
  return count;
}

// A new content held whole.
class Whole : public PieceSource {
 public:
  explicit Whole(const Vorn::byteEx& bytes) : bytes_(bytes) {}
  bool Next(void*& data, size_t& size) override {
    if (done_) return false;
    done_ = true;
    data = const_cast<unsigned char*>(bytes_.data());
    size = bytes_.size();
    return true;
  }

 private:
  const Vorn::byteEx& bytes_;
  bool done_ = false;
};

// The mark, then the runs of the old text with the replacement between them.
class ReplacedPieces : public PieceSource {
 public:
  ReplacedPieces(const Vorn::byteEx& mark, const Utf8Plan& plan, const Vorn::stringEx& find,
                 const Vorn::stringEx& repl)
      : mark_(mark), p_(plan.text), end_(plan.text + plan.size), find_(find), repl_(repl),
        size_(mark.size() + plan.size +
              static_cast<uint64_t>(plan.count) * repl.size() -
              static_cast<uint64_t>(plan.count) * find.size()),
        scanFrom_(plan.text) {
    batch_.reserve(kBatch);
  }
  uint64_t Size() const { return size_; }

  bool Next(void*& data, size_t& size) override {
    if (!markDone_) {
      markDone_ = true;
      data = const_cast<unsigned char*>(mark_.data());
      size = mark_.size();
      return true;
    }
    if (replNext_) {
      replNext_ = false;
      data = const_cast<char*>(repl_.data());
      size = repl_.size();
      return true;
    }
    if (p_ == end_) return false;
    if (next_ == batch_.size() && scanFrom_) Refill();
    const char* m = next_ < batch_.size() ? batch_[next_++] : nullptr;
    const char* stop = m ? m : end_;
    data = const_cast<char*>(p_);
    size = static_cast<size_t>(stop - p_);
    p_ = m ? stop + find_.size() : end_;
    replNext_ = m != nullptr;
    return true;
  }

 private:
  // The next matches in one scan: a scan started per match would pay its
  // start-up each time, and dense matches are the common case.
  void Refill() {
    batch_.clear();
    next_ = 0;
    const bool all = EachMatch(scanFrom_, end_, find_, [&](const char* m) {
      batch_.push_back(m);
      return batch_.size() < kBatch;
    });
    scanFrom_ = all ? nullptr : batch_.back() + find_.size();
  }

  static const size_t kBatch = 4096;
  const Vorn::byteEx mark_;
  const char* p_;
  const char* const end_;
  const Vorn::stringEx& find_;
  const Vorn::stringEx& repl_;
  const uint64_t size_;
  std::vector<const char*> batch_;
  size_t next_ = 0;
  const char* scanFrom_;
  bool markDone_ = false;
  bool replNext_ = false;
};

class Runner {
 public:
  explicit Runner(const Settings& s) : s_(s) {}

  int Go() {
    FileList list;
    int rc = 0;
    if (!s_.stdio && !BuildFileList(s_, list, rc)) return rc;
    if (!s_.stdio && IMPL::afterListing) IMPL::afterListing();
    if (s_.mode == kFindRegEx) {
      Vorn::stringEx reason;
      re_ = Vorn::wstringEx::RegExCompile(s_.find, s_.regexNoCase, !s_.regexWholeText, 1, true,
                                          reason);
      if (!re_) {
        ReportError("[FATAL ERROR] invalid regular expression: ",
                    "\"" + Vorn::WCToSys(s_.find) + "\"", reason);
        return -1;
      }
    }
    regexUtf8_ = RegExOverUtf8(s_);
    regexRecode_ = !regexUtf8_ && RegExRecodes(s_);
    utf8Bytes_ = s_.mode == kFindPlain && s_.in.IsUtf8() && s_.out.IsUtf8() &&
                 Vorn::EncodeUtf8(find8_, s_.find) &&
                 Vorn::EncodeUtf8(repl8_, s_.replacement);
    streams_ = TextStream::Serves(s_);
    if (streams_ && s_.mode != kFindAny)
      find_.reset(new PlainFind(s_.find, s_.mode == kFindPlainNoCase));
    try {
      if (s_.stdio) {
        int rc = Stdio();
        if (rc) return rc;
      } else {
        const std::vector<ListedFile>& files = list.files;
        for (size_t i = 0; i < files.size(); ++i) {
          const AtWork at(files[i].path, i + 1 < files.size(), putBack_);
          try {
            if (!File(list, files[i])) {
              if (i + 1 < files.size()) ReportUntouched(false);
              return -1;
            }
          } catch (const std::bad_alloc&) {
            ReportOutOfMemory();
            return -1;
          }
        }
      }
      if (s_.reportTotal && total_ != 0) {
        Vorn::stringEx line("\n## total replaced ");
        line.AppendInt(total_, 10);
        line.append(" matchs\n");
        Out(line);
      }
    } catch (const OutputFailed& e) {
      // a reader that has gone wants no more, and no word about it either
      if (e.err != EPIPE)
        ReportError("[FATAL ERROR] failed writing to standard output: ", strerror(e.err));
      return -1;
    } catch (const RegExFailed& e) {
      ReportError("[FATAL ERROR] failed replacing: ", e.reason);
      return -1;
    }
    return replaced_ ? 0 : 1;
  }

 private:
  int Stdio() {
    Vorn::byteEx bytes;
    if (!ReadStdin(bytes)) {
      ReportError("[FATAL ERROR] failed reading standard input: ", strerror(errno));
      return -1;
    }
    if (!s_.in.WholeUnits(bytes.size())) {
      ReportError("[FATAL ERROR] failed reading standard input: ",
                  "odd number of bytes in 16-bit text");
      return -1;
    }
    try {
      Pass(bytes, nullptr, nullptr);
    } catch (const NotInEncoding&) {
      ReportError("[FATAL ERROR] failed reading standard input: ", NotInEncodingReason(s_));
      return -1;
    } catch (const Respelled&) {
      ReportError("[FATAL ERROR] can't write the text of standard input", "", RespelledReason(s_, bytes));
      return -1;
    } catch (const NotEncodable& e) {
      ReportError("[FATAL ERROR] can't write the text of standard input", "",
                  NotEncodableReason(s_, e));
      return -1;
    } catch (const Encoding::NoMark&) {
      ReportError("[FATAL ERROR] can't write the text of standard input", "", NoMarkReason(s_));
      return -1;
    }
    return 0;
  }

  // The folder of the file, held open while its files come (the list keeps
  // them together), opened again for the next folder only while it is the
  // very folder listed: one swapped since (for a link, or another folder)
  // is never entered. false, reported, when it is not to be had.
  bool EnterFolder(const FileList& list, const ListedFile& f) {
    if (folder_.fd >= 0 && folderIndex_ == f.folder) return true;
    folder_.Close();
    const ListedFolder& d = list.folders[f.folder];
    const int fd = Vorn::CTreeWalk::OpenFolderAgain(d.reach, d.dev, d.ino);
    if (fd < 0) {
      const int err = errno;
      Vorn::stringEx why;
      if (err == ESTALE) {
        why = "its folder is no longer the one listed (replaced or moved since): not entered";
      } else {
        why = "its folder could not be opened again: ";
        why.append(strerror(err));
      }
      ReportError("[ERROR] failed reading file: ", f.path, why);
      return false;
    }
    folder_.fd = fd;
    folderIndex_ = f.folder;
    return true;
  }

  // false: stop the run with -1
  bool File(const FileList& list, const ListedFile& f) {
    regexPlan_ = RegExPlan();   // the last text's, before the next is read
    const Vorn::stringEx& path = f.path;
    if (!EnterFolder(list, f)) return !s_.errStop;
    const FileAt at{folder_.fd, f.name, f.path};
    FileRead file;
    const Vorn::byteEx& bytes = file.bytes;
    try {
      ReadForRewrite(at, file);
    } catch (const LinkNotFollowed& l) {
      ReportError("[ERROR] failed reading file: ", path, NotFollowedReason(l.owner));
      return !s_.errStop;
    } catch (const Vorn::vnExp& e) {
      ReportError("[ERROR] failed reading file: ", path, e.m_strMsg);
      return !s_.errStop;
    }
    if (!s_.in.WholeUnits(bytes.size())) {
      ReportError("[ERROR] failed reading file: ", path,
                  "odd number of bytes in a 16-bit encoded file");
      return !s_.errStop;
    }
    try {
      return Pass(bytes, &at, &file);
    } catch (const NotInEncoding&) {
      ReportError("[ERROR] failed reading file: ", path, NotInEncodingReason(s_));
      return !s_.errStop;
    } catch (const Respelled&) {
      ReportError(s_.toStdout ? "[ERROR] can't write the text of file: " : "[ERROR] can't write to file: ", path,
                  RespelledReason(s_, bytes));
      return !s_.errStop;
    } catch (const NotEncodable& e) {
      if (s_.toStdout) {
        ReportError("[FATAL ERROR] can't write the text of file: ", path, NotEncodableReason(s_, e));
        return false;
      }
      ReportError("[ERROR] can't write to file: ", path, NotEncodableReason(s_, e));
      return !s_.errStop;
    } catch (const Encoding::NoMark&) {
      if (s_.toStdout) {
        ReportError("[FATAL ERROR] can't write the text of file: ", path, NoMarkReason(s_));
        return false;
      }
      ReportError("[ERROR] can't write to file: ", path, NoMarkReason(s_));
      return !s_.errStop;
    }
  }

  // The text of one pass, replaced and encoded for where it goes; false when
  // the decoded text is empty (nothing is output, written or counted). A
  // file on the byte road is written from pieces: plan tells which.
  bool Transform(const Vorn::byteEx& bytes, bool onBytes, bool toFile, Vorn::byteEx& out,
                 int64_t& count, Utf8Plan& plan) {
    if (onBytes) {
      // Valid UTF-8 in and out with a plain find: replacing the encoded
      // bytes gives the very bytes the wide road would (UTF-8 matches only
      // at character starts), without decoding and encoding the text.
      const char* text = reinterpret_cast<const char*>(bytes.data());
      size_t size = bytes.size();
      if (!size) return false;
      if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        size -= 3;
      }
      if (toFile) {
        plan = Utf8Plan{true, text, size, CountMatches(text, size, find8_)};
        count = plan.count;
        return true;
      }
      count = OutReplaced(text, size);
      return true;
    }
    regexPlan_.ready = false;
    if (regexUtf8_ && !bytes.empty() && Vorn::IsUtf8(bytes.data(), bytes.size())) {
      count = toFile ? RegExPlanUtf8(s_, re_, bytes, regexPlan_)
                     : RegExReplaceUtf8(s_, re_, bytes, out);
      if (count < 0) throw RegExFailed{"regular expression engine failure"};
      return true;
    }
    if (regexRecode_) {
      const RegExRecoded r = RegExRecode(s_, re_, bytes, toFile, regexPlan_, out);
      switch (r.result) {
        case RegExRecoded::kDone: count = r.count; return true;
        case RegExRecoded::kEmpty: return false;
        case RegExRecoded::kNotInEncoding: throw NotInEncoding();
        case RegExRecoded::kNotEncodable: NoForm(s_, r.firstBad);
        case RegExRecoded::kFailed: throw RegExFailed{"regular expression engine failure"};
        case RegExRecoded::kWide: break;   // a character UTF-8 lacks
      }
    }
    Vorn::wstringEx text;
    Decode(s_, bytes, text);
    if (text.empty()) return false;
    Encoding::DropMark(text);
    count = Replace(s_, re_, text);
    if (toFile && !WritesBack(s_, count)) return true;
    Encode(s_, text, toFile && s_.bom, out);
    return true;
  }

  bool Pass(const Vorn::byteEx& bytes, const FileAt* at, const FileRead* file) {
    s_.in.NewText();
    const bool toFile = at && !s_.toStdout;
    const bool onBytes = utf8Bytes_ && Vorn::IsUtf8(bytes.data(), bytes.size());
    if (!onBytes && streams_) return toFile ? StreamToFile(*file, *at) : StreamOut(bytes);
    Vorn::byteEx out;
    int64_t count = 0;
    Utf8Plan plan;
    if (!Transform(bytes, onBytes, toFile, out, count, plan)) return true;

    if (!toFile) {
      KeepsItsBytes(s_);
      if (!onBytes) Out(reinterpret_cast<const char*>(out.data()), out.size());
      if (count) replaced_ = true;
      total_ += count;
      return true;
    }
    if (!WritesBack(s_, count)) return true;
    KeepsItsBytes(s_);
    const Vorn::byteEx mark = s_.bom ? s_.out.Mark() : Vorn::byteEx();
    if (!Committed(at->path, [&] {
          if (regexPlan_.ready) {
            WriteRegExPlan(*at, *file, mark, regexPlan_, putBack_, hold_);
          } else if (plan.pieces) {
            ReplacedPieces src(mark, plan, find8_, repl8_);
            Commit(*at, *file, src.Size(), src, putBack_, hold_);
          } else {
            Whole src(out);
            Commit(*at, *file, out.size(), src, putBack_, hold_);
          }
        }))
      return !s_.errStop;
    Written(at->path, count);
    return true;
  }

  // The byte road to standard output: the runs of the old text and the
  // replacements, staged through one small buffer (no copy of the whole
  // text: its bytes are valid, nothing can fail but the output). Returns
  // the count.
  int64_t OutReplaced(const char* p, size_t n) {
    const size_t kStage = 1 << 20;
    const char* const end = p + n;
    Vorn::stringEx stage;
    stage.reserve(kStage);
    auto put = [&](const char* d, size_t k) {
      if (stage.size() + k > kStage) {
        Out(stage);
        stage.clear();
        if (k >= kStage) return Out(d, k);
      }
      stage.append(d, k);
    };
    int64_t count = 0;
    EachMatch(p, end, find8_, [&](const char* m) {
      put(p, static_cast<size_t>(m - p));
      put(repl8_.data(), repl8_.size());
      ++count;
      p = m + find8_.size();
      return true;
    });
    put(p, static_cast<size_t>(end - p));
    if (!stage.empty()) Out(stage);
    return count;
  }

  // A file written: its count.
  void Written(const Vorn::stringEx& path, int64_t count) {
    if (count) replaced_ = true;
    if (s_.reportFile && count) {
      Vorn::stringEx line("\n## ");
      line.AppendInt(count, 10);
      line.append(" replacements in file: ");
      line.append(path);
      line.append("\n");
      Out(line);
    }
    total_ += count;
  }

  // Piece by piece to standard output: the encoded bytes are held until the
  // whole text has decoded and encoded, so a failure writes nothing.
  bool StreamOut(const Vorn::byteEx& bytes) {
    TextStream ts(s_, find_.get(), bytes, false);
    Vorn::byteEx out;
    for (;;) {
      const void* data = nullptr;
      size_t size = 0;
      const TextStream::Step step = ts.Next(&data, &size);
      if (step == TextStream::kNotInEncoding) throw NotInEncoding();
      if (step == TextStream::kEnd) break;
      if (!ts.Exact() && !s_.force) ts.StopOutput();
      else out.append(static_cast<const unsigned char*>(data), size);
    }
    if (ts.Empty()) return true;
    if (!ts.Exact() && !s_.force) NoForm(s_, ts.FirstBad());
    KeepsItsBytes(s_);
    Out(reinterpret_cast<const char*>(out.data()), out.size());
    if (ts.Count()) replaced_ = true;
    total_ += ts.Count();
    return true;
  }

  // Piece by piece into a stage, then committed whole: a failure found in a
  // later piece (bytes that do not decode, a character with no form) comes
  // before any byte of the file changes. Until a match shows (or under
  // "-any") the output is staged up to a bound, past which only the input
  // is checked and the text is gone through again once a match shows.
  bool StreamToFile(const FileRead& file, const FileAt& at) {
    const Vorn::stringEx& path = at.path;
    const uint64_t heldMax = s_.pieceChars * 64;   // 16 MiB at the usual piece
    const bool any = s_.mode == kFindAny;
    std::unique_ptr<Stage> stage;
    int64_t count = 0;
    for (bool again = true, keep = any; again;) {
      again = false;
      TextStream ts(s_, find_.get(), file.bytes, s_.bom);
      stage.reset(new Stage(at, file.bytes.size()));
      bool dropped = false;
      for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        const TextStream::Step step = ts.Next(&data, &size);
        if (step == TextStream::kNotInEncoding) throw NotInEncoding();
        if (!ts.Exact() && !s_.force) ts.StopOutput();   // only the input is checked from here
        if (dropped && ts.Count() != 0) {
          keep = again = true;
          break;
        }
        if (!dropped && (ts.Exact() || s_.force)) {
          if (!Staged([&] { stage->Append(data, size); }, path)) return !s_.errStop;
          if (!keep && ts.Count() == 0 && stage->Size() > heldMax) {
            dropped = true;
            ts.StopOutput();
          }
        }
        if (step == TextStream::kEnd) break;
      }
      if (again) continue;
      if (ts.Empty() || !(any || ts.Count() != 0)) return true;
      if (!ts.Exact() && !s_.force) NoForm(s_, ts.FirstBad());
      count = ts.Count();
    }
    KeepsItsBytes(s_);
    if (!Staged([&] { stage->Rewind(); }, path)) return !s_.errStop;
    if (!Committed(path, [&] { Commit(at, file, stage->Size(), *stage, putBack_, hold_); }))
      return !s_.errStop;
    Written(path, count);
    return true;
  }

  // A stage that could not take the new content: nothing was written.
  bool Staged(const std::function<void()>& act, const Vorn::stringEx& path) {
    try {
      act();
    } catch (const Vorn::vnExp& e) {
      ReportError("[ERROR] can't write to file: ", path, e.m_strMsg);
      return false;
    }
    return true;
  }

  // The commit, its failure reported: false when the file was not written.
  // Whatever else ends the run has put the file back first; memory running
  // out is reported with the file's name, the put-back with it. A signal
  // held by the commit that would end the run acts once its failure is
  // reported: here, or, for what ends the run, when the run ends. With none
  // pending, the hold ends before the report.
  bool Committed(const Vorn::stringEx& path, const std::function<void()>& act) {
    try {
      act();
    } catch (const Vorn::vnExp& e) {
      hold_.EndUnlessEnding();
      ReportError("[ERROR] can't write to file: ", path, e.m_strMsg);
      ReportPutBack(putBack_);
      putBack_ = PutBackErrors();
      hold_.End();
      return false;
    } catch (const std::bad_alloc&) {
      hold_.EndUnlessEnding();
      throw;
    } catch (...) {
      hold_.EndUnlessEnding();
      ReportPutBack(putBack_);
      putBack_ = PutBackErrors();
      throw;
    }
    hold_.End();
    return true;
  }

  // A descriptor held, closed at the end.
  struct HeldFd {
    int fd = -1;
    void Close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~HeldFd() { Close(); }
  };

  const Settings& s_;
  HeldFd folder_;               // the folder of the file at work
  size_t folderIndex_ = 0;      // its index in the file list
  Vorn::RegExHandle re_;
  bool utf8Bytes_ = false;        // plain find over valid UTF-8 works on the bytes
  bool regexUtf8_ = false;        // so does a regular expression
  bool regexRecode_ = false;      // and over other texts brought to UTF-8
  RegExPlan regexPlan_;           // a file's new content on that road
  bool streams_ = false;          // the other texts go piece by piece
  std::unique_ptr<PlainFind> find_;
  PutBackErrors putBack_;       // what the last commit could not put back
  TerminationHold hold_;        // the signals a commit held, to its report
  Vorn::stringEx find8_, repl8_;  // the find and replacement texts in UTF-8
  int64_t total_ = 0;
  bool replaced_ = false;
};

}  // namespace

int Run(const Settings& s) {
  s.in.WritesBackTo(s.out);
  return Runner(s).Go();
}

void CheckStdout() {
  if (!std::cout) throw OutputFailed{errno};
}

void ReportOutOfMemory() {
  static const char kLine[] = "[FATAL ERROR] out of memory";
  std::cerr.write(kLine, sizeof(kLine) - 1);
  if (g_atWork.file) {
    std::cerr << " while working on file: ";
    std::cerr.write(g_atWork.file->c_str(), g_atWork.file->size());
    std::cerr << "\n";
    if (g_atWork.putBack && g_atWork.putBack->Any()) ReportPutBack(*g_atWork.putBack);
    else std::cerr << "@ the file was left as it was\n";
    if (g_atWork.more) ReportUntouched(false);
  } else {
    std::cerr << "\n";
  }
  std::cerr.flush();
}

void ReportUntouched(bool noFile) {
  std::cerr << (noFile ? "@ no file was touched\n" : "@ the files after it were not touched\n");
  std::cerr.flush();
}

void ReportError(const char* head, const Vorn::stringEx& subject, const Vorn::stringEx& cause) {
  std::cerr << head;
  std::cerr.write(subject.c_str(), subject.size());
  if (!cause.empty()) {
    std::cerr << "\n@ ";
    std::cerr.write(cause.c_str(), cause.size());
  }
  std::cerr << "\n";
  std::cerr.flush();
}

}  // namespace Kov

// The regular-expression road over UTF-8: matched where it lies, with no
// wide copy of the text. UTF-8 in and out needs no encoding pass, and a file
// is written from the runs of its old bytes and the replacements; a text of
// another encoding is brought to UTF-8 first and its result encoded back a
// piece at a time.
#include <cstring>

#include "kov/kov.h"

namespace Kov {

namespace {

// The text without its byte-order mark.
void TextOf(const Vorn::byteEx& bytes, const char*& text, size_t& size) {
  text = reinterpret_cast<const char*>(bytes.data());
  size = bytes.size();
  if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    size -= 3;
  }
}

// The mark, then the pieces of the plan's edit script.
class RegExPieces : public PieceSource {
 public:
  RegExPieces(const Vorn::byteEx& mark, const RegExPlan& plan)
      : mark_(mark), reader_(plan.script, plan.text, plan.size) {}

  bool Next(void*& data, size_t& size) override {
    if (!markDone_) {
      markDone_ = true;
      if (!mark_.empty()) {
        data = const_cast<unsigned char*>(mark_.data());
        size = mark_.size();
        return true;
      }
    }
    const char* p = nullptr;
    if (!reader_.Next(p, size)) return false;
    data = const_cast<char*>(p);
    return true;
  }

 private:
  const Vorn::byteEx mark_;
  Vorn::CUtf8EditReader reader_;
  bool markDone_ = false;
};

bool IsContinuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The result's pieces encoded for the output: runs and replacements are
// whole characters, gathered into stages of about pieceChars bytes so that
// short ones reach the converter together.
class ResultEncoder {
 public:
  ResultEncoder(const Settings& s, const RegExPlan& plan)
      : s_(s), reader_(plan.script, plan.text, plan.size),
        stageMax_(s.pieceChars ? s.pieceChars : 1) {}

  // The next encoded bytes, valid until the next call; false after the last.
  bool Next(const void*& data, size_t& size) {
    stage_.clear();
    while (stage_.size() < stageMax_) {
      if (!left_) {
        if (!reader_.Next(p_, left_)) break;
      }
      size_t n = stageMax_ - stage_.size();
      if (n >= left_) {
        n = left_;
      } else {
        while (n < left_ && IsContinuation(p_[n])) ++n;
      }
      stage_.append(p_, n);
      p_ += n;
      left_ -= n;
    }
    if (stage_.empty()) return false;
    // the text and the replacements are valid UTF-8 by now
    if (!Vorn::DecodeUtf8(wide_, stage_)) throw Broken();
    size_t bad = 0;
    if (!s_.out.EncodePiece(wide_, enc_, &bad) && exact_) {
      exact_ = false;
      firstBad_ = static_cast<uint32_t>(wide_[bad]);
    }
    data = enc_.data;
    size = enc_.size;
    return true;
  }
  bool Exact() const { return exact_; }
  uint32_t FirstBad() const { return firstBad_; }

  struct Broken {};

 private:
  const Settings& s_;
  Vorn::CUtf8EditReader reader_;
  const size_t stageMax_;
  const char* p_ = nullptr;
  size_t left_ = 0;
  Vorn::stringEx stage_;
  Vorn::wstringEx wide_;
  EncodedPiece enc_;
  bool exact_ = true;
  uint32_t firstBad_ = 0;
};

// Brings a text of s.in to UTF-8 in plan.utf8, piece by piece as the piece
// road cuts it, its leading mark dropped.
RegExRecoded::Result ToUtf8(const Settings& s, const Vorn::byteEx& bytes, RegExPlan& plan) {
  const unsigned char* const p = bytes.data();
  const size_t size = bytes.size();
  Vorn::wstringEx dec;
  Vorn::stringEx piece;
  bool any = false;
  for (size_t pos = 0; pos < size;) {
    const size_t n = s.in.Cut(p + pos, size - pos, s.pieceChars);
    if (!s.in.DecodePiece(p + pos, n, dec)) return RegExRecoded::kNotInEncoding;
    pos += n;
    if (!any && !dec.empty()) {
      any = true;
      Encoding::DropMark(dec);
    }
    if (!Vorn::EncodeUtf8(piece, dec)) return RegExRecoded::kWide;
    plan.utf8.append(piece);
  }
  return any ? RegExRecoded::kDone : RegExRecoded::kEmpty;
}

}  // namespace

bool RegExOverUtf8(const Settings& s) {
  Vorn::stringEx repl;
  return s.mode == kFindRegEx && s.in.IsUtf8() && s.out.IsUtf8() &&
         Vorn::EncodeUtf8(repl, s.replacement);
}

int64_t RegExReplaceUtf8(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                         Vorn::byteEx& out) {
  const char* text;
  size_t size;
  TextOf(bytes, text, size);
  Vorn::stringEx result;
  // The members translate the escapes of the replacement they are given.
  const size_t n = Vorn::RegExReplaceAllUtf8(result, re, text, size, s.replacement, true);
  if (n == Vorn::kRegExFailed) return -1;
  out = result.ToByteEx();
  return static_cast<int64_t>(n);
}

int64_t RegExPlanUtf8(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                      RegExPlan& plan) {
  TextOf(bytes, plan.text, plan.size);
  const size_t n = Vorn::RegExEditsUtf8(plan.script, plan.newSize, re, plan.text, plan.size,
                                             s.replacement, true);
  if (n == Vorn::kRegExFailed) return -1;
  plan.ready = true;
  return static_cast<int64_t>(n);
}

void WriteRegExPlan(const FileAt& at, const FileRead& file, const Vorn::byteEx& mark,
                    const RegExPlan& plan, PutBackErrors& putBack, TerminationHold& hold) {
  if (!plan.recode) {
    RegExPieces src(mark, plan);
    Commit(at, file, mark.size() + plan.newSize, src, putBack, hold);
    return;
  }
  // The encoding may still fail (memory): the result is made whole first.
  Stage stage(at, file.bytes.size());
  stage.Append(mark.data(), mark.size());
  ResultEncoder enc(*plan.recode, plan);
  const void* data = nullptr;
  size_t size = 0;
  while (enc.Next(data, size)) stage.Append(data, size);
  stage.Rewind();
  Commit(at, file, stage.Size(), stage, putBack, hold);
}

bool RegExRecodes(const Settings& s) {
  Vorn::stringEx repl;
  return s.mode == kFindRegEx && s.pieceChars != 0 && s.in.Stateless() && s.out.Stateless() &&
         !(s.in.IsUtf8() && s.out.IsUtf8()) && Vorn::EncodeUtf8(repl, s.replacement);
}

RegExRecoded RegExRecode(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                         bool toFile, RegExPlan& plan, Vorn::byteEx& out) {
  plan = RegExPlan();
  RegExRecoded r;
  if (s.in.IsUtf8()) {
    // as on the UTF-8 road: the whole text's decoder judges bytes that are not UTF-8
    if (!Vorn::IsUtf8(bytes.data(), bytes.size())) return {RegExRecoded::kWide};
    if (bytes.empty()) return {RegExRecoded::kEmpty};
    TextOf(bytes, plan.text, plan.size);
  } else {
    r.result = ToUtf8(s, bytes, plan);
    if (r.result != RegExRecoded::kDone) {
      plan = RegExPlan();
      return r;
    }
    plan.text = plan.utf8.data();
    plan.size = plan.utf8.size();
  }
  const size_t n =
      Vorn::RegExEditsUtf8(plan.script, plan.newSize, re, plan.text, plan.size, s.replacement, true);
  if (n == Vorn::kRegExFailed) return {RegExRecoded::kFailed};
  r.count = static_cast<int64_t>(n);
  // a file where nothing was replaced is not written, and not encoded
  if (toFile && n == 0) return r;
  if (s.out.IsUtf8()) {
    if (toFile) {
      plan.ready = true;
      return r;
    }
    Vorn::CUtf8EditReader reader(plan.script, plan.text, plan.size);
    out.clear();
    out.reserve(static_cast<size_t>(plan.newSize));
    const char* p = nullptr;
    size_t len = 0;
    while (reader.Next(p, len)) out.append(reinterpret_cast<const unsigned char*>(p), len);
    return r;
  }
  ResultEncoder enc(s, plan);
  uint64_t total = 0;
  const void* data = nullptr;
  size_t size = 0;
  try {
    while (enc.Next(data, size)) {
      total += size;
      if (!toFile) out.append(static_cast<const unsigned char*>(data), size);
    }
  } catch (const ResultEncoder::Broken&) {
    return {RegExRecoded::kFailed};
  }
  if (!enc.Exact() && !s.force) {
    r.result = RegExRecoded::kNotEncodable;
    r.firstBad = enc.FirstBad();
    return r;
  }
  if (toFile) {
    plan.newSize = total;
    plan.recode = &s;
    plan.ready = true;
  }
  return r;
}

}  // namespace Kov

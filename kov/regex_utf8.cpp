// The regular-expression road when the text is UTF-8 in and out: matched
// where it lies, with no wide copy of the text and no encoding pass; a file
// is written from the runs of its old bytes and the replacements.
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

void WriteRegExPlan(const Vorn::stringEx& path, const Vorn::byteEx& mark, const RegExPlan& plan) {
  RegExPieces src(mark, plan);
  WritePieces(path, mark.size() + plan.newSize, src);
}

}  // namespace Kov

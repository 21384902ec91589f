// A text decoded, replaced and encoded piece by piece.
#include <cwchar>

#include "kov/kov.h"

namespace Kov {

PlainFind::PlainFind(const Vorn::wstringEx& find, bool noCase) : find_(find), noCase_(noCase) {
  if (find_.empty()) return;
  if (!noCase_) {
    firsts_.push_back(find_[0]);
    return;
  }
  // The characters whose fold is the first one's, found by the library's own
  // fold over the 16-bit code points once (it folds none above them): a scan
  // then looks for those alone.
  if (static_cast<uint32_t>(find_[0]) > 0xFFFF) {
    firsts_.push_back(find_[0]);
    return;
  }
  Vorn::wstringEx all;
  all.resize_raw(0x10000);
  wchar_t* w = all.get_buffer();
  for (uint32_t c = 0; c < 0x10000; ++c) w[c] = static_cast<wchar_t>(c);
  for (size_t at = 0; (at = all.FindCharNoCase(find_[0], at)) != Vorn::wstringEx::npos; ++at)
    firsts_.push_back(static_cast<wchar_t>(at));
}

size_t PlainFind::In(const Vorn::wstringEx& t, size_t from) const {
  const size_t n = find_.size(), size = t.size();
  if (!n || size < n) return Vorn::wstringEx::npos;
  const wchar_t* const p = t.data();
  const wchar_t* const f = find_.data();
  const size_t last = size - n;   // the last start that fits
  const wchar_t* const firsts = firsts_.data();
  const size_t k = firsts_.size();
  for (size_t s = from; s <= last; ++s) {
    if (k == 1) {
      const wchar_t* c = wmemchr(p + s, firsts[0], last - s + 1);
      if (!c) break;
      s = static_cast<size_t>(c - p);
    } else {
      const wchar_t u = p[s];
      size_t j = 0;
      while (j < k && firsts[j] != u) ++j;
      if (j == k) continue;
    }
    if (noCase_ ? t.CompareNoCase(s, n, find_) == 0 : wmemcmp(p + s + 1, f + 1, n - 1) == 0)
      return s;
  }
  return Vorn::wstringEx::npos;
}

bool TextStream::Serves(const Settings& s) {
  return s.pieceChars != 0 &&
         (s.mode == kFindPlain || s.mode == kFindPlainNoCase || s.mode == kFindAny) &&
         s.in.Stateless() && s.out.Stateless();
}

TextStream::TextStream(const Settings& s, const PlainFind* find, const Vorn::byteEx& bytes,
                       bool mark)
    : s_(s), find_(find), p_(bytes.data()), size_(bytes.size()), mark_(mark) {}

// The text of this piece to encode: under "-any" the piece itself, or
// nothing and at the end the replacement; for a find, what lies before the
// characters that might start a match across the cut.
const Vorn::wstringEx& TextStream::Replace(bool last) {
  if (s_.mode == kFindAny) {
    if (!s_.hasReplacement) return dec_;
    result_.clear();
    if (last) {
      result_ = s_.replacement;
      count_ = 1;
    }
    return result_;
  }
  if (carry_.empty()) {
    work_.swap(dec_);
  } else {
    work_.swap(carry_);
    work_.append(dec_);
  }
  carry_.clear();
  result_.clear();
  const size_t n = find_->Size();
  size_t at = 0;
  for (size_t m; (m = find_->In(work_, at)) != Vorn::wstringEx::npos; at = m + n) {
    result_.append(work_.data() + at, m - at);
    result_.append(s_.replacement);
    ++count_;
  }
  size_t keep = work_.size();
  if (!last && n > 1 && keep - at < n - 1) keep = at;
  else if (!last && n > 1) keep -= n - 1;
  result_.append(work_.data() + at, keep - at);
  carry_.assign(work_.data() + keep, work_.size() - keep);
  return result_;
}

TextStream::Step TextStream::Next(const void** data, size_t* size) {
  *size = 0;
  if (finished_) return kEnd;
  dec_.clear();
  if (pos_ < size_) {
    const size_t n = s_.in.Cut(p_ + pos_, size_ - pos_, s_.pieceChars);
    if (!s_.in.DecodePiece(p_ + pos_, n, dec_)) return kNotInEncoding;
    pos_ += n;
  }
  const bool last = pos_ == size_;
  if (last) finished_ = true;
  bool first = false;
  if (!any_ && !dec_.empty()) {
    any_ = first = true;
    Encoding::DropMark(dec_);   // a leading U+FEFF is a mark, not text
  }
  if (!any_) return last ? kEnd : kPiece;
  const Vorn::wstringEx& text = Replace(last);
  if (!output_) return kPiece;
  size_t bad = 0;
  if (!s_.out.EncodePiece(text, enc_, &bad) && exact_) {
    exact_ = false;
    firstBad_ = static_cast<uint32_t>(text[bad]);
  }
  *data = enc_.data;
  *size = enc_.size;
  if (first && mark_) {
    first_ = s_.out.Mark();
    first_.append(static_cast<const unsigned char*>(enc_.data), enc_.size);
    *data = first_.data();
    *size = first_.size();
  }
  return kPiece;
}

}  // namespace Kov

// A plain find over a UTF-8 file, rewritten in one pass: reads of a bounded
// size into one reused buffer, checked and searched as they come, the new
// bytes written in place from the first match on. Only a failure after
// bytes changed holds more than a few buffers: it rebuilds the old bytes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kov/kov.h"

namespace Kov {

// A pass's buffers, in one mapping of their own, kept from file to file.
// From 2 MiB on it is aligned to the huge page and the kernel is asked to
// back it so: every fresh small page would cost a fault.
class Buffers {
 public:
  explicit Buffers(size_t bytes) {
    const size_t kHuge = size_t(2) << 20;
    const bool huge = bytes >= kHuge;
    size_ = huge ? (bytes + kHuge - 1) & ~(kHuge - 1) : bytes;
    const size_t map = huge ? size_ + kHuge : size_;
    void* p = ::mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* const b = static_cast<char*>(p);
    p_ = b;
    if (huge) {
      p_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(b) + kHuge - 1) & ~(kHuge - 1));
      if (p_ > b) ::munmap(b, static_cast<size_t>(p_ - b));
      if (b + map > p_ + size_) ::munmap(p_ + size_, static_cast<size_t>(b + map - (p_ + size_)));
      ::madvise(p_, size_, MADV_HUGEPAGE);
    }
  }
  ~Buffers() { ::munmap(p_, size_); }
  char* Get() const { return p_; }
  size_t Size() const { return size_; }

 private:
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  char* p_;
  size_t size_;
};

namespace {

const char kUtf8Mark[3] = {'\xEF', '\xBB', '\xBF'};

// The bytes are not UTF-8, or a read failed: the whole-file road decides.
struct NotUtf8 {};
struct ReadFailed {
  int err;
};

// A replacement's bytes without a call: there is one per match.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2 && n < 4) {
    memcpy(to, from, 2);
    memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    *to = *from;
  } else if (n) {
    memcpy(to, from, n);
  }
}

bool Continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// n bytes at offset at, fewer only where the file ends.
size_t PreadFull(int fd, char* p, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ReadFailed{errno};
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Where the replacements went, as the gaps between them, in blocks that
// never move (dense matches would otherwise copy and fault the record over
// and over): a gap below 64 takes a byte, a run of equal gaps one entry.
// Add records the gap or, when memory runs out, throws and records nothing.
class Gaps {
 public:
  void Add(uint64_t gap) {
    if (runs_ && gap == gap_) {
      ++runs_;
      return;
    }
    if (stop_ - at_ < kEntry) Grow();
    End();
    gap_ = gap;
    runs_ = 1;
  }

  // f(gap) for every gap, in order, while it returns true.
  template <class F>
  void Each(F f) {
    if (stop_ - at_ < kEntry) Grow();
    End();
    Used();
    size_t block = 0, at = 0;
    auto more = [&]() {
      while (block < blocks_.size() && at == blocks_[block].used) {
        ++block;
        at = 0;
      }
      return block < blocks_.size();
    };
    auto next = [&]() -> uint64_t {
      uint64_t v = 0;
      for (int shift = 0; more(); shift += 7) {
        const unsigned char b = static_cast<unsigned char>(blocks_[block].mem->Get()[at++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      return v;
    };
    while (more()) {
      const uint64_t v = next();
      for (uint64_t runs = v & 1 ? next() : 1; runs; --runs)
        if (!f(v >> 1)) return;
    }
  }

 private:
  static const ptrdiff_t kEntry = 21;   // two varints at most, and a byte over

  struct Block {
    std::unique_ptr<Buffers> mem;
    size_t used;
  };

  void Used() {
    if (!blocks_.empty()) blocks_.back().used = static_cast<size_t>(at_ - blocks_.back().mem->Get());
  }
  void Grow() {
    blocks_.reserve(blocks_.size() + 1);
    std::unique_ptr<Buffers> mem(new Buffers(blocks_.empty() ? size_t(64) << 10 : size_t(2) << 20));
    Used();
    at_ = mem->Get();
    stop_ = at_ + mem->Size();
    blocks_.push_back(Block{std::move(mem), 0});
  }

  void End() {
    if (!runs_) return;
    Varint(gap_ << 1 | (runs_ > 1 ? 1 : 0));
    if (runs_ > 1) Varint(runs_);
    runs_ = 0;
  }
  void Varint(uint64_t v) {
    if (v < 0x4000) {
      // one byte or two, both written: a branch on which would be
      // mispredicted at many a match
      const bool two = v >= 0x80;
      at_[0] = static_cast<char>((v & 0x7F) | (two ? 0x80 : 0));
      at_[1] = static_cast<char>(v >> 7);
      at_ += 1 + two;
      return;
    }
    for (; v >= 0x80; v >>= 7) *at_++ = static_cast<char>((v & 0x7F) | 0x80);
    *at_++ = static_cast<char>(v);
  }

  std::vector<Block> blocks_;
  char* at_ = nullptr;
  char* stop_ = nullptr;
  uint64_t gap_ = 0, runs_ = 0;
};

}  // namespace

// One file's pass. Input offsets: the buffer holds [base_, base_ + len_),
// what was read ahead of the writes [base_ + len_, readPos_); checked as
// UTF-8 up to valid_, searched up to scan_. Output: [start_, gen_) made,
// of it [start_, sink's Done()) written, the rest staged (in the stage, or
// where it was read when the find text and the replacement are the same
// size); it stands for the input [emitIn_ of the start, emitIn_).
class Utf8Pass {
 public:
  Utf8Pass(Utf8Rewrite& rw, const Vorn::stringEx& path)
      : rw_(rw), path_(path), find_(rw.find_), repl_(rw.repl_) {}

  Utf8Rewrite::Outcome Go() {
    try {
      in_.Open(path_, O_RDONLY | O_NONBLOCK, 0, Vorn::kShareRead, 0666, 0);
    } catch (const Vorn::vnExp&) {
      return Utf8Rewrite::kElsewhere;   // fails there too, reported as ever
    }
    fd_ = in_.GetFd();
    if (::fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode) || st_.st_size <= 0)
      return Utf8Rewrite::kElsewhere;
    size_ = static_cast<uint64_t>(st_.st_size);
    try {
      // no larger than the file: a fresh page costs a fault and zeroing
      chunk_ = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(rw_.chunk_, 1),
                                                      std::max<uint64_t>(size_, 4096)));
      // the bytes kept across a read (fewer than the find text and a
      // character) come out of the next read: at the usual size both
      // buffers fit one huge page
      bufSize_ = std::max(chunk_, find_.size() + 8);
      // a mapping made and dropped per file would cost more than the small
      // files it serves
      if (!rw_.mem_ || rw_.mem_->Size() < bufSize_ + chunk_)
        rw_.mem_.reset(new Buffers(bufSize_ + chunk_));
      buf_ = rw_.mem_->Get();
      stage_ = buf_ + bufSize_;
      // the first read also tells whether the text starts with a mark
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(chunk_, 3), size_));
      const size_t first = PreadFull(fd_, buf_, want, 0);
      inMark_ = first >= 3 && memcmp(buf_, kUtf8Mark, 3) == 0 ? 3 : 0;
      const Vorn::byteEx& mark = rw_.mark_;
      // a mark dropped or added moves every byte: the new content then
      // starts at the file's start
      shift_ = mark.size() != inMark_ || (inMark_ && memcmp(mark.data(), kUtf8Mark, 3) != 0);
      Reset(inMark_);
      base_ = 0;
      len_ = readPos_ = first;
      if (first < want) size_ = first;   // it ended sooner
      Scan();
      if (!writing_) return Utf8Rewrite::kUnchanged;
      Flush();
      sink_->Finish();
    } catch (const NotUtf8&) {
      return GiveUp(0);
    } catch (const ReadFailed& e) {
      return GiveUp(e.err);
    } catch (const Vorn::vnExp& e) {
      rw_.failure_ = e.m_strMsg;
      if (sink_) PutBack();
      return Utf8Rewrite::kWriteFailed;
    } catch (...) {
      // memory, say: the file as it was before the failure goes on
      if (sink_) PutBack();
      throw;
    }
    rw_.count_ = count_;
    return Utf8Rewrite::kWritten;
  }

 private:
  const char* P(uint64_t off) const { return buf_ + (off - base_); }
  uint64_t Off(const char* p) const { return base_ + static_cast<uint64_t>(p - buf_); }

  void Reset(uint64_t at) {
    base_ = scan_ = valid_ = readPos_ = emitIn_ = at;
    len_ = 0;
    ahead_.clear();
    aheadHead_ = 0;
  }

  void Scan() {
    const size_t n = find_.size();
    for (;;) {
      const bool end = Fill();
      Check(end);
      // the buffer stays put while its matches are taken; once writing
      // begins in place, the rest of them are patched there
      bool again = false;
      if (!inBuf_ && !EachMatch(P(scan_), P(valid_), find_, [&](const char* m) {
            const uint64_t at = Off(m);
            if (!writing_) {
              again = StartWriting(at);
              if (again || inBuf_) return false;
            }
            Replace(at);
            return true;
          }) && again) {
        continue;   // once more from the text's start
      }
      if (inBuf_) PatchAll();
      // a match may still start in the last n - 1 bytes checked
      uint64_t upTo = valid_;
      if (!end) upTo = std::max(scan_, valid_ >= n - 1 ? valid_ - (n - 1) : 0);
      if (writing_) Run(upTo);
      if (inBuf_) Flush();   // the next read overwrites them
      scan_ = upTo;
      if (end) return;
    }
  }

  // The next bytes after the ones kept (from scan_ on): first those read
  // ahead, then the file's. true when the input ends with them.
  bool Fill() {
    const size_t keep = static_cast<size_t>(base_ + len_ - scan_);
    memmove(buf_, P(scan_), keep);
    base_ = scan_;
    len_ = keep;
    char* to = &buf_[len_];
    const size_t room = std::min(chunk_, bufSize_ - keep);
    size_t got = std::min(room, ahead_.size() - aheadHead_);
    if (got) memcpy(to, ahead_.data() + aheadHead_, got);
    aheadHead_ += got;
    if (aheadHead_ == ahead_.size()) {
      ahead_.clear();
      aheadHead_ = 0;
      if (got < room && readPos_ < size_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(room - got, size_ - readPos_));
        const size_t r = PreadFull(fd_, to + got, want, readPos_);
        readPos_ += r;
        got += r;
        if (r < want) size_ = readPos_;   // it ended sooner
      }
    }
    len_ += got;
    return ahead_.empty() && readPos_ >= size_;
  }

  // UTF-8 is checked piece by piece, each cut just before a byte that
  // starts a character: a piece is valid exactly where the whole is.
  void Check(bool end) {
    const uint64_t stop = base_ + len_;
    uint64_t cut = stop;
    if (!end) {
      // a character is at most four bytes: its start is among the last four
      const uint64_t low = std::max(valid_, stop >= 4 ? stop - 4 : 0);
      uint64_t i = stop;
      while (i > low && Continuation(*P(i - 1))) --i;
      if (i > low) cut = i - 1;
      else if (low == valid_) cut = valid_;   // too few bytes yet to tell
      // else four continuation bytes in a row: checked now, and refused
    }
    if (cut > valid_) {
      if (!Vorn::IsUtf8(P(valid_), static_cast<size_t>(cut - valid_))) throw NotUtf8();
      valid_ = cut;
    }
  }

  // At the first match: the file opens for writing. The bytes before the
  // match stay, unless a mark moves them all.
  bool StartWriting(uint64_t at) {
    start_ = shift_ ? 0 : at;
    // the lock is per open file: our own shared one would keep this one out
    ::flock(fd_, LOCK_UN);
    sink_.reset(new FileSink(path_, st_));
    hold_.reset(new HoldTermination);
    sink_->StartAt(start_);
    writing_ = true;
    stageAt_ = gen_ = lastEnd_ = start_;
    // the new bytes sit where the old ones were: they are made in the
    // buffer that was read, and written from there
    inBuf_ = !shift_ && repl_.size() == find_.size();
    if (!shift_) {
      scan_ = emitIn_ = at;
      return false;
    }
    // once more from the text's start, the new mark first
    Reset(inMark_);
    Put(rw_.mark_.data(), rw_.mark_.size());
    return true;
  }

  // Replace with the bytes in the buffer, every match up to valid_, kept
  // in locals: through the buffer's bytes the compiler would otherwise
  // reload the pass's state at each match.
  void PatchAll() {
    char* const b = buf_;
    const uint64_t base = base_;
    const char* const rp = repl_.data();
    const size_t r = repl_.size();
    uint64_t end = emitIn_, last = lastEnd_;
    int64_t count = 0;
    auto took = [&]() {
      lastEnd_ = last;
      count_ += count;
      staged_ += end - emitIn_;
      gen_ = scan_ = emitIn_ = end;
    };
    try {
      EachMatch(P(scan_), P(valid_), find_, [&](const char* m) {
        char* const w = b + (m - b);
        const uint64_t at = base + static_cast<uint64_t>(w - b);
        gaps_.Add(at - last);   // first: it may throw
        CopyShort(w, rp, r);
        last = end = at + r;
        ++count;
        return true;
      });
    } catch (...) {
      took();
      throw;
    }
    took();
  }

  // The input up to the match at at, then the replacement, in the stage.
  void Replace(uint64_t at) {
    const size_t run = static_cast<size_t>(at - emitIn_), r = repl_.size();
    if (staged_ + run + r < chunk_) {
      // the usual case, inline: the stage has room for both
      char* const s = stage_ + staged_;
      memcpy(s, P(emitIn_), run);
      memcpy(s + run, repl_.data(), r);
      staged_ += run + r;
      gen_ += run;
      Record(gen_);
      gen_ += r;
    } else {
      Run(at);
      Record(gen_);
      Put(repl_.data(), r);
    }
    ++count_;
    scan_ = emitIn_ = at + find_.size();
  }

  // The input [emitIn_, to) as it stands.
  void Run(uint64_t to) {
    if (inBuf_ && emitIn_ < to) {
      staged_ += to - emitIn_;
      gen_ += to - emitIn_;
      emitIn_ = to;
    }
    while (emitIn_ < to) {
      const size_t k = Room(to - emitIn_);
      Stage(P(emitIn_), k);
      emitIn_ += k;
    }
  }

  void Put(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
      const size_t k = Room(size);
      Stage(p, k);
      p += k;
      size -= k;
    }
  }

  // Room in the stage for up to want bytes. A full stage is written only
  // when more bytes come, so a failure never falls between bytes staged and
  // the input they stand for.
  size_t Room(uint64_t want) {
    if (staged_ == chunk_) Flush();
    return static_cast<size_t>(std::min<uint64_t>(want, chunk_ - staged_));
  }

  void Stage(const char* p, size_t k) {
    memcpy(&stage_[staged_], p, k);
    staged_ += k;
    gen_ += k;
  }

  // The new bytes from stageAt_ on, not yet written.
  const char* Staged() const { return inBuf_ ? P(stageAt_) : stage_; }

  void Flush() {
    if (!staged_) return;
    Protect(stageAt_ + staged_);
    sink_->Write(Staged(), staged_);
    stageAt_ += staged_;
    staged_ = 0;
  }

  // Before bytes up to end are written, the old ones there are read.
  void Protect(uint64_t end) {
    const uint64_t stop = std::min(end, size_);
    if (readPos_ >= stop) return;
    if (aheadHead_ && aheadHead_ >= ahead_.size() / 2) {
      ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadHead_));
      aheadHead_ = 0;
    }
    const size_t want = static_cast<size_t>(stop - readPos_);
    const size_t had = ahead_.size();
    ahead_.resize(had + want);
    const size_t r = PreadFull(fd_, &ahead_[had], want, readPos_);
    ahead_.resize(had + r);
    readPos_ += r;
    if (r < want) size_ = readPos_;
  }

  void Record(uint64_t at) {
    gaps_.Add(at - lastEnd_);
    lastEnd_ = at + repl_.size();
  }

  // The old bytes back from the new: each replacement stood for the find
  // text, the runs between them are the old bytes; what was not yet turned
  // into new bytes is still in memory, and the file past readPos_ was never
  // written. Then the old size and times. The new bytes are read back only
  // as the runs need them: there may be far more of them than old ones.
  void PutBack() {
    try {
      const uint64_t from = shift_ ? 0 : start_;
      const uint64_t want = readPos_ - from;   // the old bytes to put back
      const uint64_t written = sink_->Done() - start_;
      const char* const staged = Staged() + (sink_->Done() - stageAt_);
      const uint64_t made = gen_ - start_;
      std::vector<char> old;
      old.reserve(static_cast<size_t>(want));
      auto add = [&](const char* p, uint64_t k) {
        if (old.size() + k > want) throw ReadFailed{EIO};
        old.insert(old.end(), p, p + k);
      };
      uint64_t pos = 0;   // in the new bytes
      // the new bytes [pos, to) as they stand
      auto copy = [&](uint64_t to) {
        if (to > made || old.size() + (to - pos) > want) throw ReadFailed{EIO};
        if (pos < written) {
          const size_t k = static_cast<size_t>(std::min(to, written) - pos);
          const size_t had = old.size();
          old.resize(had + k);
          if (PreadFull(fd_, &old[had], k, start_ + pos) != k) throw ReadFailed{EIO};
          pos += k;
        }
        add(staged + (pos - written), to - pos);
        pos = to;
      };
      if (shift_) {
        add(kUtf8Mark, inMark_);
        pos = std::min<uint64_t>(rw_.mark_.size(), made);
      }
      uint64_t end = start_;   // of the replacement before
      gaps_.Each([&](uint64_t gap) {
        const uint64_t rel = end + gap - start_;
        end += gap + repl_.size();
        copy(rel);
        pos = rel + repl_.size();
        if (pos > made) {
          pos = made;   // a replacement begun: its find text is still ahead
          return false;
        }
        add(find_.data(), find_.size());
        return true;
      });
      copy(made);
      add(P(emitIn_), base_ + len_ - emitIn_);
      add(ahead_.data() + aheadHead_, ahead_.size() - aheadHead_);
      if (old.size() != want) throw ReadFailed{EIO};
      if (!sink_->PutBackAt(from, old.data(), old.size(), static_cast<uint64_t>(st_.st_size)))
        throw ReadFailed{errno};
    } catch (const ReadFailed& e) {
      rw_.putBackError_ = strerror(e.err);
    } catch (const std::bad_alloc&) {
      rw_.putBackError_ = strerror(ENOMEM);
    }
  }

  // Not UTF-8 (err 0) or a read failure: the old bytes back, if any
  // changed, and the whole-file road takes the file.
  Utf8Rewrite::Outcome GiveUp(int err) {
    if (!sink_) return Utf8Rewrite::kElsewhere;
    PutBack();
    if (rw_.putBackError_.empty()) return Utf8Rewrite::kElsewhere;
    if (err) rw_.failure_ = strerror(err);
    return Utf8Rewrite::kReadFailed;
  }

  Utf8Rewrite& rw_;
  const Vorn::stringEx& path_;
  const Vorn::stringEx& find_;
  const Vorn::stringEx& repl_;
  size_t chunk_ = 0;   // bytes per read, and staged per write
  size_t bufSize_ = 0;
  Vorn::CSysFile in_;
  int fd_ = -1;
  struct stat st_;
  uint64_t size_ = 0;
  size_t inMark_ = 0;
  bool shift_ = false;
  char* buf_ = nullptr;
  uint64_t base_ = 0, len_ = 0, scan_ = 0, valid_ = 0, readPos_ = 0, emitIn_ = 0;
  std::vector<char> ahead_;
  size_t aheadHead_ = 0;
  bool writing_ = false;
  uint64_t start_ = 0, gen_ = 0, stageAt_ = 0;
  char* stage_ = nullptr;
  size_t staged_ = 0;
  bool inBuf_ = false;
  Gaps gaps_;
  uint64_t lastEnd_ = 0;
  int64_t count_ = 0;
  std::unique_ptr<HoldTermination> hold_;   // let go after the file
  std::unique_ptr<FileSink> sink_;
};

Utf8Rewrite::Utf8Rewrite(const Vorn::stringEx& find, const Vorn::stringEx& repl,
                         const Vorn::byteEx& mark, size_t chunk)
    : find_(find), repl_(repl), mark_(mark), chunk_(chunk) {}

Utf8Rewrite::~Utf8Rewrite() {}

Utf8Rewrite::Outcome Utf8Rewrite::Rewrite(const Vorn::stringEx& path) {
  count_ = 0;
  failure_.clear();
  putBackError_.clear();
  Utf8Pass pass(*this, path);
  return pass.Go();
}

}  // namespace Kov

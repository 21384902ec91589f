// Memory running out inside a conversion reaches the caller as
// std::bad_alloc, so that it can report it and keep its files whole. Each
// call runs in a child process under an address-space limit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;  // the sanitizers reserve far more than any limit
#else
const bool kSanitized = false;
#endif

// The process's address space now, in bytes.
size_t AddressSpace() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  if (fscanf(f, "%lu", &pages) != 1) pages = 0;
  fclose(f);
  return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

enum Outcome { kBadAlloc = 0, kOtherException = 1, kReturned = 2 };

// Runs call in a child with headroom bytes of address space left; the
// child's exit status, or -1 when it did not exit on its own (the
// unexpected-exception handler ends a process with 255).
int UnderLimit(size_t headroom, const std::function<void()>& call) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t limit = rlim_t(AddressSpace() + headroom);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    try {
      call();
    } catch (std::bad_alloc&) {
      _exit(kBadAlloc);
    } catch (...) {
      _exit(kOtherException);
    }
    _exit(kReturned);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const size_t kHeadroom = size_t(8) << 20;
const size_t kTextLen = size_t(8) << 20;  // a wide copy takes 32 MB

}  // namespace

TEST(OutOfMemory, ConversionsPassBadAllocOn) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  const stringEx narrow(kTextLen, 'a');
  const wstringEx wide(kTextLen, L'a');
  std::unique_ptr<CTextLibIConv> iconvTable(new CTextLibIConv(stringEx("CP1251")));
  std::unique_ptr<CTextLibIConv> iconvSlow(new CTextLibIConv(stringEx("UTF-32LE")));
  std::unique_ptr<CTextLibIConv> utf8(new CTextLibIConv(stringEx("UTF-8")));
  std::unique_ptr<TTextConv> icu;
  try {
    icu.reset(new CTextLibIcu(stringEx("UTF-32LE")));
  } catch (tconvExp&) {
  }
  struct Case {
    const char* what;
    TTextConv* conv;
    std::function<void(TTextConv&)> call;
  } cases[] = {
      {"iconv table MBtoWC", iconvTable.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"iconv table MBtoWCExact", iconvTable.get(),
       [&](TTextConv& c) {
         wstringEx o;
         c.MBtoWCExact(o, narrow);
       }},
      {"iconv MBtoWC", iconvSlow.get(),
       [&](TTextConv& c) {
         wstringEx o;
         c.MBtoWC(o, narrow);
       }},
      {"iconv WCtoMB", iconvSlow.get(), [&](TTextConv& c) { c.WCtoMB(wide); }},
      {"iconv WCtoMBExact", iconvSlow.get(),
       [&](TTextConv& c) {
         stringEx o;
         c.WCtoMBExact(o, wide, nullptr);
       }},
      {"UTF-8 MBtoWC", utf8.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"ICU MBtoWC", icu.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"ICU WCtoMB", icu.get(), [&](TTextConv& c) { c.WCtoMB(wide); }},
  };
  for (const Case& c : cases) {
    if (!c.conv) continue;
    TTextConv& conv = *c.conv;
    EXPECT_EQ(int(kBadAlloc), UnderLimit(kHeadroom, [&] { c.call(conv); })) << c.what;
  }
  // the same calls with room enough return
  EXPECT_EQ(int(kReturned), UnderLimit(size_t(512) << 20, [&] { iconvSlow->WCtoMB(wide); }));
}

// With no room at all, making a converter either succeeds or says that
// memory ran out; the process goes on either way.
TEST(OutOfMemory, CreationLivesWithoutMemory) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  for (const char* enc : {"KOI8-U", "CP1252", "UTF-8", "NoSuchEncoding", "MacRoman"}) {
    const int r = UnderLimit(0, [&] {
      CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx(enc));
      c->WCtoMB(wstringEx(L"abc"));
    });
    EXPECT_TRUE(r == kBadAlloc || r == kReturned) << enc << ": " << r;
  }
}

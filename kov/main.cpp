// kov entry point: process set-up, the outer handlers, then settings and run.
//
// The counting initialisers come first (the library's own start-up has run
// before this unit's: utilitis/src/envMgr/startup.cpp); the standard streams
// follow.
#include "strings/strings.h"
#include "time/time.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "kov/kov.h"

namespace {

const char kOutOfMemory[] = "[FATAL ERROR] out of memory\n";

// Memory running out while the libraries start, before main, ends the
// process in the library's handler, which says nothing without a log. The
// executable's pre-initialisers run before any library's: the room they
// need (measured under ulimit -v, with a margin) is asked for here and given
// back, so that they find it, or the run ends here with a line.
void CheckStartRoom(int, char**, char**) {
  const size_t kStartRoom = 1 << 20;
  void* p = mmap(nullptr, kStartRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    const ssize_t written = write(STDERR_FILENO, kOutOfMemory, sizeof(kOutOfMemory) - 1);
    (void)written;   // nothing more to do when even that fails
    _exit(-1);
  }
  munmap(p, kStartRoom);
}
__attribute__((section(".preinit_array"), used)) void (*const g_startRoomCheck)(int, char**,
                                                                                 char**) =
    &CheckStartRoom;

// The fatal text of an exception, as the outer handler writes it.
void ReportFatal() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    Kov::ReportOutOfMemory();
  } catch (const Kov::OutputFailed& e) {
    if (e.err != EPIPE)   // a reader that has gone: stop without a word
      Kov::ReportError("[FATAL ERROR] failed writing to standard output: ", strerror(e.err));
  } catch (const Vorn::vnExp& e) {
    std::cerr << "[FATAL ERROR] Vorn runtime lib error: ";
    std::cerr.write(e.m_strMsg.c_str(), e.m_strMsg.size());
    std::cerr << "\n";
    std::cerr.flush();
  } catch (const std::exception& e) {
    std::cerr << "[FATAL ERROR] vc runtime lib error: " << e.what() << "\n";
    std::cerr.flush();
  } catch (...) {
    std::cerr << "[FATAL ERROR] unknown system error\n";
    std::cerr.flush();
  }
}

// An exception that leaves a library function outside its exception list
// (memory running out inside a conversion) ends the process there; the
// library's handler would end it without a word, since the tool keeps no log.
void OnUnexpected() {
  ReportFatal();
  _exit(-1);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory running out throws std::bad_alloc, as in the string classes, and
  // reaches one of the handlers below instead of the library's silent end.
  std::set_new_handler(nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::set_unexpected(&OnUnexpected);
#pragma GCC diagnostic pop
  try {
    setlocale(LC_ALL, "");
    // Each regular-expression match allocates and frees the engine's state
    // caches (tens of KiB). At the top of the heap glibc would give them back
    // on every free and fault them in again on the next match; a pad keeps
    // them. The tool's own choice: the library leaves the heap's tuning alone.
    mallopt(M_TOP_PAD, 1 << 20);
    Kov::Settings settings;
    int rc = 0;
    if (Kov::ParseSettings(argc, argv, settings, rc)) rc = Kov::Run(settings);
    // The usage text and the listings return here; a failure to write them
    // is the run's failure. A run that failed has said so already.
    if (rc != -1) {
      std::cout.flush();
      Kov::CheckStdout();
    }
    return rc;
  } catch (...) {
    ReportFatal();
  }
  return -1;
}

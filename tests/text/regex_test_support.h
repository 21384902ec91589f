// Helpers shared by the regular-expression tests.
#ifndef VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H
#define VORN_TESTS_TEXT_REGEX_TEST_SUPPORT_H

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace vntest {

// Runs f on a thread with a stack of the given size.
inline void OnStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t t;
  std::function<void()> body = f;
  ASSERT_EQ(0, pthread_create(&t, &attr,
                              [](void* a) -> void* {
                                (*static_cast<std::function<void()>*>(a))();
                                return nullptr;
                              },
                              &body));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A narrow or wide string of the ASCII text a.
template <class S>
S Of(const std::string& a) {
  S s;
  for (char c : a) s += static_cast<typename S::value_type>(c);
  return s;
}

// Runs the test alone in a child of this binary, killed after a generous
// time: a crash or a hang fails this test only. True in the child.
inline bool InAChild(const char* test) {
  if (std::getenv("VN_REGEX_BOUNDS_CHILD")) return true;
  const std::string cmd = "VN_REGEX_BOUNDS_CHILD=1 timeout -s KILL 300 /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=" + test;
  std::string out;
  const int status = RunCommand(cmd, out);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out.substr(0, 4000);
  return false;
}

// ---- Tcl's own answers ----
// What "one" gave for a case: its result, or the error it raised (a
// pattern Tcl refuses is an answer too).
struct TclAnswer {
  bool ok = false;
  std::string text;  // the result, or the error's message
};

// The bound of one tclsh run over a whole table: far past what the cases
// take at any load, since each one Tcl finishes takes milliseconds, and
// within InAChild's, so that the test says why it failed. Reaching it
// fails the test; it never passes a case over.
const int kTclRunSeconds = 240;

// Tcl's "regexp -indices -inline" of a pattern over a subject: "s e" of
// the match and of group 1 ("-1 -1" where it took no part).
const char* const kTclIndicesProc =
    "proc one {p s} {\n"
    "  set m [regexp -indices -inline -- $p $s]\n"
    "  return [join [lrange [concat {*}$m -1 -1 -1 -1] 0 3]]\n"
    "}\n";

// Runs the Tcl source proc, which defines "one", then "one" over each
// case's fields, all in one tclsh8.6 run. Fields and answers travel as hex
// of their bytes (each unit a byte), one case a line, so that no byte of
// them can frame another case. True with an answer for every case, in
// order; false with why when tclsh could not run, reached the bound of
// seconds or did not answer case by case.
inline bool TclAnswers(const std::string& proc, const std::vector<std::vector<std::string> >& cases,
                       std::vector<TclAnswer>& answers, std::string& why,
                       int seconds = kTclRunSeconds) {
  static const char kDigits[] = "0123456789abcdef";
  answers.clear();
  char dirBuf[] = "/tmp/regex-tcl-XXXXXX";
  if (!mkdtemp(dirBuf)) {
    why = "no folder for the table";
    return false;
  }
  const std::string dir = dirBuf;
  {
    std::ofstream table(dir + "/table", std::ios::binary);
    for (const std::vector<std::string>& c : cases) {
      for (size_t f = 0; f < c.size(); ++f) {
        table << (f ? " x" : "x");  // an empty field is still one
        for (unsigned char u : c[f]) table << kDigits[u >> 4] << kDigits[u & 15];
      }
      table << '\n';
    }
  }
  std::ofstream(dir + "/run.tcl", std::ios::binary)
      << proc
      << "fconfigure stdout -translation binary\n"
         "set h [open [lindex $argv 0] rb]\n"
         "set n 0\n"
         "while {[gets $h line] >= 0} {\n"
         "  set fields {}\n"
         "  foreach f [split $line { }] {\n"
         "    lappend fields [binary decode hex [string range $f 1 end]]\n"
         "  }\n"
         "  set ok [expr {![catch {one {*}$fields} r]}]\n"
         "  puts \"$n $ok [binary encode hex [encoding convertto iso8859-1 $r]]\"\n"
         "  incr n\n"
         "}\n"
         "puts \"end $n\"\n";
  std::string out;
  const int status = RunCommand("timeout -s KILL " + std::to_string(seconds) +
                                    " tclsh8.6 " + dir + "/run.tcl " + dir + "/table",
                                out);
  for (const char* f : {"/table", "/run.tcl"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  size_t at = 0;  // the start of the first line that is no answer
  while (answers.size() < cases.size()) {
    const size_t end = out.find('\n', at);
    const std::string head = std::to_string(answers.size()) + " ";
    if (end == std::string::npos || out.compare(at, head.size(), head) != 0) break;
    const size_t ok = at + head.size();
    if (end < ok + 2 || (out[ok] != '0' && out[ok] != '1') || out[ok + 1] != ' ' ||
        (end - ok) % 2 != 0) {
      break;
    }
    TclAnswer a;
    a.ok = out[ok] == '1';
    for (size_t k = ok + 2; k < end; k += 2)
      a.text += static_cast<char>(nibble(out[k]) << 4 | nibble(out[k + 1]));
    answers.push_back(a);
    at = end + 1;
  }
  const bool exited = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string tail = "end " + std::to_string(cases.size()) + "\n";
  if (exited && answers.size() == cases.size() && out.compare(at, std::string::npos, tail) == 0)
    return true;
  const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 128 + SIGKILL)  // timeout's word for a run it killed
    why = "tclsh8.6 did not finish the table within " + std::to_string(seconds) + " s";
  else if (!exited)
    why = "tclsh8.6 failed, exit code " + std::to_string(code);
  else
    why = "tclsh8.6 did not answer case by case";
  why += "; it answered " + std::to_string(answers.size()) + " of " +
         std::to_string(cases.size()) + " cases, then:\n" + out.substr(at, 4000);
  return false;
}

}  // namespace vntest

#endif

// The usage text and the two encoding listings.
#include <iostream>
#include <iterator>

#include "kov/kov.h"

namespace Kov {

namespace {

// A line of '=' characters, printed in place of each "RULE" line of the usage text and under the
// listing headers.
const char kRule[] =
    "===============================================================================";

// Usage text; "RULE" lines become the rule. Kept verbatim: users and scripts
// compare it byte for byte.
const char kUsage[] = R"KOV(
RULE
    kov 1.0 - find, replace and recode; by the kov developers, 2026
                          https://kov.example.org/
RULE
Find string in files or pipe, and replace it to another string With Multi-
charset encoding support.

USAGE: kov [filePattern1 filePattern2 ...] {FindOption:StringToFind}
           {ReplaceOption:StringToReplacement} [OtherOptions]

RULE
FIND OPTIONs:
  -f:      - find
  -fic:    - find ignore case
  -r:      - regular expresion find
  -ric:    - regular expresion find ignore case
  -rnnl:   - regular expresion find ignore newline
  -rnnlic: - regular expresion find ignore newline ignore case
  -any     - match anything in file, usually use to performing text encoding
             convertion

RULE
REPLACE OPTIONs:
  -t:      - change the match to"StringToReplacement"
  -tu:     - make the "StringToReplacement" upper case, and change the match
             to it.
  -tl:     - make the "StringToReplacement" lower case, and change the match
             to it.
  NOTE: If find option you specified is a regular expresion method, the replace
        option will support sub expressions (\0-\9) as well.

RULE
CHARSET ENCODING OPTIONs:
  -encin:  - specify charset encoding for the input text (file or pipe).
               DEFAULT: use current system's default codepage.
  -encout: - specify charset encoding for the output text.
               DEFAULT: same as "-encin".
  -encarg: - specify charset encoding of the find and replace options.
               DEFAULT: current system's default codepage.
  -unisign - if the output encoding is unicode (i.e. UCS-2, UTF-8/16, etc.),
             then add BOM signature to the file.
  -listenc - list all accepted charset encoding names.
  -listcmp - list all compatible encoding convertion combination.
  -force   - enforce the text encoding convertion specified by "-encin" and
             "-encout", even if it is not compatible.

RULE
OTHER OPTIONs:
  -h -?    - Is screen
  -s       - include sub folders
  -exp     - enable the memory expand algorithm, will double the memory usage,
             but MUCH quick in many case. Now Default.
  -noexp   - disable the memory expension algorithm, see also: -exp.
  -stdio   - get input from standard input device (keyboard and pipe),
             and put the results to standard output device.
             default when file pattern is omitted.
  -stdout  - get input from file(s) as normally, but put the results to
             standard output device.
  -frc     - show File Replacements Count
  -trc     - show Total Replacements Count
  -errstop - stop on a file or sub-directory access error (the old behave).
             DEFAULT: ignore the access error and try to continue.

RULE
POSIX and perl style Regular Expression:

  - "find - replace" fully support POSIX.2 Extended and Perl style Regular
     Expresion. Here is a list of they character classes:
       POSIX           perl       Description
       --------------------------------------------------------------------
       [:alnum:]                  letters and digits
       [:alpha:]       \a         letters
       [:lower:]       \l         lowercase letters
       [:upper:]       \u         uppercase letters
       [:blank:]                  space and tab characters
       [:space:]       \s         whitespace characters
       [:cntrl:]                  control characters
       [:digit:]       \d         decimal digits
       [:xdigit:]      \x         hexadecimal digits
       [:graph:]                  printable characters excluding space
       [:print:]       \p         printable characters including space
       [:punct:]                  punctuation characters

  - And here a some special char classes in perl:
       perl   POSIX equivalent  Description
       --------------------------------------------------------------------
       \o     [0-7]             octal digit
       \O     [^0-7]            non-octal digit
       \w     [[:alnum:]_]      word character
       \W     [^[:alnum:]_]     non-word character
       \A     [^[:alpha:]]      non-alphabetic character
       \L     [^[:lower:]]      non-lowercase character
       \U     [^[:upper:]]      non-uppercase character
       \S     [^[:space:]]      non-whitespace character
       \D     [^[:digit:]]      non-digit
       \X     [^[:xdigit:]]     non-hex digit
       \P     [^[:print:]]      non-printable characters
       \<     [^[:alpha:]_]     begin of word
       \>     [^[:alnum:]_]     end of word

  - note: posix char class must working in the square brackets. contrary,
          perl's must stay outside of the brackets.

  - And several alias has been created to help input some special char:
       perl style    POSIX style     Description
       -----------------------------------------------------------------------
       \"            [:dq:]          double quotation
       \'            [:sq:]          single quotation
       \t            [:tb:]          table
       \n            [:nl:]          new line (0x0A)
       \r            [:rt:]          return (0x0D)
       \b            [:bs:]          backspace

    NOTE: the posix style alias also available on /t, /tu and /tl when using
          the regex ("/r" and "/ric") match.

RULE
TCL 8.2 Compatibal ARE expression:

  - Use '***:' prefix with -r:, -ric:, -rnnl: or -rnnlic: to enable Advanced
    Regular Expression mode. The ARE mode have more powerful expression then
    POSIX BRE and ERE rule. And it has it's own char classes. More info at:
    https://www.tcl-lang.org/man/tcl8.6/TclCmd/re_syntax.htm

RULE
RETURN CODE:
  -1  - error occured when performing replacement.
   0  - replacement has been done successfully.
   1  - nothing to replace (pattern not found).

RULE
SWITCH PREFIX and SUFFIX:
  * All switchs (options) are case-insensitive (i.e: "-fic:" or "-FIC:")
  * Switch Prefix can be either "-" or "/" (i.e: "/s" or "-s")
  * Switch Suffix can be either ":" or "=" (i.e: "/f:", "/f=", "-f:" or "-f=")

RULE
EXAMPLEs:
  kov *.txt *.htm -f:teh -t:the
  kov *.txt -fic:"My Dir" -tu:"%ROOTDIR%"
  kov *.cpp *.h -r:"***:(#define.*?)MY_DEF" /t:"\1HER_DEF"
  type server.log | kov /r:"Connected.*218.79" /t:"**Attack** \0"
  type server.log | kov /r:"^(alice|bob)[^\n]*\n" /t
  unzip -l *.zip | kov /r:"^(.{22}:\d\d\s*|(A|  \a| -|.*files$).*\n)" /t
  kov *.txt /s /any /encin:gbk /encout:utf-8
  kov *.log /any /encin:ucs-2 /encout:gbk /stdout | OtherApp.exe ...
)KOV"
    // The two Chinese examples are GBK bytes.
    "  kov *.txt *.htm -r:\"\xcd\xf5([a-z]+)/>\" -t:\"\xc0\xee\\1\"\n"
    "  kov *.txt *.htm -r:\"[\xc4\xe3\xce\xd2\xcb\xfb\xcb\xfd\xcb\xfc]\xc3\xc7\" "
    "-t:\"\xc5\xf3\xd3\xd1\xc3\xc7\"\n";

// Writes spaces from column have up to width, and nothing when have is already at or past width.
// With have 7 and width 11, for example, it writes 4 spaces.
void Pad(std::ostream& os, size_t have, size_t width) {
  for (; have < width; ++have) os.put(' ');
}

}  // namespace

// Walks kUsage one line at a time. Only a line that is exactly the four letters RULE becomes
// kRule; any other line is written unchanged. Since the raw string opens with a newline, the
// output starts with an empty line.
void PrintUsage() {
  // The text starts with the empty first line; "RULE" lines become the rule.
  const char* p = kUsage;
  while (*p) {
    const char* e = p;
    while (*e && *e != '\n') ++e;
    if (e - p == 4 && p[0] == 'R' && p[1] == 'U' && p[2] == 'L' && p[3] == 'E')
      std::cout << kRule;
    else
      std::cout.write(p, e - p);
    // A final line without a newline gets none added. kUsage ends with "\n", so every line here
    // ends with one.
    if (*e == '\n') {
      std::cout.put('\n');
      ++e;
    }
    p = e;
    CheckStdout();   // at the failure itself, while errno tells why
  }
  std::cout.flush();
  CheckStdout();
}

// Prints a header, then one row per encoding until EnumEncInfo returns false. The name column is
// 20 wide, and the codepage column is 11 wide.
void PrintEncodings() {
  std::cout << "\nName                Codepage   Description\n" << kRule << '\n';
  Vorn::EncTableCursor cursor;
  Vorn::stringEx name;
  Vorn::EncInfo info;
  while (Vorn::TTextConv::EnumEncInfo(cursor, name, info)) {
    std::cout.write(name.c_str(), name.size());
    // A name of 20 characters or more takes its own line, and the codepage then starts on the next
    // line after 20 spaces.
    if (name.size() < 20)
      Pad(std::cout, name.size(), 20);
    else
      std::cout << '\n' << std::string(20, ' ');
    // For example, an nCodePage of 1252 gives "CP1252", 6 characters, followed by 5 spaces before
    // the description.
    Vorn::stringEx cp("CP");
    cp.AppendUInt(info.nCodePage, 10);
    std::cout.write(cp.c_str(), cp.size());
    Pad(std::cout, cp.size(), 11);
    std::cout.write(info.strDescription.c_str(), info.strDescription.size());
    std::cout << '\n';
    // The check runs once per row, so an output failure is caught close to the row that caused it.
    CheckStdout();
  }
  std::cout.flush();
  CheckStdout();
}

// Lists each charset group under its name as From and To columns, each 40 wide. The layout depends
// on the group's shape: symmetric, two name sets, or one set empty. An empty set stands for any
// name and prints as <ANY>.
void PrintCompatibleConversions() {
  Vorn::CharsetGroupCursor cursor;
  Vorn::CharsetGroup group;
  const char kAny[] = "<ANY>";
  // Only the names kov converts: a pair with one it refuses is no pair. A
  // set left empty that was not would read as any name: its group goes.
  const auto keepConverted = [](Vorn::EncNameSet& names) {
    // any records whether the set was empty before filtering, since empty means any name. erase
    // returns the next iterator, so no name is skipped. The lambda returns false only when a set
    // that had names loses all of them. For example, {a, b} with neither converted makes its group
    // skipped, while {} stays empty and still means any.
    const bool any = names.empty();
    for (auto n = names.begin(); n != names.end();)
      n = Encoding::Converts(*n) ? std::next(n) : names.erase(n);
    return any || !names.empty();
  };
  while (Vorn::TTextConv::EnumCharsetGroup(cursor, group)) {
    // The sets are filtered in place here, so the rows below show only the names that kov
    // converts.
    if (!keepConverted(group.setFrom) || !keepConverted(group.setTo)) continue;
    std::cout << "\n-- ";
    std::cout.write(group.strName.c_str(), group.strName.size());
    std::cout << " --\nFrom                                    To\n" << kRule << '\n';
    auto padded = [](const Vorn::stringEx& s) {
      std::cout.write(s.c_str(), s.size());
      Pad(std::cout, s.size(), 40);
    };
    auto plain = [](const Vorn::stringEx& s) { std::cout.write(s.c_str(), s.size()); };
    const auto& from = group.setFrom;
    const auto& to = group.setTo;
    // A symmetric group prints each From name in both columns, so "gbk" is padded to 40 and then
    // repeated. setTo is not shown.
    if (group.bSymmetric) {
      for (const auto& n : from) {
        padded(n);
        plain(n);
        std::cout << '\n';
      }
    } else if (!from.empty() && !to.empty()) {
      // The two sets are zipped row by row, and the shorter side is left blank. From {a, b, c} and
      // To {x}, for example, give "a x", then "b", then "c". When To is longer, 40 spaces stand in
      // for the missing From names.
      auto f = from.begin();
      auto t = to.begin();
      for (; f != from.end() || t != to.end();) {
        if (f != from.end()) {
          padded(*f++);
        } else {
          Pad(std::cout, 0, 40);
        }
        if (t != to.end()) plain(*t++);
        std::cout << '\n';
      }
    } else if (from.empty() && !to.empty()) {
      // From is empty, so the first row shows <ANY> in the From column and every To name follows
      // on its own row.
      bool first = true;
      for (const auto& n : to) {
        if (first) {
          padded(Vorn::stringEx(kAny));
          first = false;
        } else {
          Pad(std::cout, 0, 40);
        }
        plain(n);
        std::cout << '\n';
      }
    } else if (!from.empty() && to.empty()) {
      // To is empty, so <ANY> follows only the first From name. The later From names print
      // unpadded with nothing after them. A non-symmetric group with both sets empty prints its
      // header and no rows.
      bool first = true;
      for (const auto& n : from) {
        if (first) {
          padded(n);
          std::cout << kAny;
          first = false;
        } else {
          plain(n);
        }
        std::cout << '\n';
      }
    }
    // The stream is checked once per group, after its rows.
    CheckStdout();
  }
  std::cout.flush();
  CheckStdout();
}

}  // namespace Kov

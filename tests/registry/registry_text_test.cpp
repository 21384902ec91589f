// INI and CSV import and export.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "csv/csv.h"
#include "registry/registry.h"
#include "registry_helpers.h"
#include "serial/serial.h"

using namespace Vorn;

namespace {

void ImportIni(CFakeRegistry& k, const std::string& text, bool subkeys = true,
               bool overwrite = true, const char* sep = "\n") {
  byteEx buf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CByteIO io(&buf, 0);
  CGenericSeekableSource<CByteIO> src(io);
  k.ImportIni(src, subkeys, overwrite, sep);
}

std::string ExportIni(const CFakeRegistry& k, bool recursive = true, const char* end = "\n") {
  byteEx buf;
  CByteIO io(&buf, 0);
  CGenericSeekableSink<CByteIO> sink(io);
  k.ExportIni(sink, recursive, end);
  return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

void ImportCsv(CFakeRegistry& k, const std::string& text, bool subkeys = true,
               bool overwrite = true) {
  ImportCsvText(k, text, subkeys, overwrite);
}

std::string ExportCsv(const CFakeRegistry& k, bool recursive = true) {
  byteEx* buf = new byteEx;
  struct Owned : CGenericSeekableSink<CByteIO> {
    Owned(byteEx* b) : CGenericSeekableSink<CByteIO>(CByteIO(b, 0)), m_b(b) {}
    ~Owned() VN_DTOR_THROWS override { delete m_b; }
    byteEx* m_b;
  };
  Owned* sink = new Owned(buf);
  CRefPtr<TDataSink> hold(sink);
  CCsvWriter w;
  w.Attach(hold, ',', '"', "\n");
  k.ExportCsv(w, recursive);
  w.Flush();
  return std::string(reinterpret_cast<const char*>(buf->data()), buf->size());
}

byteEx Raw(const CFakeRegistry& k, const char* name, uint32_t& type) {
  byteEx d;
  k.ReadRawValue(name, d, type);
  return d;
}

// A tree with every type and the characters that need escapes.
CFakeRegistry RichTree() {
  CFakeRegistry k;
  k.WriteValue("s", stringEx(" a=b\r\nc\"~ "), false);
  k.WriteValue("e", stringEx("$HOME/x"), true);
  k.WriteValue("na=me:[x]#;", uint32_t(4294967295u));
  k.WriteValue("q", uint64_t(18446744073709551615ull));
  k.WriteValue("f", 0.5);
  k.WriteValue("b", true);
  k.WriteValue("blob", Bytes({1, 0xAB, 0xFF}));
  k.WriteValue("set", RegStringList{"ab", "", "c,d"});
  k.WriteValue("empty set", RegStringList());
  k.WriteRawValue("none", byteEx(), T_NONE);
  k.CreateSubkey("a\\b").WriteValue("x", false);
  k.CreateSubkey("emp ty");
  k.CreateSubkey("q\"k~").WriteValue("v", stringEx("1,2"), false);
  return k;
}

}  // namespace

TEST(RegistryIni, RoundTripAndExportForm) {
  CFakeRegistry k = RichTree();
  std::string ini = ExportIni(k);
  CFakeRegistry r;
  ImportIni(r, ini);
  r.WriteRawValue("none", byteEx(), T_NONE);   // type 0 has no text form
  // The INI form trims value texts: blanks at the ends of a string are lost.
  stringEx s;
  r.ReadValue("s", s, false);
  EXPECT_STREQ("a=b\r\nc\"~", s.c_str());
  r.WriteValue("s", stringEx(" a=b\r\nc\"~ "), false);
  EXPECT_TRUE(r.IsEqual(k, true)) << ini;
  EXPECT_NE(std::string::npos, ini.find("na~+me~>~{x~}~!~<:DWORD=4294967295\n"));
  EXPECT_NE(std::string::npos, ini.find("s:STRING= a=b~r~nc\"~~ \n"));
  EXPECT_NE(std::string::npos, ini.find("blob:BLOB=01 AB FF\n"));
  EXPECT_NE(std::string::npos, ini.find("empty set:STRING_SET=00\n"));
  EXPECT_NE(std::string::npos, ini.find("f:FLOAT=0.5\n"));
  EXPECT_NE(std::string::npos, ini.find("\n\n[a\\b]\nx:BOOL=no\n"));
  EXPECT_EQ(std::string::npos, ini.find("none"));

  CFakeRegistry small;
  small.WriteValue("n", uint32_t(7));
  small.CreateSubkey("s").WriteValue("b", true);
  EXPECT_EQ("n:DWORD=7\n\n[s]\nb:BOOL=yes\n", ExportIni(small));
  EXPECT_EQ("", ExportIni(small, true, ""));
  CFakeRegistry onlySub;
  onlySub.CreateSubkey("s");
  EXPECT_EQ("\n[s]\n", ExportIni(onlySub));
  CFakeRegistry set1;
  set1.WriteValue("v", RegStringList{"ab"});
  EXPECT_EQ("v:STRING_SET=03010000000A020000006162\n", ExportIni(set1));
}

TEST(RegistryIni, ImportLines) {
  const struct {
    const char* text;
    const char* name;   // value that must hold `bytes` with `type`
    uint32_t type;
    byteEx bytes;
  } rows[] = {
      {" n : dword = 0x10 ", "n", T_DWORD, Bytes({16, 0, 0, 0})},
      {"n:DWORD=010", "n", T_DWORD, Bytes({8, 0, 0, 0})},
      {"n:DWORD=4294967297", "n", T_DWORD, Bytes({1, 0, 0, 0})},
      {"n:BOOL=Yes", "n", T_BOOL, Bytes({1})},
      {"n:BOOL=t", "n", T_BOOL, Bytes({1})},
      {"n:BOOL=1", "n", T_BOOL, Bytes({0})},
      {"n:BOOL=", "n", T_BOOL, Bytes({0})},
      {"n:BLOB=0a 0b ff", "n", T_BLOB, Bytes({0x0A, 0x0B, 0xFF})},
      {"n:BLOB=", "n", T_BLOB, byteEx()},
      {"n:STRING_SET=00", "n", T_STRING_SET, byteEx()},
      {"n=a~nb", "n", T_STRING, Bytes({'a', '\n', 'b'})},
      {"n=a~zb", "n", T_STRING, Bytes({'a', '~', 'z', 'b'})},
      {"n~+x=1", "n=x", T_STRING, Bytes({'1'})},
      {"=5", "", T_STRING, Bytes({'5'})},
      {"a:b:DWORD=1", "a:b:DWORD", T_STRING, Bytes({'1'})},
      {"a;b=1", "a;b", T_STRING, Bytes({'1'})},
      {"n:string_exp=$X", "n", T_EXP_STR, Bytes({'$', 'X'})},
      // A coded line break at an end of a name is part of it; only the
      // blanks around the raw name are trimmed.
      {"x~n:STRING=v", "x\n", T_STRING, Bytes({'v'})},
      {"~ry=w", "\ry", T_STRING, Bytes({'w'})},
      {" ~n :DWORD=1", "\n", T_DWORD, Bytes({1, 0, 0, 0})},
  };
  for (auto& r : rows) {
    CFakeRegistry k;
    ImportIni(k, r.text);
    uint32_t type = 0;
    ASSERT_TRUE(k.ValueExists(r.name)) << r.text;
    EXPECT_EQ(r.bytes, Raw(k, r.name, type)) << r.text;
    EXPECT_EQ(r.type, type) << r.text;
  }
  {
    CFakeRegistry k;
    ImportIni(k, "[~na~r]\n~n=1\n");
    EXPECT_TRUE(k.ObtainSubkey("\na\r").ValueExists("\n"));
    CFakeRegistry c;
    ImportCsv(c, "~na~r,~n,STRING,1\n");
    EXPECT_TRUE(c.ObtainSubkey("\na\r").ValueExists("\n"));
  }
  for (const char* ignored : {"x", "n:FOO=1", "  ; note=1", " #note=1", ""}) {
    CFakeRegistry k;
    ImportIni(k, ignored);
    EXPECT_EQ(0u, k.GetValueCount()) << ignored;
  }
}

TEST(RegistryIni, SectionsFlagsSeparatorsAndFailures) {
  CFakeRegistry k;
  ImportIni(k, "a=1\n[k]\nb=2\n", false);
  EXPECT_TRUE(k.ValueExists("a"));
  EXPECT_FALSE(k.SubkeyExists("k"));
  ImportIni(k, "[]\n[x\nc=3\n[k~}x]\n[a\\b]\n[last]", false);
  EXPECT_TRUE(k.ValueExists("c"));
  EXPECT_EQ(0u, k.GetSubkeyCount());
  ImportIni(k, "[k~}x]\n[a\\b]\n[last]", true);
  EXPECT_TRUE(k.SubkeyExists("k]x"));
  EXPECT_TRUE(k.SubkeyExists("a\\b"));
  EXPECT_TRUE(k.SubkeyExists("last"));

  CFakeRegistry s;
  ImportIni(s, "a=x\r\r\nb=y\rz\r\n", true, true, "\r\n");
  uint32_t t;
  EXPECT_EQ(Bytes({'x'}), Raw(s, "a", t));   // x CR then trimmed
  EXPECT_EQ(Bytes({'y', '\r', 'z'}), Raw(s, "b", t));
  CFakeRegistry crlf;
  ImportIni(crlf, "a=1\r\nb=2\r\n");
  EXPECT_EQ(Bytes({'1'}), Raw(crlf, "a", t));
  CFakeRegistry none;
  ImportIni(none, "a=1", true, true, "");
  EXPECT_EQ(0u, none.GetValueCount());

  // Overwrite flag: an existing name is skipped before its text is read.
  CFakeRegistry o;
  o.WriteValue("n", uint32_t(1));
  ImportIni(o, "n:STRING_SET=\nn=2", true, false);
  EXPECT_EQ(uint32_t(T_DWORD), o.GetValueType("n"));
  ImportIni(o, "n=2", true, true);
  EXPECT_EQ(uint32_t(T_STRING), o.GetValueType("n"));

  // A failing line keeps the earlier ones.
  CFakeRegistry f;
  regExp e = Catch([&] { ImportIni(f, "a=1\nn:STRING_SET=\nb=2"); });
  EXPECT_EQ(18u, e.m_nCode);
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::ImportIni - failed import from ini\n@ "));
  EXPECT_TRUE(f.ValueExists("a"));
  EXPECT_FALSE(f.ValueExists("b"));
  // A count far past the strings present fails without reserving for it.
  EXPECT_EQ(18u, Catch([&] { ImportIni(f, "n:STRING_SET=03FFFFFFFF0A020000006162"); }).m_nCode);
  EXPECT_EQ(-1, f.GetLockCount());
}

TEST(RegistryCsv, RoundTripAndRows) {
  CFakeRegistry k = RichTree();
  std::string csv = ExportCsv(k);
  CFakeRegistry r;
  ImportCsv(r, csv);
  r.WriteRawValue("none", byteEx(), T_NONE);
  EXPECT_TRUE(r.IsEqual(k, true)) << csv;
  EXPECT_NE(std::string::npos, csv.find("a\\b,,KEY,\n"));
  EXPECT_NE(std::string::npos, csv.find("q~`k~~,v,STRING,\"1,2\"\n"));
  EXPECT_NE(std::string::npos, csv.find(",s,STRING, a=b~r~nc~`~~ \n"));
  EXPECT_EQ(std::string::npos, csv.find("none"));

  CFakeRegistry onlySub;
  onlySub.CreateSubkey("s");
  EXPECT_EQ("s,,KEY,\n", ExportCsv(onlySub));
  EXPECT_EQ("", ExportCsv(onlySub, false));
}

TEST(RegistryCsv, ImportRows) {
  CFakeRegistry k;
  ImportCsv(k,
            "a,b,c\n"
            ",n, dword , 0x10\n"
            ",b,BOOL, yes\n"
            ",b1,BOOL,1\n"
            ",s,STRING, x \n"
            ",crlf,STRING,~r~n\n"
            ",q,STRING,~`\n"
            ",blob,BLOB, 0a 0b \n"
            "x,y,z,w,v\n"
            "key1,,key,\n"
            ",,KEY,\n"
            "a\\b,v,DWORD,3\n"
            ",bad,FOO,1\n");
  uint32_t t;
  EXPECT_EQ(Bytes({16, 0, 0, 0}), Raw(k, "n", t));
  EXPECT_EQ(Bytes({1}), Raw(k, "b", t));
  EXPECT_EQ(Bytes({0}), Raw(k, "b1", t));
  EXPECT_EQ(Bytes({' ', 'x', ' '}), Raw(k, "s", t));
  EXPECT_EQ(Bytes({'\r', '\n'}), Raw(k, "crlf", t));
  EXPECT_EQ(Bytes({'"'}), Raw(k, "q", t));
  EXPECT_EQ(Bytes({0x0A, 0x0B}), Raw(k, "blob", t));
  EXPECT_TRUE(k.SubkeyExists("key1"));
  EXPECT_TRUE(k.ObtainSubkey("a\\b").ValueExists("v"));
  EXPECT_FALSE(k.ValueExists("bad"));
  EXPECT_EQ(7u, k.GetValueCount());
  EXPECT_EQ(2u, k.GetSubkeyCount());

  CFakeRegistry flat;
  ImportCsv(flat, ",a,DWORD,1\nsub,b,DWORD,2\n,c,DWORD,3\n", false);
  EXPECT_TRUE(flat.ValueExists("c"));
  EXPECT_EQ(0u, flat.GetSubkeyCount());

  CFakeRegistry o;
  o.WriteValue("n", true);
  ImportCsv(o, ",n,DWORD,5\n", true, false);
  EXPECT_EQ(uint32_t(T_BOOL), o.GetValueType("n"));

  CFakeRegistry f;
  regExp e = Catch([&] { ImportCsv(f, ",a,DWORD,1\n,s,STRING_SET,\n,b,DWORD,2\n"); });
  EXPECT_EQ(18u, e.m_nCode);
  EXPECT_TRUE(f.ValueExists("a"));
  EXPECT_FALSE(f.ValueExists("b"));
  e = Catch([&] { ImportCsv(f, ",x,STRING,\"open\n"); });
  EXPECT_EQ(18u, e.m_nCode);
  EXPECT_EQ(0u, Msg(e).find("CFakeRegistry::ImportCsv - failed import from csv\n@ CCsvParser::GetNextRow"));
  EXPECT_EQ(-1, f.GetLockCount());
}

// A subkey named by the empty string, at the top, in the middle and at the
// end of a path, keeps its own values through both forms and is spelt as a
// path the importers already read: a closing separator after an empty last
// name.
TEST(RegistryText, EmptySubkeyNamesKeepTheirOwnKeys) {
  CFakeRegistry k;
  k.WriteValue("v", uint32_t(1));
  k.CreateSubkey("").WriteValue("v", uint32_t(2));
  k.CreateSubkey("\\x").WriteValue("v", uint32_t(3));
  k.CreateSubkey("\\\\").WriteValue("v", uint32_t(4));
  k.CreateSubkey("a").WriteValue("v", uint32_t(5));
  k.CreateSubkey("a\\\\").WriteValue("v", uint32_t(6));
  k.CreateSubkey("a\\\\b").WriteValue("v", uint32_t(7));
  k.CreateSubkey("c\\\\");  // no values: its KEY row or header alone
  const std::string ini = ExportIni(k), csv = ExportCsv(k);
  CFakeRegistry fromIni, fromCsv;
  ImportIni(fromIni, ini);
  ImportCsv(fromCsv, csv);
  EXPECT_TRUE(fromIni.IsEqual(k, true)) << ini;
  EXPECT_TRUE(fromCsv.IsEqual(k, true)) << csv;
  for (const char* header : {"\n[\\]\nv:DWORD=2\n", "\n[\\x]\nv:DWORD=3\n", "\n[\\\\]\nv:DWORD=4\n",
                             "\n[a\\\\]\nv:DWORD=6\n", "\n[a\\\\b]\nv:DWORD=7\n", "\n[c\\\\]\n"})
    EXPECT_NE(std::string::npos, ini.find(header)) << header << "\nin\n" << ini;
  for (const char* row : {"\\,v,DWORD,2\n", "a\\\\,v,DWORD,6\n", "c\\\\,,KEY,\n"})
    EXPECT_NE(std::string::npos, csv.find(row)) << row << "\nin\n" << csv;
}

// A program in a decimal-comma locale (fr_FR, de_DE) writes FLOAT values
// with a point, as every other program reads them; a text that such a
// program wrote with a comma before reads back whole where the value's
// text is one number with one comma.
TEST(RegistryText, FloatsKeepTheirFractionInADecimalCommaLocale) {
  vntest::CommaNumeric comma;
  if (!comma.ok()) GTEST_SKIP() << comma.why();
  CFakeRegistry k;
  k.WriteValue("a", 2.5);
  k.WriteValue("b", -0.125);
  k.WriteValue("c", 1.5e-07);
  k.CreateSubkey("s").WriteValue("d", 1234.5);
  const std::string ini = ExportIni(k), csv = ExportCsv(k);
  for (const char* line : {"a:FLOAT=2.5\n", "b:FLOAT=-0.125\n", "c:FLOAT=1.5e-07\n", "d:FLOAT=1234.5\n"})
    EXPECT_NE(std::string::npos, ini.find(line)) << line << "\nin\n" << ini;
  for (const char* row : {",a,FLOAT,2.5\n", ",b,FLOAT,-0.125\n", ",c,FLOAT,1.5e-07\n", "s,d,FLOAT,1234.5\n"})
    EXPECT_NE(std::string::npos, csv.find(row)) << row << "\nin\n" << csv;
  CFakeRegistry fromIni, fromCsv;
  ImportIni(fromIni, ini);
  ImportCsv(fromCsv, csv);
  EXPECT_TRUE(fromIni.IsEqual(k, true)) << ini;
  EXPECT_TRUE(fromCsv.IsEqual(k, true)) << csv;

  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2,5", 2.5},      {"-0,125", -0.125}, {"1,5e-07", 1.5e-07}, {"1234,5", 1234.5},
      {" 2,5", 2.5},     {"2.5", 2.5},       {"1,000,5", 1},       {"2,5x", 2},
      {"2,", 2},         {"x2,5", 0},
  };
  for (const Case& c : cases) {
    CFakeRegistry r;
    ImportIni(r, std::string("v:FLOAT=") + c.text + "\n");
    double v = -1;
    r.ReadValueEx("v", v);
    EXPECT_EQ(c.value, v) << "INI " << c.text;
    CFakeRegistry q;
    ImportCsv(q, std::string(",v,FLOAT,\"") + c.text + "\"\n");
    v = -1;
    q.ReadValueEx("v", v);
    EXPECT_EQ(c.value, v) << "CSV " << c.text;
  }
}

// The texts the export writes for values that are no finite number ("inf",
// "-inf", "nan") read back as those values, not as 0.
TEST(RegistryText, FloatsThatAreNoFiniteNumberReadBack) {
  CFakeRegistry k;
  k.WriteValue("p", HUGE_VAL);
  k.WriteValue("m", -HUGE_VAL);
  k.WriteValue("n", std::nan(""));
  const std::string ini = ExportIni(k), csv = ExportCsv(k);
  CFakeRegistry fromIni, fromCsv;
  ImportIni(fromIni, ini);
  ImportCsv(fromCsv, csv);
  for (const CFakeRegistry* r : {&fromIni, &fromCsv}) {
    double p = 0, m = 0, n = 0;
    r->ReadValueEx("p", p);
    r->ReadValueEx("m", m);
    r->ReadValueEx("n", n);
    EXPECT_EQ(HUGE_VAL, p) << ini << csv;
    EXPECT_EQ(-HUGE_VAL, m) << ini << csv;
    EXPECT_TRUE(std::isnan(n)) << n << "\n" << ini << csv;
  }
  // written by hand in either case, as printf's %G would
  CFakeRegistry r;
  ImportIni(r, "a:FLOAT=INF\nb:FLOAT=+Inf\nc:FLOAT=-NAN\nd:FLOAT=infinity\ne:FLOAT=nanx\n");
  double a = 0, b = 0, c = 0, d = 0, e = -1;
  r.ReadValueEx("a", a);
  r.ReadValueEx("b", b);
  r.ReadValueEx("c", c);
  r.ReadValueEx("d", d);
  r.ReadValueEx("e", e);
  EXPECT_EQ(HUGE_VAL, a);
  EXPECT_EQ(HUGE_VAL, b);
  EXPECT_TRUE(std::isnan(c));
  EXPECT_EQ(HUGE_VAL, d);
  EXPECT_EQ(0, e);   // not a word of its own: no number, as before
  // a CSV field keeps white space round its text, which a number's reading
  // passes over on either side
  CFakeRegistry spaced;
  ImportCsv(spaced, ",f,FLOAT,inf \n,g,FLOAT,\"nan\r\"\n,h,FLOAT, -inf\t\n");
  double f = 0, g = 0, h = 0;
  spaced.ReadValueEx("f", f);
  spaced.ReadValueEx("g", g);
  spaced.ReadValueEx("h", h);
  EXPECT_EQ(HUGE_VAL, f);
  EXPECT_TRUE(std::isnan(g)) << g;
  EXPECT_EQ(-HUGE_VAL, h);
  // form feeds round the word, which these words always passed over though
  // a number's reading does not
  CFakeRegistry fed, fedCsv;
  ImportIni(fed, "f:FLOAT=inf\f\ng:FLOAT=\f nan\f\nh:FLOAT=\f-INF\n");
  ImportCsv(fedCsv, ",f,FLOAT,\"inf\f\"\n,g,FLOAT,\"\f nan\f\"\n,h,FLOAT,\"\f-INF\"\n");
  for (const CFakeRegistry* q : {&fed, &fedCsv}) {
    f = g = h = 0;
    q->ReadValueEx("f", f);
    q->ReadValueEx("g", g);
    q->ReadValueEx("h", h);
    EXPECT_EQ(HUGE_VAL, f);
    EXPECT_TRUE(std::isnan(g)) << g;
    EXPECT_EQ(-HUGE_VAL, h);
  }
}

// A comma form with white space after it (a CSV field keeps what stands
// round its text) reads whole, as the point form and inf do.
TEST(RegistryText, ACommaFormReadsWholeWithWhiteSpaceRoundIt) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2,5 ", 2.5}, {"2,5\r", 2.5}, {" -0,125\t", -0.125}, {"1,5e-07 \r", 1.5e-07},
      {"2.5 ", 2.5}, {"inf ", HUGE_VAL}, {"2,5 x", 2},     {"2, 5", 2},
      // a form feed is passed over round inf and nan only: no leading number
      {"\f2.5", 0},  {"\f2,5", 0},
  };
  for (const Case& c : cases) {
    CFakeRegistry q;
    ImportCsv(q, std::string(",v,FLOAT,\"") + c.text + "\"\n");
    double v = -1;
    q.ReadValueEx("v", v);
    EXPECT_EQ(c.value, v) << "CSV [" << c.text << "]";
    CFakeRegistry r;
    ImportIni(r, std::string("v:FLOAT=") + c.text + "\n");
    v = -1;
    r.ReadValueEx("v", v);
    EXPECT_EQ(c.value, v) << "INI [" << c.text << "]";
  }
}

// Names, type words and the words inf and nan compare in ASCII case, the
// same in every locale: in a Turkish one, whose C library pairs no 'I' with
// 'i', a name is still one name, and a file reads there as it does in C.
// Bytes above 0x7F keep their case, as they always did.
TEST(RegistryText, NamesAndWordsKeepAsciiCaseInATurkishLocale) {
  vntest::TurkishCtype tr;
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  CFakeRegistry k;
  k.WriteValue("Files", uint32_t(1));
  k.CreateSubkey("Index");
  EXPECT_TRUE(k.ValueExists("FILES"));
  EXPECT_TRUE(k.ValueExists("files"));
  EXPECT_TRUE(k.SubkeyExists("INDEX"));

  // two names that differ in ASCII case are one value, under the first name
  CFakeRegistry two;
  two.WriteValue("file", "a");
  two.WriteValue("FILE", "b");
  two.WriteValue("\xC3\x89t\xC3\xA9", "c");   // "Été" and "été": two names
  two.WriteValue("\xC3\xA9t\xC3\xA9", "d");
  std::string names;
  for (uint32_t i = 0; i < two.GetValueCount(); ++i) {
    stringEx name, text;
    two.EnumValueName(i, name);
    two.ReadValue(name, text, false);
    names += vntest::S(name) + "=" + vntest::S(text) + " ";
  }
  EXPECT_EQ("\xC3\x89t\xC3\xA9=c \xC3\xA9t\xC3\xA9=d file=b ", names);

  // type words and inf/nan in either case, in INI and CSV
  CFakeRegistry ini, csv;
  ImportIni(ini, "path:string=/srv/data\nlimit:FLOAT=INF\nlow:float=-Inf\nodd:FLOAT=NaN\n"
                 "big:qword=5\nflag:Bool=yes\n[Sub]\nin:String=x\n");
  ImportCsv(csv, ",path,string,/srv/data\n,limit,FLOAT,INF\n,low,float,-Inf\n,odd,FLOAT,NaN\n"
                 ",big,qword,5\n,flag,Bool,yes\nSub,,key,\nSub,in,String,x\n");
  for (CFakeRegistry* r : {&ini, &csv}) {
    const char* form = r == &ini ? "INI" : "CSV";
    stringEx path, in;
    double limit = 0, low = 0, odd = 0;
    uint64_t big = 0;
    bool flag = false;
    r->ReadValue("path", path, stringEx("<none>"), false, false);
    r->ReadValue("Sub", "in", in, stringEx("<none>"), false, false);
    r->ReadValueEx("limit", limit, 0.0);
    r->ReadValueEx("low", low, 0.0);
    r->ReadValueEx("odd", odd, 0.0);
    r->ReadValue("big", big, uint64_t(0));
    r->ReadValueEx("flag", flag, false);
    EXPECT_EQ("/srv/data", vntest::S(path)) << form;
    EXPECT_EQ("x", vntest::S(in)) << form;
    EXPECT_EQ(HUGE_VAL, limit) << form;
    EXPECT_EQ(-HUGE_VAL, low) << form;
    EXPECT_TRUE(std::isnan(odd)) << form << " " << odd;
    EXPECT_EQ(5u, big) << form;
    EXPECT_TRUE(flag) << form;
  }
}

/*
 * Checks the reader and the writer on their own and then against each other. The reader cases
 * compare records with their NULL flags, and the exact message with line and column; the writer
 * cases compare the exact bytes. The round trips feed the writer's output to a reader, to show
 * that NULL and an empty text stay apart on the way.
 */
#include "qvss/utils/codec/csv/csv.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qvss::csv {
namespace {

// V is a quoted field, a text; N is an unquoted one, a NULL that may still carry characters.
Element V(std::string v) { return {false, std::move(v)}; }
Element N(std::string v = "") { return {true, std::move(v)}; }

// Reads until the first status that is not ok. The end of the input adds no record; another
// failure adds what was read of the broken one, so a failing input has one more entry.
std::vector<std::vector<Element>> ReadAll(const std::string& in, qv::Status* last, Reader** keep = nullptr) {
  std::istringstream s(in);
  Reader r(s);
  std::vector<std::vector<Element>> out;
  for (;;) {
    std::vector<Element> rec;
    qv::Status st = r.Read(rec);
    if (!st.ok()) {
      *last = st;
      if (!st.Is(ErrEOF)) out.push_back(rec);
      return out;
    }
    out.push_back(rec);
  }
}

TEST(CsvReader, Table) {
  // In a failing case the last record counts towards the size but its fields are not compared, so
  // an empty entry is enough there.
  struct Case {
    std::string in;
    std::vector<std::vector<Element>> want;
    std::string err;  // empty: the input ends cleanly
  } cases[] = {
      {"a,\"b\",,\"\"\n", {{N("a"), V("b"), N(), V("")}}, ""},
      {"\"x\"\"y\"\n", {{V("x\"y")}}, ""},
      {"a,b\r\n", {{N("a"), N("b\r")}}, ""},
      {"a,\"b\"\r\n", {{N("a")}}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"a,b\r", {{N("a"), N("b")}}, ""},
      {"\n\na\n\n", {{N("a")}}, ""},
      {"\"l1\nl2\",x\n", {{V("l1\nl2"), N("x")}}, ""},
      {"\"l1\nl2\"z\n", {{}}, "record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"a\"b\n", {{}}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"a,b,c\nd,e\n", {{N("a"), N("b"), N("c")}, {N("d"), N("e")}}, "record on line 2: wrong number of fields"},
      {"\"open\n", {{}}, "parse error on line 1, column 7: extraneous or missing \" in quoted-field"},
      {"\\.\n", {{N("\\.")}}, ""},
  };
  for (auto& c : cases) {
    qv::Status last;
    auto got = ReadAll(c.in, &last);
    if (c.err.empty()) {
      EXPECT_TRUE(last.Is(ErrEOF)) << c.in << ": " << last.message();
    } else {
      EXPECT_EQ(last.message(), c.err) << c.in;
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      if (!c.err.empty() && i + 1 == got.size()) continue;  // partial record of a failure
      EXPECT_EQ(got[i], c.want[i]) << c.in << " record " << i;
    }
  }
}

TEST(CsvReader, ErrorDetailsAndOptions) {
  {
    std::istringstream s("a,\"b\"\r\n");
    Reader r(s);
    std::vector<Element> rec;
    qv::Status st = r.Read(rec);
    EXPECT_TRUE(st.Is(ErrQuote));
    ASSERT_TRUE(r.LastParseError().has_value());
    EXPECT_EQ(r.LastParseError()->Line, 1);
    EXPECT_EQ(r.LastParseError()->Column, 5);
    // The field b was never properly closed, so only a is left in the record.
    EXPECT_EQ(rec, (std::vector<Element>{N("a")}));
  }
  {
    std::istringstream s("a\"b\n# note\n  x;\"y\"\n");
    Reader r(s);
    r.LazyQuotes = true;
    r.Comment = U'#';
    r.Comma = U';';
    r.TrimLeadingSpace = true;
    // The first record has one field and the second two; the default of 0 would fix the count at
    // one and refuse the second.
    r.FieldsPerRecord = -1;
    std::vector<Element> rec;
    ASSERT_TRUE(r.Read(rec).ok());
    EXPECT_EQ(rec, (std::vector<Element>{N("a\"b")}));
    ASSERT_TRUE(r.Read(rec).ok());
    EXPECT_EQ(rec, (std::vector<Element>{N("x"), V("y")}));
    EXPECT_TRUE(r.Read(rec).Is(ErrEOF));
  }
  // Read refuses each of these before it takes a line from the input.
  for (char32_t bad : {U'"', U'\n', U'\r', char32_t(0), char32_t(0xFFFD)}) {
    std::istringstream s("a\n");
    Reader r(s);
    r.Comma = bad;
    std::vector<Element> rec;
    EXPECT_TRUE(r.Read(rec).Is(errInvalidDelim));
  }
  std::istringstream s("a\n");
  Reader r(s);
  // One character cannot serve as both: Comma is still ',' here.
  r.Comment = U',';
  std::vector<Element> rec;
  EXPECT_EQ(r.Read(rec).message(), "csv: invalid field or comment delimiter");
  // A line longer than the input buffer.
  std::string longField(10000, 'z');
  qv::Status last;
  // The line has 10005 bytes, so it is put together from reads of 4096, 4096 and 1813 bytes.
  auto got = ReadAll("\"" + longField + "\",q\n", &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<Element>{V(longField), N("q")}));
}

std::string WriteOne(const std::vector<std::optional<std::string>>& f, void (*setup)(Writer&) = nullptr) {
  std::ostringstream o;
  {
    Writer w(o);
    if (setup) setup(w);
    EXPECT_TRUE(w.Write(f).ok());
    // Flush comes before Error, as a failing stream shows only once the buffer is written.
    w.Flush();
    EXPECT_TRUE(w.Error().ok());
  }
  return o.str();
}

TEST(CsvWriter, Table) {
  std::vector<std::optional<std::string>> rec{std::nullopt, "", "a,b", "\\."};
  EXPECT_EQ(WriteOne(rec), ",\"\",\"a,b\",\"\\.\"\n");
  EXPECT_EQ(WriteOne(rec, [](Writer& w) { w.ForceQuote = true; }), ",\"\",\"a,b\",\"\\.\"\n");
  EXPECT_EQ(WriteOne({"say \"hi\""}), "\"say \"\"hi\"\"\"\n");
  EXPECT_EQ(WriteOne({"a\\b\"c"}, [](Writer& w) { w.Escape = '\\'; }), "\"a\\\\b\\\"c\"\n");
  EXPECT_EQ(WriteOne({" lead", "x\ny", "p\rq"}), "\" lead\",\"x\ny\",\"p\rq\"\n");
  // The CR between p and q is dropped but the quotes stay, as the need for them is judged by the
  // original field.
  EXPECT_EQ(WriteOne({"x\ny", "p\rq", "z"}, [](Writer& w) { w.UseCRLF = true; }), "\"x\r\ny\",\"pq\",z\r\n");
  EXPECT_EQ(WriteOne({"a|b", "c"}, [](Writer& w) { w.Comma = U'|'; }), "\"a|b\"|c\n");
  // A delimiter of 128 and above: the escape character needs quotes too.
  EXPECT_EQ(WriteOne({"a\xc2\xa7" "b", "e\\", "f"}, [](Writer& w) { w.Comma = U'\u00a7'; w.Escape = '\\'; }),
            "\"a\xc2\xa7" "b\"\xc2\xa7\"e\\\\\"\xc2\xa7" "f\n");
  std::ostringstream o;
  Writer w(o);
  w.Comma = U'"';
  EXPECT_TRUE(w.Write({"a"}).Is(errInvalidDelim));
  w.Flush();
  // The delimiter was refused before anything was buffered.
  EXPECT_EQ(o.str(), "");
}

TEST(CsvRoundTrip, NullAndEmptySurvive) {
  std::ostringstream o;
  {
    Writer w(o);
    w.ForceQuote = true;
    ASSERT_TRUE(w.Write({std::nullopt, "", "x,\"y\"\nz", "\\."}).ok());
  }
  // The writer's destructor has flushed at the end of the block above, so `o` holds the whole
  // record.
  std::istringstream in(o.str());
  Reader r(in);
  std::vector<Element> rec;
  ASSERT_TRUE(r.Read(rec).ok());
  EXPECT_EQ(rec, (std::vector<Element>{N(), V(""), V("x,\"y\"\nz"), V("\\.")}));
}

}  // namespace
}  // namespace qvss::csv

namespace qvss::csv {
namespace {

// A one-column table's NULL rows arrive as empty lines: with EmptyLineIsNull
// each is a record, between and after the others.
TEST(CsvRoundTrip, OneColumnNullRowsAreRecords) {
  std::ostringstream o;
  {
    Writer w(o);
    w.ForceQuote = true;
    for (auto v : {std::optional<std::string>("a"), std::optional<std::string>(), std::optional<std::string>(""),
                   std::optional<std::string>()})
      ASSERT_TRUE(w.Write({v}).ok());
  }
  std::istringstream in(o.str());
  Reader r(in);
  r.EmptyLineIsNull = true;
  std::vector<std::vector<Element>> got;
  std::vector<Element> rec;
  while (r.Read(rec).ok()) got.push_back(rec);
  // The four rows are written as "a", an empty line, "" and an empty line; without the option the
  // reader would give only two records.
  EXPECT_EQ(got, (std::vector<std::vector<Element>>{{V("a")}, {N()}, {V("")}, {N()}})) << o.str();
}

}  // namespace
}  // namespace qvss::csv

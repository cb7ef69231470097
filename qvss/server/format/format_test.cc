/*
 * Pins the exact bytes and option texts that the database-side reader receives, so a failure here
 * means the two sides may no longer agree. Records are encoded through a format or a container and
 * compared as hex dumps, and option lists are compared as whole strings, order and spacing
 * included. Further tests cover buffer reuse in FPool, the rules for combining key, value and meta
 * parts, and the step from source settings to formats and containers. The cases share no state:
 * each test builds its own formats and pools.
 */
#include <gtest/gtest.h>

#include "qvss/server/format/container.h"
#include "qvss/server/format/format.h"

namespace qvss::format {
namespace {

// Two lower-case digits per byte with single spaces between them, so n bytes take 3n - 1
// characters; the substr lengths in the tests below rely on that. The unsigned loop variable keeps
// c >> 4 within 0 to 15 for bytes above 0x7f.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    if (!o.empty()) o += ' ';
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

// All columns get the type text, since the tests look only at names and counts.
std::vector<shared::Column> Cols(std::initializer_list<const char*> names) {
  std::vector<shared::Column> c;
  for (auto* n : names) c.push_back(shared::Column{n, "text", ""});
  return c;
}

// The pool is declared before the result and so outlives the buffer that returns to it. The bytes
// are copied into a string because the view ends with that buffer.
std::string Encode(const Format& f, std::string_view in) {
  FPool pool;
  auto r = f.FormatData(&pool, AsBytes(in));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::string((*r)->View());
}

// Each header has eight bytes: four for the magic or marker and four for the payload length, low
// byte first. For "abc" the length part is 03 00 00 00. The two Avro cases differ only in their
// settings, yet the schema path alone changes the magic.
TEST(RecordFrame, GoldenBytesForEveryMagic) {
  struct Case {
    std::shared_ptr<Format> f;
    std::string header;
  } cases[] = {
      {std::make_shared<AvroFormat>(false, "", false), "56 41 00 00 03 00 00 00"},
      {std::make_shared<AvroFormat>(true, "/s.json", false), "53 41 00 00 03 00 00 00"},
      {std::make_shared<ConfluentAvroFormat>([] { ConfluentAvroOptions o; o.schemaURL = "http://r"; return o; }()), "41 43 00 00 03 00 00 00"},
      {std::make_shared<BinaryFormat>(), "49 42 00 00 03 00 00 00"},
      {std::make_shared<JSONFormat>(false, ""), "53 4a 00 00 03 00 00 00"},
      {std::make_shared<DelimitedFormat>(",", "", "", ""), "45 44 00 00 03 00 00 00"},
      {std::make_shared<CustomFormat>("f", std::vector<std::string>{}), "55 43 00 00 03 00 00 00"},
      {std::make_shared<ProtobufFormat>(), "78 56 34 12 03 00 00 00"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Hex(Encode(*c.f, "abc")), c.header + " 61 62 63") << c.f->GetFormatFunction();
    // Twelve characters are the first four bytes with their spaces, so the expected text keeps the
    // magic and replaces the length with zero. An empty record must still produce a header.
    EXPECT_EQ(Hex(Encode(*c.f, "")), c.header.substr(0, 12) + "00 00 00 00") << c.f->GetFormatFunction();
  }
  // A length that needs all four bytes is little-endian too.
  std::string big(0x010203, 'x');
  EXPECT_EQ(Hex(Encode(BinaryFormat(), big).substr(0, 8)), "49 42 00 00 03 02 01 00");
}

// CSVAndTextFormat has its own FormatData and does not pass through the framed one, so its null
// check needs a test of its own.
TEST(RecordFrame, NoPool) {
  auto r = BinaryFormat().FormatData(nullptr, AsBytes("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrNilPool));
  EXPECT_EQ(r.status().message(), "fpool is nil");
  EXPECT_TRUE(CSVAndTextFormat({}).FormatData(nullptr, AsBytes("a")).status().Is(ErrNilPool));
}

TEST(RecordFrame, JsonLines) {
  JSONFormat f(true, "\n");
  // Four pieces come out of this input: "a", an empty one, "b", and nothing after the last
  // separator. Only the two with content become frames, each with its own header and length 1,
  // back to back in one buffer.
  EXPECT_EQ(Hex(Encode(f, "a\n\nb\n")), "53 4a 00 00 01 00 00 00 61 53 4a 00 00 01 00 00 00 62");
  EXPECT_EQ(Encode(f, "\n\n\n"), "");
  JSONFormat crlf(true, "\r\n");
  // With CRLF as separator a lone line feed is data, so the second document keeps its 0a and
  // counts three bytes.
  EXPECT_EQ(Hex(Encode(crlf, "{}\r\n{\n}")), "53 4a 00 00 02 00 00 00 7b 7d 53 4a 00 00 03 00 00 00 7b 0a 7d");
}

// A line end is added only when the record lacks the complete one. "a\n" under CRLF therefore
// grows to "a\n\r\n", while "a\r\n" stays as it is. For the dataAPI job the bytes pass unchanged,
// with or without a line end.
TEST(RecordFrame, CsvLineEnds) {
  struct Case {
    std::string newline, job, in, out;
  } cases[] = {
      {"", "", "a,b", "a,b\n"},        {"", "", "a,b\n", "a,b\n"},
      {"CRLF", "", "a\n", "a\n\r\n"},  {"CRLF", "", "a\r\n", "a\r\n"},
      {"CR", "", "a", "a\r"},          {"LF", "", "a", "a\n"},
      {"||", "", "a", "a||"},          {"", "dataAPI", "a", "a"},
      {"", "dataAPI", "a\n", "a\n"},
  };
  for (auto& c : cases) {
    CSVFormatOpts o;
    o.NewLine = c.newline;
    o.FormatJob = c.job;
    EXPECT_EQ(Encode(CSVAndTextFormat(o), c.in), c.out) << c.newline << "/" << c.in;
  }
}

TEST(FormatOptions, Texts) {
  EXPECT_EQ(AvroFormat(true, "/p/it's.json", true).GetFormatOption(),
            (std::vector<std::string>{"bytes_to_base64='1'", "schema_json_path='/p/it''s.json'",
                                      "ignore_deserialize_error='1'"}));
  EXPECT_TRUE(AvroFormat(false, "", false).GetFormatOption().empty());

  ConfluentAvroOptions co;
  // Exactly 64 bytes is the boundary: the loop must stop after one piece and not add an empty
  // schema_url_1.
  co.schemaURL = std::string(64, 'u');
  EXPECT_EQ(ConfluentAvroFormat(co).GetFormatOption(),
            (std::vector<std::string>{"schema_url_0='" + std::string(64, 'u') + "'"}));
  // One byte more starts a second piece. The certificate and key paths stay unset, so no options
  // appear for them between the CA path and the TLS version.
  co.schemaURL = std::string(64, 'u') + "v";
  co.bytesToBase64 = co.ignoreDeserializeError = true;
  co.schemaCaOnQvdb = "/ca";
  co.schemaMinTlsVersion = "1.2";
  EXPECT_EQ(ConfluentAvroFormat(co).GetFormatOption(),
            (std::vector<std::string>{"schema_url_0='" + std::string(64, 'u') + "'", "schema_url_1='v'",
                                      "bytes_to_base64='1'", "ignore_deserialize_error='1'", "schema_ca_path='/ca'",
                                      "schema_min_tls='1.2'"}));

  // Sets every CSV option at once to fix their order. The quote becomes four single quotes, two
  // that delimit the literal and a doubled one inside. The tab shows the unpadded \x9, and the
  // double space after "force not null" is part of the expected text.
  CSVFormatOpts c;
  c.Header = true;
  c.Quote = "'";
  c.Delimiter = ",";
  c.Null = "N'A";
  c.ForceNotNull = "a, b";
  c.Escape = "\t";
  c.NewLine = "CRLF";
  c.FillMissingFields = true;
  EXPECT_EQ(CSVAndTextFormat(c).GetFormatOption(),
            (std::vector<std::string>{"header", "quote as ''''", "delimiter as E'\\x2c'", "null as 'N''A'",
                                      "force not null  a, b", "escape as E'\\x9'", "newline 'CRLF'",
                                      "fill missing fields"}));
  CSVFormatOpts q;
  q.Quote = "\"x";  // only the first byte counts
  EXPECT_EQ(CSVAndTextFormat(q).GetFormatOption(), (std::vector<std::string>{"quote as E'\\x22'"}));

  // The delimiter keeps its full length and is escaped as a literal, whereas escape and quote are
  // reduced to one byte. So |' ends up as '|''' and the backslash as E'\x5c'.
  EXPECT_EQ(DelimitedFormat("|'", "~", "\\", "'").GetFormatOption(),
            (std::vector<std::string>{"delimiter='|'''", "eol_prefix='~'", "escape=E'\\x5c'", "quote=''''"}));
  EXPECT_EQ(DelimitedFormat("", "", "", "\"").GetFormatOption(), (std::vector<std::string>{"quote=E'\\x22'"}));
  EXPECT_EQ(CustomFormat("f\"g", {"a=1", "b=2"}).GetFormatOption(),
            (std::vector<std::string>{"func_name=\"f\"\"g\"", "a=1", "b=2"}));
}

TEST(FormatOptions, FormatClause) {
  // The first dereference opens the result, the second the pointer to the container. The temporary
  // container lives until GetFormatOptions has returned.
  auto single = [](std::shared_ptr<Format> f) { return GetFormatOptions(**NewSingleFormatContainer(f, 0)); };
  EXPECT_EQ(single(std::make_shared<CSVAndTextFormat>(CSVFormatOpts{})), "");
  CSVFormatOpts c;
  c.Header = true;
  c.Delimiter = ",";
  c.Null = "NA";
  // CSV options are joined by spaces and name no formatter. The CUSTOM clauses below start with
  // the formatter, then a comma and a space, and after that join the options by bare commas.
  EXPECT_EQ(single(std::make_shared<CSVAndTextFormat>(c)), "header delimiter as E'\\x2c' null as 'NA'");
  EXPECT_EQ(single(std::make_shared<AvroFormat>(true, "", true)),
            "formatter='avro_in', bytes_to_base64='1',ignore_deserialize_error='1'");
  EXPECT_EQ(single(std::make_shared<JSONFormat>(false, "")), "formatter='json_in'");
  // The function name of a custom format is the job author's: it stays
  // inside its literal.
  EXPECT_EQ(single(std::make_shared<CustomFormat>("f') --", std::vector<std::string>{})),
            "formatter='f'') --', func_name=\"f') --\"");
}

// The inner scopes matter: a buffer goes back to the pool when its FDataPtr is destroyed, so Idle
// is read after each closing brace.
TEST(FPool, ReusesSmallBuffersOnly) {
  FPool pool;
  FData* first;
  {
    FDataPtr d = pool.Get();
    first = d.get();
    // A capacity at the limit is still kept; the second block reserves one byte more and the
    // buffer is dropped.
    d->MutableBuffer().reserve(kMaxPooledCapacity);
    d->Write("abc");
    d->SetInfo("{\"f\":1}");
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    FDataPtr d = pool.Get();
    // The same address shows that the buffer was reused rather than allocated anew. Length and
    // info must be empty again, or the earlier "abc" and its info would leak into the next record.
    EXPECT_EQ(d.get(), first);
    EXPECT_EQ(d->Len(), 0u);
    EXPECT_EQ(d->Info(), "");
    EXPECT_TRUE(d->Pooled());
    d->MutableBuffer().reserve(kMaxPooledCapacity + 1);
  }
  EXPECT_EQ(pool.Idle(), 0u);  // grown beyond the limit: dropped
  // A buffer made without a pool reports so and does not join one when released, hence Idle stays
  // at 0.
  FDataPtr loose = FData::New();
  EXPECT_FALSE(loose->Pooled());
  loose.reset();
  EXPECT_EQ(pool.Idle(), 0u);
}

// A single-format container encodes just one of the three inputs, chosen by its location. With
// kLocationKey only "k" is framed, giving length 1 and byte 6b; value and meta are left out, while
// the info text is attached unchanged. Location 2 is refused when the container is built.
TEST(Container, SingleFormat) {
  auto bad = NewSingleFormatContainer(std::make_shared<BinaryFormat>(), 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unknown data location");
  auto key = *NewSingleFormatContainer(std::make_shared<BinaryFormat>(), kLocationKey);
  FPool pool;
  auto d = key->FormatData(&pool, AsBytes("k"), AsBytes("value"), AsBytes("m"), "{\"file\":\"x\"}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Hex((*d)->View()), "49 42 00 00 01 00 00 00 6b");
  EXPECT_EQ((*d)->Info(), "{\"file\":\"x\"}");
  EXPECT_EQ(key->GetCSVDeliFormatContainer(), nullptr);
  auto delim = *NewSingleFormatContainer(std::make_shared<DelimitedFormat>(",", "", "", ""), 0);
  EXPECT_NE(delim->GetCSVDeliFormatContainer(), nullptr);
}

// The arguments are key, value and meta. One part alone, whether key or meta, is refused here,
// while the key together with either of the others passes. The single-source variant refuses both
// parts as well as neither, with the same message, and accepts a value alone.
TEST(Container, KeyValueRules) {
  ContainerPart p{std::make_shared<JSONFormat>(false, ""), Cols({"j"})};
  auto err = [](auto r) { return r.ok() ? std::string("ok") : r.status().message(); };
  const std::string kMsg = "must specify both KeyOption and ValueOption";
  EXPECT_EQ(err(NewMultiFormatContainer(std::nullopt, std::nullopt, p)), kMsg);
  EXPECT_EQ(err(NewMultiFormatContainer(p, std::nullopt, std::nullopt)), kMsg);
  EXPECT_EQ(err(NewMultiFormatContainer(p, std::nullopt, p)), "ok");
  EXPECT_EQ(err(NewMultiFormatContainer(p, p, std::nullopt)), "ok");
  EXPECT_EQ(err(NewMultiFormatContainerFromSingleSource(p, p)), kMsg);
  EXPECT_EQ(err(NewMultiFormatContainerFromSingleSource(std::nullopt, std::nullopt)), kMsg);
  EXPECT_EQ(err(NewMultiFormatContainerFromSingleSource(std::nullopt, p)), "ok");
}

// The container has its own eight-byte header: two bytes of magic, two of flags and four of
// length, followed by the framed parts in the order key, value, meta. An empty part is left out
// together with its flag.
TEST(Container, KeyValueRecord) {
  auto c = *NewMultiFormatContainer(ContainerPart{std::make_shared<BinaryFormat>(), Cols({"k"})},
                                    ContainerPart{std::make_shared<JSONFormat>(false, ""), Cols({"a", "b"})},
                                    ContainerPart{std::make_shared<DelimitedFormat>(",", "", "", ""), Cols({"m"})});
  FPool pool;
  // Empty key: flags 1 (value) | 4 (meta), lengths counting the parts' headers.
  auto d = c->FormatData(&pool, {}, AsBytes("{\"a\":12345}"), AsBytes("m"), "i");
  ASSERT_TRUE(d.ok());
  // Length 1c is 28: the value frame takes 8 + 11 bytes and the meta frame 8 + 1.
  EXPECT_EQ(Hex((*d)->View()),
            "46 4b 05 00 1c 00 00 00 "
            "53 4a 00 00 0b 00 00 00 7b 22 61 22 3a 31 32 33 34 35 7d "
            "45 44 00 00 01 00 00 00 6d");
  EXPECT_EQ((*d)->Info(), "i");
  auto all = c->FormatData(&pool, AsBytes("k"), AsBytes("v"), {}, "");
  // Key and value present give flags 2 | 1 = 3, and two frames of 8 + 1 bytes give 18, which is 12
  // in hex. Twenty-three characters cover the eight header bytes.
  EXPECT_EQ(Hex((*all)->View()).substr(0, 23), "46 4b 03 00 12 00 00 00");
  auto none = c->FormatData(&pool, {}, {}, {}, "");
  // With all parts empty the container header is still written, with no flags and length 0.
  EXPECT_EQ(Hex((*none)->View()), "46 4b 00 00 00 00 00 00");
  auto value_only = *NewMultiFormatContainerFromSingleSource(std::nullopt, ContainerPart{std::make_shared<JSONFormat>(false, ""), Cols({"v"})});
  auto ten = value_only->FormatData(&pool, {}, AsBytes("0123456789"), {}, "");
  EXPECT_EQ(Hex((*ten)->View()).substr(0, 23), "46 4b 01 00 12 00 00 00");  // 18 = 8 + 10

  EXPECT_EQ(c->GetFormat(), "CUSTOM");
  // Options of a part carry the prefix of its role, and its column count comes first. The key and
  // value formats have no options of their own, so only their counts appear.
  EXPECT_EQ(GetFormatOptions(*c),
            "formatter='multi_container_in', key_columns='1',value_columns='2',meta_columns='1',meta_delimiter=','");
  auto custom = *NewMultiFormatContainerFromSingleSource(
      std::nullopt, ContainerPart{std::make_shared<CustomFormat>("fn", std::vector<std::string>{"x='1'"}), Cols({"a", "b", "c"})});
  EXPECT_EQ(GetFormatOptions(*custom), "formatter='multi_container_in', value_columns='3',value_func_name=\"fn\",value_x='1'");
}

// A CSV part is framed record by record (its own magic, no line end) and
// read by the container with its settings as name=value options; a message
// of several records gives one container per record, each with the meta.
TEST(Container, CsvPartsOneContainerPerRecord) {
  CSVFormatOpts o;
  o.Quote = "'";
  o.Escape = "\\";
  o.Null = "NA";
  o.Delimiter = "|";
  o.FillMissingFields = true;
  o.ForceNotNull = "a";
  auto c = *NewMultiFormatContainer(std::nullopt, ContainerPart{std::make_shared<CSVAndTextFormat>(o), Cols({"a", "b"})},
                                    ContainerPart{std::make_shared<JSONFormat>(false, ""), Cols({"m"})});
  EXPECT_EQ(GetFormatOptions(*c),
            "formatter='multi_container_in', value_columns='2',value_delimiter=E'\\x7c',value_quote='''',"
            "value_escape=E'\\x5c',value_null='NA',value_force_not_null='a',value_fill_missing_fields='1',"
            "meta_columns='1'");
  FPool pool;
  // Two records, the second with a quoted line end, then a blank line.
  auto d = c->FormatData(&pool, {}, AsBytes("1|x\n'2\n'|y\n\n"), AsBytes("{}"), "");
  ASSERT_TRUE(d.ok());
  // The first record is 3 bytes long, so its container holds (8 + 3) + (8 + 2) = 21 bytes, hex 15.
  // The second has 6 bytes, because the line feed inside the quotes is data, and gives 24, hex 18.
  // The blank line adds no container.
  EXPECT_EQ(Hex((*d)->View()),
            "46 4b 05 00 15 00 00 00 53 43 00 00 03 00 00 00 31 7c 78 53 4a 00 00 02 00 00 00 7b 7d "
            "46 4b 05 00 18 00 00 00 53 43 00 00 06 00 00 00 27 32 0a 27 7c 79 53 4a 00 00 02 00 00 00 7b 7d");
  // Blank lines only: no record, no row.
  auto blank = c->FormatData(&pool, {}, AsBytes("\n\n"), AsBytes("{}"), "");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ((*blank)->Len(), 0u);
  // A header line is dropped.
  o.Header = true;
  auto h = *NewMultiFormatContainer(std::nullopt, ContainerPart{std::make_shared<CSVAndTextFormat>(o), Cols({"a"})},
                                    ContainerPart{std::make_shared<JSONFormat>(false, ""), Cols({"m"})});
  auto hd = h->FormatData(&pool, {}, AsBytes("A\n7\n"), AsBytes("{}"), "");
  // Only the row "7" remains: (8 + 1) + (8 + 2) = 19, hex 13. The 71 characters compared are 24
  // bytes, which stops one byte short of the end of the meta header.
  EXPECT_EQ(Hex((*hd)->View()).substr(0, 71), "46 4b 05 00 13 00 00 00 53 43 00 00 01 00 00 00 37 53 4a 00 00 02 00 00");
  // Protobuf rows have no reader inside the container.
  auto pb = NewMultiFormatContainer(std::nullopt, ContainerPart{std::make_shared<ProtobufFormat>(), Cols({"a"})},
                                    ContainerPart{std::make_shared<JSONFormat>(false, ""), Cols({"m"})});
  EXPECT_EQ(pb.status().message(), "a PROTOBUF part cannot be read inside a key/value container");
}

// Both Avro sources have the same type, and only the address set in the first leads to the
// registry format. The sources are named variables because the case table keeps plain pointers to
// them.
TEST(NewFormat, FromSourceFormats) {
  shared::AvroSourceDataFormat registry;
  registry.SchemaURL = "http://registry:8081";
  shared::AvroSourceDataFormat file;
  file.SchemaPathOnQvdb = "/s.avsc";
  shared::CSVSourceDataFormat csv;
  csv.Delimiter = "|";
  csv.Header = true;
  shared::JSONSourceDataFormat json;
  json.IsJsonl = true;
  json.NewLine = "\n";
  shared::ProtobufSourceDataFormat proto;
  shared::BinarySourceDataFormat bin;
  shared::CustomSourceDataFormat custom;
  custom.Name = "my_in";
  custom.Options = {"a='1'"};
  shared::DelimitedSourceDataFormat delim;
  delim.Delimiter = ";";
  struct Case {
    const shared::SourceDataFormatter* src;
    std::string format, function, clause;
  } cases[] = {
      {&registry, "CUSTOM", "confluent_avro_in", "formatter='confluent_avro_in', schema_url_0='http://registry:8081'"},
      {&file, "CUSTOM", "avro_in", "formatter='avro_in', schema_json_path='/s.avsc'"},
      {&csv, "CSV", "", "header delimiter as E'\\x7c'"},
      {&json, "CUSTOM", "json_in", "formatter='json_in'"},
      {&proto, "CUSTOM", "protobuf_in", "formatter='protobuf_in'"},
      {&bin, "CUSTOM", "binary_in", "formatter='binary_in'"},
      {&custom, "CUSTOM", "my_in", "formatter='my_in', func_name=\"my_in\",a='1'"},
      {&delim, "CUSTOM", "delimited_in", "formatter='delimited_in', delimiter=';'"},
  };
  for (auto& c : cases) {
    auto f = NewFormat(c.src);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->GetFormat(), c.format);
    EXPECT_EQ((*f)->GetFormatFunction(), c.function);
    // Here the container is built straight from the source, so the clause also checks that this
    // route picks the same format as NewFormat.
    EXPECT_EQ(GetFormatOptions(**NewSingleFormatContainer(c.src, kLocationValue)), c.clause);
  }
  EXPECT_TRUE(NewFormat(nullptr).status().Is(ErrUnknownFormatter));
  EXPECT_EQ(NewFormat(nullptr).status().message(), "unknown formatter type");
  // The cast selects the overload that takes a source; a bare nullptr would fit a shared_ptr
  // parameter too. The error of NewFormat must come through the container unchanged.
  EXPECT_TRUE(NewSingleFormatContainer(static_cast<const shared::SourceDataFormatter*>(nullptr), 0)
                  .status()
                  .Is(ErrUnknownFormatter));
}

TEST(Container, ColumnsAndOptionsOverSourceFormats) {
  shared::DelimitedSourceDataFormat key;
  key.Columns = Cols({"a"});
  key.Delimiter = ",";
  shared::CustomSourceDataFormat value;
  value.Columns = Cols({"b", "c"});
  value.Name = "f";
  shared::JSONSourceDataFormat meta;
  // The meta source sets only its derived columns, and they must still be listed and counted.
  // GetColumns returns key, value and then meta columns, so the order here is a, b, c, d.
  meta.DerivedColumns = Cols({"d"});
  auto c = NewMultiFormatContainer(&key, &value, &meta);
  ASSERT_TRUE(c.ok());
  std::vector<std::string> names;
  for (auto& col : (*c)->GetColumns()) names.push_back(col.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ((*c)->GetFormatOption(),
            (std::vector<std::string>{"key_columns='1'", "key_delimiter=','", "value_columns='2'", "value_func_name=\"f\"",
                                      "meta_columns='1'"}));
  // The overloads that take sources enforce the same rules on parts as those that take formats.
  EXPECT_TRUE(NewMultiFormatContainer(nullptr, nullptr, &meta).status().Is(ErrKeyValueOption));
  EXPECT_TRUE(NewMultiFormatContainerFromSingleSource(&key, &value).status().Is(ErrKeyValueOption));
  auto single = NewSingleFormatContainer(&value, kLocationValue);
  EXPECT_EQ((*single)->GetColumns().size(), 2u);
}

}  // namespace
}  // namespace qvss::format

// The Avro, registry Avro and protobuf formatters end to end: records of the
// load service's formats, served by the qvfdist server of this process to
// the three segments of an external table of the testbed cluster; the
// registry is a stand-in on loopback. Good rows land, bad ones are logged.
#include <avro.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "formatters_fixture.h"
#include "qvss/server/api/proto/data.pb.h"
#include "../registry/test/fake_registry.h"

namespace {

using namespace qvfmt_test;  // NOLINT: the fixture's names

// Datum and Container set the fields by position, 0 for id and 1 for data, so a change of order
// here has to be made there too.
const char* kSchema =
    R"({"type":"record","name":"r","fields":[{"name":"id","type":"long"},{"name":"data","type":"bytes"}]})";

// The binary datum of record (id, data) of kSchema, written by the Avro library.
std::string Datum(avro_schema_t schema, int64_t id, const std::string& data) {
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t v, f;
  avro_generic_value_new(iface, &v);
  avro_value_get_by_index(&v, 0, &f, nullptr);
  avro_value_set_long(&f, id);
  avro_value_get_by_index(&v, 1, &f, nullptr);
  avro_value_set_bytes(&f, const_cast<char*>(data.data()), data.size());
  char buf[4096];
  avro_writer_t w = avro_writer_memory(buf, sizeof(buf));
  avro_value_write(w, &v);
  // The length is passed because a datum may hold zero bytes: id 0 is encoded as 00. Record (7,
  // "x") becomes 0e 02 78: zigzag 7, zigzag length 1 and the byte itself.
  std::string out(buf, avro_writer_tell(w));
  avro_writer_free(w);
  avro_value_decref(&v);
  avro_value_iface_decref(iface);
  return out;
}

// An object container of records (first + i, "abc"), i < n.
std::string Container(avro_schema_t schema, int first, int n) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  avro_file_writer_t w;
  // The 0 after the label keeps the writer from closing out, which is closed below; the last 0
  // takes the library's default block size.
  avro_file_writer_create_with_codec_fp(out, "e2e", 0, schema, &w, "deflate", 0);
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t v, f;
  avro_generic_value_new(iface, &v);
  for (int i = 0; i < n; i++) {
    avro_value_get_by_index(&v, 0, &f, nullptr);
    avro_value_set_long(&f, first + i);
    avro_value_get_by_index(&v, 1, &f, nullptr);
    avro_value_set_bytes(&f, const_cast<char*>("abc"), 3);
    avro_file_writer_append_value(w, &v);
  }
  // The order matters: closing the writer flushes its last block into out, and only fclose makes
  // buf and len final. The copy has to come before free.
  avro_file_writer_close(w);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  avro_value_decref(&v);
  avro_value_iface_decref(iface);
  return s;
}

// Adds the parsed kSchema to the fixture; each test holds its own reference from SetUp to
// TearDown.
class Formatters2 : public Formatters {
 protected:
  void SetUp() override {
    Formatters::SetUp();
    ASSERT_EQ(avro_schema_from_json_length(kSchema, strlen(kSchema), &schema_), 0);
  }
  void TearDown() override {
    avro_schema_decref(schema_);
    Formatters::TearDown();
  }
  // Joins the rows as id:data in numeric order of id, so 10 would follow 9 and not 1, whatever
  // order the segments deliver them in.
  std::string Ids(const std::string& table) {
    return s().Value("SELECT string_agg((doc->>'id') || ':' || (doc->>'data'), ',' ORDER BY (doc->>'id')::int) FROM " +
                     table);
  }
  avro_schema_t schema_;
};

TEST_F(Formatters2, AvroContainersAndRawDatums) {
  // Containers: every record lands; one payload that is no container is logged.
  auto format = std::make_shared<qvss::format::AvroFormat>(true, "", false);
  // The constructor arguments are the base64 switch, the schema path and the ignore switch; those
  // that are false or empty leave no option in the clause.
  EXPECT_EQ(FormatClause(format), "FORMAT 'CUSTOM' (formatter='avro_in', bytes_to_base64='1')");
  const std::string loc =
      Serve("/a/container", Encode(*format, {Container(schema_, 0, 3), "no container", Container(schema_, 3, 2)}));
  Ok("CREATE EXTERNAL TABLE ext_avro(doc json) LOCATION('" + loc + "') " + FormatClause(format) + kLogErrors);
  // Serve hands its items out once, so the one scan is done here and the checks read the stored
  // rows.
  Ok("CREATE TABLE t_avro AS SELECT * FROM ext_avro");
  EXPECT_EQ(Ids("t_avro"), "0:YWJj,1:YWJj,2:YWJj,3:YWJj,4:YWJj");
  EXPECT_EQ(s().Value("SELECT errmsg FROM qv_read_error_log('ext_avro')"),
            "Failed to create avro reader: Incorrect Avro container file magic number");

  // Raw datums of a schema file on the database host.
  const std::string dir = std::string(QV_RUN_DIR) + "/formatters2";
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/record.avsc";
  // The temporary stream is closed at the end of the statement, so the schema is written out
  // before a segment opens the file.
  std::ofstream(path) << kSchema;
  ::chmod(path.c_str(), 0644);
  auto raw = std::make_shared<qvss::format::AvroFormat>(false, path, true);
  EXPECT_EQ(FormatClause(raw), "FORMAT 'CUSTOM' (formatter='avro_in', schema_json_path='" + path +
                                   "',ignore_deserialize_error='1')");
  // The first item holds two datums end to end, 0e 02 78 and 10 02 79, so the reader must go on
  // after the first. The second claims id 1 and 5 bytes of data (0a) but has only "ab". Its
  // literal is split because \x0a would otherwise take in a and b as hex digits.
  const std::string loc2 = Serve("/a/raw", Encode(*raw, {Datum(schema_, 7, "x") + Datum(schema_, 8, "y"),
                                                         std::string("\x02\x0a" "ab", 4)}));
  Ok("CREATE EXTERNAL TABLE ext_raw(doc json) LOCATION('" + loc2 + "') " + FormatClause(raw) + kLogErrors);
  EXPECT_EQ(Ids("ext_raw"), "7:x,8:y");
  EXPECT_EQ(s().Value("SELECT count(*) FROM qv_read_error_log('ext_raw')"), "1");
}

TEST_F(Formatters2, RegistryAvroFailsOverAndCachesPerBackend) {
  FakeRegistry reg;
  reg.AddSchema(21, Envelope(kSchema));
  // An address list longer than one option piece; its first URL is down.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  qvss::format::ConfluentAvroOptions o;
  // With five-digit ports the two dead entries take 49 characters, so the live URL straddles the
  // cut at 64. Their trailing slashes are trimmed by rest_req before it adds the path.
  o.schemaURL = closed + "/," + closed + "//," + reg.url();
  ASSERT_GT(o.schemaURL.size(), 64u);
  auto format = std::make_shared<qvss::format::ConfluentAvroFormat>(o);
  const std::string clause = FormatClause(format);
  EXPECT_NE(clause.find("schema_url_0='" + o.schemaURL.substr(0, 64) + "',schema_url_1='" + o.schemaURL.substr(64) + "'"),
            std::string::npos)
      << clause;
  auto cp1 = [&](int id, const std::string& datum) {
    std::string out(1, '\0');
    // The id follows the zero magic byte in big-endian order: 21 gives 00 00 00 00 15.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
    return out + datum;
  };
  std::vector<std::string> inputs;
  for (int i = 0; i < 6; i++) inputs.push_back(cp1(21, Datum(schema_, i, "d")));
  // Id 99 was not added to the registry, so its lookup is answered with 404.
  inputs.push_back(cp1(99, Datum(schema_, 99, "unknown id")));
  inputs.push_back(std::string("\x01\0\0\0\x15", 5) + Datum(schema_, 100, "bad magic"));
  const std::string loc = Serve("/c/registry", Encode(*format, inputs));
  Ok("CREATE EXTERNAL TABLE ext_reg(doc json) LOCATION('" + loc + "') " +
     FormatClause(std::make_shared<qvss::format::ConfluentAvroFormat>([&] {
       auto p = o;
       p.ignoreDeserializeError = true;
       return p;
     }())) +
     kLogErrors);
  Ok("CREATE TABLE t_reg AS SELECT * FROM ext_reg");
  EXPECT_EQ(Ids("t_reg"), "0:d,1:d,2:d,3:d,4:d,5:d");
  // Sorted by message, since the order in which segments log is not fixed; the checks below count
  // on the bad magic coming first.
  auto log = s().Exec("SELECT errmsg FROM qv_read_error_log('ext_reg') ORDER BY 1");
  ASSERT_TRUE(log.ok) << log.error;
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(*log.rows[0][0],
            "Deserialize avro data failed, got error from libserdes: Invalid CP1 magic byte 1, expected 0");
  // rest_response_strerror writes this text for an HTTP status. A 404 is an answer, so it does not
  // move on to another URL.
  EXPECT_NE(log.rows[1][0]->find("REST request failed (code 404): "), std::string::npos) << *log.rows[1][0];
  // Each segment's backend fetched id 21 once, and 99 once (not failed over).
  const int fetches21 = [&] {
    int n = 0;
    for (const auto& p : reg.paths()) n += p == "/schemas/ids/21";
    return n;
  }();
  // A segment that got no record of id 21 has no need to ask for it, so the count depends on how
  // the items are spread.
  EXPECT_GE(fetches21, 1);
  EXPECT_LE(fetches21, 3);

  // Only the second piece: the address text is empty.
  Ok("CREATE EXTERNAL TABLE ext_noreg(doc json) LOCATION('" + Serve("/c/none", Encode(*format, {inputs[0]})) +
     "') FORMAT 'CUSTOM' (formatter='confluent_avro_in', schema_url_1='" + reg.url() + "')");
  // This table has no kLogErrors, so the error ends the query instead of going to the log.
  auto none = s().Exec("SELECT * FROM ext_noreg");
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.find("kv_confluent_avro: Missing schema registry url"), std::string::npos) << none.error;
}

TEST_F(Formatters2, ProtobufRows) {
  auto format = std::make_shared<qvss::format::ProtobufFormat>();
  auto row = [](int64_t id, const std::string& name, int64_t seconds, int32_t nanos) {
    api::Row r;
    r.add_columns()->set_int64value(id);
    r.add_columns()->set_stringvalue(name);
    auto* ts = r.add_columns()->mutable_timestampvalue();
    ts->set_seconds(seconds);
    // Timestamps are cut to microseconds: 999 ns adds nothing, 1500 ns adds .000001.
    ts->set_nanos(nanos);
    r.add_columns()->set_bytesvalue(std::string("a\0b", 3));
    return r.SerializeAsString();
  };
  api::Row two;
  two.add_columns()->set_int32value(1);
  two.add_columns()->set_int32value(2);
  // 946684800 is 2000-01-01 00:00:00 in Unix seconds, and 946771200 is a day (86400 s) later.
  // 40000 exceeds the 32767 of int2, so that row is logged, as is the one with two columns for a
  // table of four.
  std::vector<std::string> inputs = {row(1, "one", 946684800, 999), row(2, "two", 946684801, 1500),
                                     two.SerializeAsString(), row(40000, "too big for int2", 0, 0),
                                     row(3, "three", 946771200, 0)};
  const std::string loc = Serve("/p/rows", Encode(*format, inputs));
  Ok("CREATE EXTERNAL TABLE ext_pb(id int2, name text, ts timestamp, b bytea) LOCATION('" + loc + "') " +
     FormatClause(format) + kLogErrors);
  EXPECT_EQ(FormatClause(format), "FORMAT 'CUSTOM' (formatter='protobuf_in')");
  Ok("CREATE TABLE t_pb AS SELECT * FROM ext_pb");
  EXPECT_EQ(s().Value("SELECT string_agg(id || '|' || name || '|' || ts || '|' || encode(b, 'hex'), ',' ORDER BY id) "
                      "FROM t_pb"),
            "1|one|2000-01-01 00:00:00|610062,2|two|2000-01-01 00:00:01.000001|610062,"
            "3|three|2000-01-02 00:00:00|610062");
  EXPECT_EQ(s().Value("SELECT string_agg(errmsg, ',' ORDER BY errmsg) FROM qv_read_error_log('ext_pb')"),
            "Column mismatch,Smallint overflow, v = 40000");
}

TEST_F(Formatters2, KeyValueMetaContainers) {
  using qvss::format::ContainerPart;
  auto cols = [](std::vector<std::string> names) {
    std::vector<qvss::shared::Column> out;
    for (auto& n : names) out.push_back(qvss::shared::Column{n, "", ""});
    return out;
  };
  // The parts are key, value and meta, in the order in which FormatData takes them; their columns
  // k, a, b and m follow the order of ext_kv.
  auto c = qvss::format::NewMultiFormatContainer(
      ContainerPart{std::make_shared<qvss::format::JSONFormat>(false, ""), cols({"k"})},
      ContainerPart{std::make_shared<qvss::format::DelimitedFormat>("|", "", "", ""), cols({"a", "b"})},
      ContainerPart{std::make_shared<qvss::format::JSONFormat>(false, ""), cols({"m"})});
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string clause = "FORMAT '" + (*c)->GetFormat() + "' (" + qvss::format::GetFormatOptions(**c) + ")";
  std::vector<FDataPtr> items;
  for (int i = 0; i < 5; i++) {
    const std::string key = "{\"k\": " + std::to_string(i) + "}";
    // Round 3 gives "v3|x", and x is no int for column b.
    const std::string value = "v" + std::to_string(i) + "|" + (i == 3 ? "x" : std::to_string(i * 10));
    const std::string meta = "{\"offset\": " + std::to_string(100 + i) + "}";
    auto d = (*c)->FormatData(&pool_, AsBytes(key), AsBytes(value), i == 4 ? qvss::format::Bytes{} : AsBytes(meta), "");
    ASSERT_TRUE(d.ok()) << d.status().message();
    items.push_back(std::move(*d));
  }
  const std::string loc = Serve("/k/container", std::move(items));
  Ok("CREATE EXTERNAL TABLE ext_kv(k jsonb, a text, b int, m json) LOCATION('" + loc + "') " + clause + kLogErrors);
  // concat_ws skips nulls, so row 4, which was sent without meta, ends after b as "4,v4,40". Row 3
  // is missing as a whole: one bad value rejects its key and meta too.
  EXPECT_EQ(s().Value("SELECT string_agg(concat_ws(',', k->>'k', a, b, m->>'offset'), ';' ORDER BY b) FROM ext_kv"),
            "0,v0,0,100;1,v1,10,101;2,v2,20,102;4,v4,40");
  EXPECT_EQ(s().Value("SELECT errmsg FROM qv_read_error_log('ext_kv')"),
            "invalid input syntax for type integer: \"x\"");
}

}  // namespace

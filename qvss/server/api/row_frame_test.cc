/*
 * Pins the row frame byte for byte: a little-endian marker, a little-endian row length, then the
 * serialized Row. One golden row and its hand-written bytes serve the encoding, reading and
 * decoding checks, and most broken inputs are cut or altered from them. ReadRowFrame is tested as
 * the step that splits off a row's bytes, DecodeRowFrame as the one that also parses them.
 */
#include "qvss/server/api/row_frame.h"

#include <string>

#include <gtest/gtest.h>

namespace api {
namespace {

// Takes ints so that values such as 0xFF need no cast, and builds by push_back so that zero bytes
// are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The integer 5 and the text "abc".
Row FiveAbc() {
  Row row;
  row.add_columns()->set_int32value(5);
  row.add_columns()->set_stringvalue("abc");
  return row;
}

// Each column is the tag 0x0A and a length: 0x02 covers 08 05 (the integer 5), 0x05 covers 3A 03
// 61 62 63 (the text "abc"). That makes 4 + 7 = 11 bytes.
const std::string kFiveAbcRow = Bytes({0x0A, 0x02, 0x08, 0x05, 0x0A, 0x05, 0x3A, 0x03, 0x61, 0x62, 0x63});
// The marker 0x12345678 lowest byte first, then the length 0x0B = 11, which leaves out the header
// itself. It must be defined after kFiveAbcRow, since it is initialized from it.
const std::string kFiveAbcFrame = Bytes({0x78, 0x56, 0x34, 0x12, 0x0B, 0x00, 0x00, 0x00}) + kFiveAbcRow;

TEST(RowFrame, GoldenRowAndFrame) {
  EXPECT_EQ(FiveAbc().SerializeAsString(), kFiveAbcRow);

  std::string framed;
  ASSERT_TRUE(AppendRowFrame(FiveAbc(), &framed).ok());
  EXPECT_EQ(framed, kFiveAbcFrame);

  std::string from_bytes;
  // Bytes that are already serialized must give the same frame as the message they came from.
  ASSERT_TRUE(AppendRowFrame(std::string_view(kFiveAbcRow), &from_bytes).ok());
  EXPECT_EQ(from_bytes, kFiveAbcFrame);

  uint8_t header[kRowFrameHeaderSize];
  EncodeRowFrameHeader(11, header);
  // The size is passed explicitly because the header contains zero bytes, which would end a C
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), sizeof(header)), kFiveAbcFrame.substr(0, 8));

  auto decoded = DecodeRowFrame(kFiveAbcFrame);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  ASSERT_EQ(decoded->columns_size(), 2);
  EXPECT_EQ(decoded->columns(0).DBType_case(), DBValue::kInt32Value);
  EXPECT_EQ(decoded->columns(0).int32value(), 5);
  EXPECT_EQ(decoded->columns(1).stringvalue(), "abc");
}

// A set member travels even with its default value; tag bytes per member.
TEST(RowFrame, MemberEncodings) {
  struct Case {
    const char* what;
    DBValue value;
    std::string bytes;
  };
  auto v = [](auto set) { DBValue d; set(d); return d; };
  // Two of the less obvious rows: -1 is sign-extended to 64 bits, hence ten varint bytes. 1500 is
  // 11 * 128 + 92, hence 0xDC (92 with the continuation bit) and 0x0B, while the zero seconds are
  // not written at all.
  const Case cases[] = {
      {"int32 zero", v([](DBValue& d) { d.set_int32value(0); }), Bytes({0x08, 0x00})},
      {"int32 -1 as ten bytes", v([](DBValue& d) { d.set_int32value(-1); }),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"int64", v([](DBValue& d) { d.set_int64value(2147483648LL); }), Bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"float32 1.0", v([](DBValue& d) { d.set_float32value(1.0f); }), Bytes({0x2D, 0x00, 0x00, 0x80, 0x3F})},
      {"float64 1.0", v([](DBValue& d) { d.set_float64value(1.0); }),
       Bytes({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})},
      {"empty string", v([](DBValue& d) { d.set_stringvalue(""); }), Bytes({0x3A, 0x00})},
      {"bytes", v([](DBValue& d) { d.set_bytesvalue(std::string("\0\1", 2)); }), Bytes({0x42, 0x02, 0x00, 0x01})},
      {"timestamp 0s 1500ns", v([](DBValue& d) { d.mutable_timestampvalue()->set_nanos(1500); }),
       Bytes({0x52, 0x03, 0x10, 0xDC, 0x0B})},
      {"null", v([](DBValue& d) { d.set_nullvalue(google::protobuf::NULL_VALUE); }), Bytes({0x58, 0x00})},
      {"other", v([](DBValue& d) { d.set_othervalue("1.5"); }), Bytes({0x62, 0x03, '1', '.', '5'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.SerializeAsString(), c.bytes) << c.what;
  }
}

TEST(RowFrame, EmptyRowIsHeaderOnly) {
  std::string framed;
  ASSERT_TRUE(AppendRowFrame(Row(), &framed).ok());
  EXPECT_EQ(framed, Bytes({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
  auto decoded = DecodeRowFrame(framed);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->columns_size(), 0);
}

// Frames follow one another without padding; each is read on its own.
TEST(RowFrame, ConsecutiveFrames) {
  std::string buf;
  Row second;
  second.add_columns()->set_nullvalue(google::protobuf::NULL_VALUE);
  ASSERT_TRUE(AppendRowFrame(FiveAbc(), &buf).ok());
  ASSERT_TRUE(AppendRowFrame(second, &buf).ok());

  auto first = ReadRowFrame(buf);
  ASSERT_TRUE(first.ok());
  // 8 header bytes and 11 row bytes make 19, the offset at which the second frame starts. Bytes
  // after the first frame are no error.
  EXPECT_EQ(first->frame_size, kFiveAbcFrame.size());
  EXPECT_EQ(first->row, kFiveAbcRow);
  auto next = DecodeRowFrame(std::string_view(buf).substr(first->frame_size));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->columns(0).DBType_case(), DBValue::kNullValue);
}

TEST(RowFrame, Refusals) {
  // Seven bytes are one too few for the header; the next case has a whole header but lacks the
  // last row byte. Both give the same error.
  EXPECT_TRUE(ReadRowFrame(kFiveAbcFrame.substr(0, 7)).status().Is(ErrRowFrameShort));
  EXPECT_TRUE(ReadRowFrame(kFiveAbcFrame.substr(0, kFiveAbcFrame.size() - 1)).status().Is(ErrRowFrameShort));
  std::string wrong = kFiveAbcFrame;
  wrong[0] = 0x12;  // big-endian marker
  wrong[1] = 0x34;
  wrong[2] = 0x56;
  wrong[3] = 0x78;
  EXPECT_TRUE(ReadRowFrame(wrong).status().Is(ErrRowFrameMarker));
  // A length that claims more than 4 GiB cannot be satisfied by a short buffer.
  EXPECT_TRUE(ReadRowFrame(Bytes({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})).status().Is(ErrRowFrameShort));
  // Bytes that are not a Row (a truncated length-delimited field).
  std::string bad = Bytes({0x78, 0x56, 0x34, 0x12, 0x02, 0, 0, 0, 0x0A, 0x05});
  // The frame itself is sound, as its length 2 matches the two bytes present. Inside, 0x0A 0x05
  // announces five bytes that do not follow, so the failure shows up in parsing.
  EXPECT_TRUE(ReadRowFrame(bad).ok());
  EXPECT_TRUE(DecodeRowFrame(bad).status().Is(ErrRowFrameRow));
}

// Only unused numbers set: the value decodes with no member.
TEST(RowFrame, UnusedFieldNumbersLeaveNoMember) {
  DBValue v;
  // A tag is the field number times 8 plus the wire type, so 0x48 is field 9 as a varint. The
  // parser accepts such fields as unknown ones.
  ASSERT_TRUE(v.ParseFromString(Bytes({0x18, 0x01, 0x20, 0x01, 0x48, 0x01})));  // fields 3, 4, 9
  EXPECT_EQ(v.DBType_case(), DBValue::DBTYPE_NOT_SET);
}

}  // namespace
}  // namespace api

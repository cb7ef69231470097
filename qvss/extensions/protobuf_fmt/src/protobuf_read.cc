// Decoding of one Row message for the protobuf row formatter. Everything here
// is noexcept towards C: a failure becomes a result code.
#include "protobuf_read.h"

#include <limits>
#include <new>

#include "data.pb.h"

// Reused for each record. The data pointers handed out in a QvpbValue point into row, so they last
// only until the next unpack or the release of the decoder.
struct QvpbDecoder {
  api::Row row;
};

namespace api {
namespace {

// The parser takes an int length, so a size above 2147483647 is refused before the cast could turn
// it negative.
int UnpackData(QvpbDecoder* dec, const char* data, size_t len, int natts) {
  if (len > static_cast<size_t>(std::numeric_limits<int>::max())) return QVPB_PARSE_FAILED;
  dec->row.Clear();
  // Parsed straight from the caller's buffer; strings are checked as UTF-8
  // by the generated parser.
  if (!dec->row.ParseFromArray(data, static_cast<int>(len))) return QVPB_PARSE_FAILED;
  // This check is what lets the caller index columns 0 to natts - 1 without testing each one.
  if (dec->row.columns_size() != natts) return QVPB_COLUMN_MISMATCH;
  return QVPB_OK;
}

// Clears the whole record first, so members that do not belong to the kind read as zero. Text and
// bytes are passed as pointer and length without a copy.
void Column(const DBValue& v, QvpbValue* out) {
  *out = QvpbValue{};
  switch (v.DBType_case()) {
    case DBValue::kInt32Value:
      out->kind = QVPB_INT32;
      out->i64 = v.int32value();
      break;
    case DBValue::kInt64Value:
      out->kind = QVPB_INT64;
      out->i64 = v.int64value();
      break;
    case DBValue::kFloat32Value:
      out->kind = QVPB_FLOAT32;
      out->f32 = v.float32value();
      out->f64 = v.float32value();
      break;
    case DBValue::kFloat64Value:
      out->kind = QVPB_FLOAT64;
      out->f64 = v.float64value();
      break;
    case DBValue::kStringValue:
      out->kind = QVPB_STRING;
      out->data = v.stringvalue().data();
      out->len = v.stringvalue().size();
      break;
    case DBValue::kBytesValue:
      out->kind = QVPB_BYTES;
      out->data = v.bytesvalue().data();
      out->len = v.bytesvalue().size();
      break;
    case DBValue::kTimeStampValue:
      out->kind = QVPB_TIMESTAMP;
      out->i64 = v.timestampvalue().seconds();
      out->nanos = v.timestampvalue().nanos();
      break;
    case DBValue::kNullValue:
      out->kind = QVPB_NULL;
      break;
    case DBValue::kOtherValue:
      out->kind = QVPB_OTHER;
      out->data = v.othervalue().data();
      out->len = v.othervalue().size();
      break;
    case DBValue::DBTYPE_NOT_SET:
      out->kind = QVPB_NONE;
      break;
  }
}

}  // namespace
}  // namespace api

extern "C" QvpbDecoder* qvpb_decoder_new(void) { return new (std::nothrow) QvpbDecoder(); }

extern "C" void qvpb_decoder_free(QvpbDecoder* dec) { delete dec; }

// Exceptions stop here because they must not unwind through C frames. Lack of memory keeps its own
// code; other exceptions count as a failed parse.
extern "C" int qvpb_unpack(QvpbDecoder* dec, const char* data, size_t len, int natts) {
  try {
    return api::UnpackData(dec, data, len, natts);
  } catch (const std::bad_alloc&) {
    return QVPB_OUT_OF_MEMORY;
  } catch (...) {
    return QVPB_PARSE_FAILED;
  }
}

// Does no range check: i must be below the natts of the last successful unpack.
extern "C" void qvpb_column(const QvpbDecoder* dec, int i, QvpbValue* out) {
  api::Column(dec->row.columns(i), out);
}

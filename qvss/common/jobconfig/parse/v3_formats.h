// The content-format and load-mode unions of the V3 dialect: each a record
// with one optional member per choice, checked into the shared formatter or
// mode it stands for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/status.h"
#include "qvss/common/jobconfig/parse/v3_codec.h"
#include "qvss/common/jobconfig/shared/formats.h"

namespace qvss::parse {

extern const qv::Status errNoMemberExists;           // "no member exists"
extern const qv::Status errMoreThanOneMemberExists;  // "more than one member exists"
extern const qv::Status errContentIsEmpty;           // "content is empty"
extern const qv::Status errSourceTypeUnknown;        // "unknown source type"
// "format is not supported for foreign target yet"
extern const qv::Status errTargetFormatNotSupported;

// V3Fields is the single list of members for reading, writing and counting, and its order is the
// order of the written keys. Keys must be lower case, because they are looked up in a tree whose
// keys were lower-cased.
struct OmniForeignSourceColumn {
  std::string name;
  std::string type;
  template <class V> void V3Fields(V& v) {
    v("name", name);
    v("type", type);
  }
};

// At most one of schema_url and schema_path_on_qvdb may be set. Reading accepts both; the rule is
// applied by check() of the enclosing format record.
struct OmniForeignSourceFormatAvro {
  std::string source_column_name;
  std::string schema_url;
  // False is omitted when writing, so an explicit false and a missing key end up the same.
  bool bytes_to_base64 = false;
  bool ignore_deserialize_error = false;
  std::string schema_path_on_qvdb;
  std::string schema_ca_on_qvdb;
  std::string schema_cert_on_qvdb;
  std::string schema_key_on_qvdb;
  std::string schema_min_tls_version;
  template <class V> void V3Fields(V& v) {
    v("source_column_name", source_column_name);
    v("schema_url", schema_url);
    v("bytes_to_base64", bytes_to_base64);
    v("ignore_deserialize_error", ignore_deserialize_error);
    v("schema_path_on_qvdb", schema_path_on_qvdb);
    v("schema_ca_on_qvdb", schema_ca_on_qvdb);
    v("schema_cert_on_qvdb", schema_cert_on_qvdb);
    v("schema_key_on_qvdb", schema_key_on_qvdb);
    v("schema_min_tls_version", schema_min_tls_version);
  }
};

// The name also becomes the one derived column, of type BYTEA, when the formatter is built.
struct OmniForeignSourceFormatBinary {
  std::string source_column_name;
  template <class V> void V3Fields(V& v) { v("source_column_name", source_column_name); }
};

struct OmniForeignSourceFormatCSV {
  std::vector<OmniForeignSourceColumn> columns;
  std::string delimiter, quote, null_string, escape, force_not_null, newline;
  bool fill_missing_fields = false;
  bool header = false;
  std::string encoding;  // kept and written back; the formatter does not take it
  template <class V> void V3Fields(V& v) {
    // kAlways keeps the key in the written text even for an empty list; without it the encoder
    // would drop the key. The texts below are left out when empty, which reads back as the same
    // empty value.
    v("columns", columns, kAlways);
    v("delimiter", delimiter);
    v("quote", quote);
    v("null_string", null_string);
    v("escape", escape);
    v("force_not_null", force_not_null);
    v("newline", newline);
    v("fill_missing_fields", fill_missing_fields);
    v("header", header);
    v("encoding", encoding);
  }
};

struct OmniForeignSourceFormatDelimited {
  // Each item has to be a map such as name: a with its type; a bare text in the list fails to
  // decode, because a record accepts nothing but a map.
  std::vector<OmniForeignSourceColumn> columns;
  std::string delimiter, eol_prefix, quote, escape;
  template <class V> void V3Fields(V& v) {
    v("columns", columns, kAlways);
    v("delimiter", delimiter);
    v("eol_prefix", eol_prefix);
    v("quote", quote);
    v("escape", escape);
  }
};

struct OmniForeignSourceFormatJSON {
  // Optional so that a missing column is left out when writing. A plain record never counts as
  // empty and would appear as column: {}.
  std::optional<OmniForeignSourceColumn> column;
  bool is_jsonl = false;
  std::string newline;
  template <class V> void V3Fields(V& v) {
    v("column", column);
    v("is_jsonl", is_jsonl);
    v("newline", newline);
  }
  bool getIsJsonLines() const { return is_jsonl; }
  // "\n" for JSON lines without a separator of their own.
  std::string getNewLine() const { return is_jsonl && newline.empty() ? "\n" : newline; }
  // The column's name and type, both empty without a column.
  std::pair<std::string, std::string> getColumnFields() const;
};

struct OmniForeignSourceFormatCustom {
  std::vector<OmniForeignSourceColumn> columns;
  std::string name;
  std::vector<std::string> options;  // key='value' items of the parameter text
  template <class V> void V3Fields(V& v) {
    v("columns", columns, kAlways);
    v("name", name);
    // Accepts a list or one text: a='1',b='2' is read as two items, split at the comma.
    v("options", options);
  }
};

// Source content: exactly one member.
struct OmniForeignSourceDataFormat {
  // Being present is what chooses a member, so json: {} selects JSON with all defaults, while json
  // with a null value stays absent. V3Fields reads several members without complaint; check() is
  // what rejects them.
  std::optional<OmniForeignSourceFormatAvro> avro;
  std::optional<OmniForeignSourceFormatBinary> binary;
  std::optional<OmniForeignSourceFormatCSV> csv;
  std::optional<OmniForeignSourceFormatDelimited> delimited;
  std::optional<OmniForeignSourceFormatJSON> json;
  std::optional<OmniForeignSourceFormatCustom> custom;
  template <class V> void V3Fields(V& v) {
    v("avro", avro);
    v("binary", binary);
    v("csv", csv);
    v("delimited", delimited);
    v("json", json);
    v("custom", custom);
  }

  // Picks the member and builds the source formatter.
  qv::Status check();
  // Null until check() has succeeded. The reference is to this record's own pointer, so copy it to
  // keep the formatter beyond the record.
  const std::shared_ptr<shared::SourceDataFormatter>& getReal() const { return real_; }

 private:
  qv::Status build();
  // Not listed in V3Fields, so it is neither read nor written. A copy of the record shares the
  // same formatter, and changing a member afterwards does not affect it until check() runs again.
  std::shared_ptr<shared::SourceDataFormatter> real_;
};

// The header travels separately from the name and is passed on as given, empty if absent; no name
// is put in its place here.
struct OmniForeignTargetCSVColumn {
  std::string name;
  std::string header;
  template <class V> void V3Fields(V& v) {
    v("name", name);
    v("header", header);
  }
};

struct OmniForeignTargetFormatCSV {
  std::vector<OmniForeignTargetCSVColumn> columns;
  std::string delimiter, quote, null_string, escape;
  bool force_quote = false;
  std::string newline;
  bool header = false;
  // Read and written back, but not handed to the formatter by build().
  std::string encoding;
  template <class V> void V3Fields(V& v) {
    v("columns", columns, kAlways);
    v("delimiter", delimiter);
    v("quote", quote);
    v("null_string", null_string);
    v("escape", escape);
    v("force_quote", force_quote);
    v("newline", newline);
    v("header", header);
    v("encoding", encoding);
  }
};

struct OmniForeignTargetDelimitedColumn {
  std::string name;
  template <class V> void V3Fields(V& v) { v("name", name); }
};

// This choice can be read and written back, but check() of the enclosing target record answers
// errTargetFormatNotSupported for it.
struct OmniForeignTargetFormatDelimited {
  std::vector<OmniForeignTargetDelimitedColumn> columns;
  std::string delimiter, eol_prefix, quote, escape;
  template <class V> void V3Fields(V& v) {
    v("columns", columns, kAlways);
    v("delimiter", delimiter);
    v("eol_prefix", eol_prefix);
    v("quote", quote);
    v("escape", escape);
  }
};

// Pairs a column name with the key passed to the JSON formatter; an absent key is passed on as
// empty text.
struct OmniForeignTargetJsonColumn {
  std::string name;
  std::string key;
  template <class V> void V3Fields(V& v) {
    v("name", name);
    v("key", key);
  }
};

struct OmniForeignTargetFormatJSON {
  std::vector<OmniForeignTargetJsonColumn> columns;
  bool is_jsonl = false;
  std::string newline;
  template <class V> void V3Fields(V& v) {
    v("columns", columns, kAlways);
    v("is_jsonl", is_jsonl);
    v("newline", newline);
  }
  bool GetIsJsonLines() const { return is_jsonl; }
  // With is_jsonl and no newline this gives "\n"; without is_jsonl an empty newline stays empty.
  // The member itself is not changed, so the default does not show up in the written text.
  std::string GetNewLine() const { return is_jsonl && newline.empty() ? "\n" : newline; }
};

// A transformer plug-in of a source.
struct OmniTransformer {
  std::string path;
  std::string on_init;
  std::string transform;
  // Values are read as texts, so a number such as 5 becomes "5" and a boolean becomes "1" or "0".
  // Keys are lower-cased along with the rest of the tree.
  std::map<std::string, std::string> properties;
  template <class V> void V3Fields(V& v) {
    v("path", path);
    v("on_init", on_init);
    v("transform", transform);
    v("properties", properties);
  }
};

// Like the delimited target, it decodes and encodes but is refused as unsupported by the target's
// check().
struct OmniForeignTargetFormatCustom {
  std::optional<OmniTransformer> transformer;
  template <class V> void V3Fields(V& v) { v("transformer", transformer); }
};

// File-target content: exactly one member.
struct OmniForeignTargetDataFormat {
  std::optional<OmniForeignTargetFormatCSV> csv;
  std::optional<OmniForeignTargetFormatDelimited> delimited;
  std::optional<OmniForeignTargetFormatJSON> json;
  std::optional<OmniForeignTargetFormatCustom> custom;
  template <class V> void V3Fields(V& v) {
    v("csv", csv);
    v("delimited", delimited);
    v("json", json);
    v("custom", custom);
  }

  // Picks the member and builds the target formatter; run it before getReal(). Only csv and json
  // can succeed.
  qv::Status check();
  const std::shared_ptr<shared::TargetDataFormatter>& getReal() const { return real_; }

 private:
  qv::Status build();
  std::shared_ptr<shared::TargetDataFormatter> real_;
};

// What a load mode answers.
class moder {
 public:
  virtual ~moder() = default;
  // The defaults answer empty, so a mode overrides just what it uses and a caller can ask every
  // question without knowing which mode it holds.
  virtual std::string getDeleteCondition() const { return {}; }
  virtual std::vector<std::string> getMatchColumns() const { return {}; }
  virtual std::string getName() const = 0;
  virtual std::vector<std::string> getOrderColumns() const { return {}; }
  virtual std::vector<std::string> getUpdateColumns() const { return {}; }
  virtual std::string getUpdateCondition() const { return {}; }
};

struct OmniInsertMode : moder {
  // Has to exist although it lists nothing: the codec recognises a record by this template, and
  // the type would not compile in Decode or Write without it. With no members to count, the
  // encoder writes {}.
  template <class V> void V3Fields(V&) {}
  std::string getName() const override { return "insert"; }
};

struct OmniUpdateMode : moder {
  std::vector<std::string> match_columns, update_columns, order_columns;
  std::string update_condition;
  template <class V> void V3Fields(V& v) {
    // kFlow writes a list on one line, as [a, b]. It is not combined with kAlways, so an empty
    // list is omitted. A single text a,b is read as two columns.
    v("match_columns", match_columns, kFlow);
    v("update_columns", update_columns, kFlow);
    v("order_columns", order_columns, kFlow);
    v("update_condition", update_condition);
  }
  std::string getName() const override { return "update"; }
  std::vector<std::string> getMatchColumns() const override { return match_columns; }
  std::vector<std::string> getOrderColumns() const override { return order_columns; }
  std::vector<std::string> getUpdateColumns() const override { return update_columns; }
  std::string getUpdateCondition() const override { return update_condition; }
};

// Has everything the update mode has and adds a delete condition, so the inherited getters answer
// for merge as well.
struct OmniMergeMode : OmniUpdateMode {
  std::string delete_condition;
  template <class V> void V3Fields(V& v) {
    // This template hides the base one, so the base members must be visited explicitly; without
    // the call, match, update and order columns and the update condition would be neither read nor
    // written. They come before delete_condition in the text.
    OmniUpdateMode::V3Fields(v);
    v("delete_condition", delete_condition);
  }
  std::string getName() const override { return "merge"; }
  std::string getDeleteCondition() const override { return delete_condition; }
};

// The load mode of a target table; none means insert.
struct OmniMode {
  // Three separate optionals, so a text naming two modes can be decoded and then reported by
  // check() instead of one silently replacing the other.
  std::optional<OmniInsertMode> insert;
  std::optional<OmniUpdateMode> update;
  std::optional<OmniMergeMode> merge;
  template <class V> void V3Fields(V& v) {
    v("insert", insert);
    v("update", update);
    v("merge", merge);
  }

  // At most one member; none sets an empty insert member.
  qv::Status check();
  // The chosen mode: the first present member (insert, update, merge).
  const moder* getReal() const;
};

}  // namespace qvss::parse

/*
 * Turns a decoded content-format or load-mode union into the object that conversion works with.
 * check() calls build(), which first has ExactlyOne count the present members, then copies the
 * chosen member's fields into a shared formatter and keeps it in real_, where getReal() finds it.
 * Until a check has succeeded, getReal() on a format gives null, so checking has to come before
 * conversion. OmniMode builds nothing: its check() settles which member is present and getReal()
 * points at that member.
 */
#include "qvss/common/jobconfig/parse/v3_formats.h"

namespace qvss::parse {

// These constants get external linkage only because the header, included above, declares them
// extern; a plain namespace-scope const would be private to this file.
const qv::Status errNoMemberExists = qv::NewError("no member exists");
const qv::Status errMoreThanOneMemberExists = qv::NewError("more than one member exists");
const qv::Status errContentIsEmpty = qv::NewError("content is empty");
const qv::Status errSourceTypeUnknown = qv::NewError("unknown source type");
const qv::Status errTargetFormatNotSupported = qv::NewError("format is not supported for foreign target yet");

namespace {

template <class... O>
qv::Status ExactlyOne(const O&... members) {
  // Counts presence, not content: a csv member written as {} counts as one, while a null one was
  // left absent by the decoder and counts as zero. With csv and json both present n is 2 and the
  // second error is returned.
  int n = (static_cast<int>(members.has_value()) + ...);
  if (n == 0) return errNoMemberExists;
  if (n > 1) return errMoreThanOneMemberExists;
  return qv::Status();
}

std::vector<shared::Column> SourceColumns(const std::vector<OmniForeignSourceColumn>& cols) {
  std::vector<shared::Column> out;
  for (const auto& c : cols) out.push_back(shared::Column{c.name, c.type, ""});
  return out;
}

std::vector<shared::Column> SingleColumn(const std::string& name, const char* type) {
  // Without a name there is no derived column at all, rather than one with an empty name.
  if (name.empty()) return {};
  return {shared::Column{name, type, ""}};
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> OmniForeignSourceFormatJSON::getColumnFields() const {
  if (!column) return {};
  return {column->name, column->type};
}

qv::Status OmniForeignSourceDataFormat::build() {
  // Once this passes, one member is known to be present, so the last branch can dereference custom
  // without testing it. On failure real_ keeps what it held before.
  QV_RETURN_IF_ERROR(ExactlyOne(avro, binary, csv, delimited, json, custom));
  if (avro) {
    // The schema may come from a URL or from a path, not both; giving neither passes here.
    if (!avro->schema_url.empty() && !avro->schema_path_on_qvdb.empty()) return shared::ErrOneSchemaOnly;
    auto f = std::make_shared<shared::AvroSourceDataFormat>();
    f->DerivedColumns = SingleColumn(avro->source_column_name, "JSON");
    f->SourceColumnName = avro->source_column_name;
    f->SchemaURL = avro->schema_url;
    f->SchemaCaOnQvdb = avro->schema_ca_on_qvdb;
    f->SchemaKeyOnQvdb = avro->schema_key_on_qvdb;
    f->SchemaCertOnQvdb = avro->schema_cert_on_qvdb;
    f->SchemaMinTlsVersion = avro->schema_min_tls_version;
    f->BytesToBase64 = avro->bytes_to_base64;
    f->IgnoreDeserializeError = avro->ignore_deserialize_error;
    f->SchemaPathOnQvdb = avro->schema_path_on_qvdb;
    real_ = f;
  } else if (binary) {
    auto f = std::make_shared<shared::BinarySourceDataFormat>();
    f->SourceColumnName = binary->source_column_name;
    f->DerivedColumns = SingleColumn(binary->source_column_name, "BYTEA");
    real_ = f;
  } else if (csv) {
    // The options are filled by position, so the order here has to follow the struct's
    // declaration; two swapped texts would still compile.
    shared::CSVSourceDataFormatOpts o{csv->delimiter,      csv->quote,   csv->null_string,
                                      csv->escape,         csv->force_not_null, csv->newline,
                                      csv->fill_missing_fields, csv->header, ""};
    QV_ASSIGN_OR_RETURN(real_, shared::NewCSVSourceDataFormat(SourceColumns(csv->columns), o));
  } else if (delimited) {
    QV_ASSIGN_OR_RETURN(real_, shared::NewDelimitedSourceDataFormat(SourceColumns(delimited->columns),
                                                                    delimited->delimiter, delimited->eol_prefix,
                                                                    delimited->quote, delimited->escape));
  } else if (json) {
    // Without a column both texts are empty and are passed on as such.
    auto [name, type] = json->getColumnFields();
    QV_ASSIGN_OR_RETURN(real_, shared::NewJSONSourceDataFormat(name, type, json->is_jsonl, json->getNewLine()));
  } else {
    // The comma without a space undoes the decoder's splitting: the text a='x,y' is read as the
    // two items a='x and y', and joining them gives a='x,y' again.
    QV_ASSIGN_OR_RETURN(real_, shared::NewCustomSourceDataFormat(SourceColumns(custom->columns), custom->name,
                                                                 Join(custom->options, ",")));
  }
  return qv::Status();
}

qv::Status OmniForeignSourceDataFormat::check() {
  return qv::ErrWrap(build(), "OmniForeignSourceDataFormat check failed");
}

qv::Status OmniForeignTargetDataFormat::build() {
  // Counts the unsupported kinds too, so csv together with delimited is reported as more than one
  // member, and delimited alone as unsupported.
  QV_RETURN_IF_ERROR(ExactlyOne(csv, delimited, json, custom));
  if (csv) {
    std::vector<shared::Column> cols;
    // Target columns carry no type; the third slot holds the header text here and the key in the
    // JSON branch.
    for (const auto& c : csv->columns) cols.push_back(shared::Column{c.name, "", c.header});
    shared::CSVTargetDataFormatOpts o{csv->delimiter, csv->quote,  csv->null_string, csv->escape,
                                      csv->newline,   csv->header, csv->force_quote};
    QV_ASSIGN_OR_RETURN(real_, shared::NewCSVTargetDataFormat(cols, o));
  } else if (json) {
    auto f = std::make_shared<shared::JSONTargetDataFormat>();
    for (const auto& c : json->columns) f->Columns.push_back(shared::Column{c.name, "", c.key});
    f->IsJsonLines = json->is_jsonl;
    f->NewLine = json->GetNewLine();
    real_ = f;
  } else {
    return errTargetFormatNotSupported;
  }
  return qv::Status();
}

qv::Status OmniForeignTargetDataFormat::check() {
  return qv::ErrWrap(build(), "OmniForeignTargetDataFormat check failed");
}

qv::Status OmniMode::check() {
  int n = insert.has_value() + update.has_value() + merge.has_value();
  if (n > 1) return qv::ErrWrap(errMoreThanOneMemberExists, "OmniMode check failed");
  // After a successful check getReal() therefore never returns null, and the model writes back an
  // explicit insert: {}.
  if (n == 0) insert.emplace();
  return qv::Status();
}

// The pointer leads into this object's own optional, so it lasts only while this OmniMode lives
// and its members stay unchanged.
const moder* OmniMode::getReal() const {
  if (insert) return &*insert;
  if (update) return &*update;
  if (merge) return &*merge;
  return nullptr;
}

}  // namespace qvss::parse

/*
 * Builds containers and turns a source message into framed records plus the option text for an
 * external table. The factories check the part rules and reject unusable formats first, so the
 * encoding code can rely on a valid set of parts. A single container hands the key or value bytes
 * to its one format. The key/value container encodes each part by itself, cuts the result into
 * frames and wraps matching frames in one outer frame per row. Containers stay unchanged while
 * encoding; output goes into a buffer from the caller's pool, and part output into buffers of the
 * part's own.
 */
#include "qvss/server/format/container.h"

#include <strings.h>

#include <algorithm>

#include "qv/sprintf.h"
#include "qvss/server/format/frame.h"

namespace qvss::format {

const qv::Status ErrUnknownDataLocation = qv::NewError("unknown data location");
const qv::Status ErrKeyValueOption = qv::NewError("must specify both KeyOption and ValueOption");
const qv::Status ErrProtobufPart = qv::NewError("a PROTOBUF part cannot be read inside a key/value container");

qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(std::shared_ptr<const Format> f,
                                                                            int location,
                                                                            std::vector<shared::Column> columns) {
  // The other methods dereference f_ without a test, so a null format has to be stopped here.
  if (f == nullptr) return ErrUnknownFormatter;
  if (location != kLocationValue && location != kLocationKey) return ErrUnknownDataLocation;
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  return std::shared_ptr<SingleFormatContainer>(new SingleFormatContainer(std::move(f), location, std::move(columns)));
}

qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(const shared::SourceDataFormatter* source,
                                                                            int location) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Format> f, NewFormat(source));
  return NewSingleFormatContainer(std::move(f), location, source->GetColumns());
}

qv::Result<std::optional<ContainerPart>> ContainerPart::Of(const shared::SourceDataFormatter* source) {
  // No source is a success holding an empty optional, which keeps an absent part apart from one
  // whose format failed to build.
  if (source == nullptr) return std::optional<ContainerPart>();
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Format> f, NewFormat(source));
  return std::optional<ContainerPart>(ContainerPart{std::move(f), source->GetColumns()});
}

qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(const shared::SourceDataFormatter* key,
                                                                          const shared::SourceDataFormatter* value,
                                                                          const shared::SourceDataFormatter* meta) {
  // The part rules come first: they decide the error for a missing part.
  if (!(meta ? (key || value) : (key && value))) return ErrKeyValueOption;
  QV_ASSIGN_OR_RETURN(auto k, ContainerPart::Of(key));
  QV_ASSIGN_OR_RETURN(auto v, ContainerPart::Of(value));
  QV_ASSIGN_OR_RETURN(auto m, ContainerPart::Of(meta));
  return NewMultiFormatContainer(std::move(k), std::move(v), std::move(m));
}

qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainerFromSingleSource(
    const shared::SourceDataFormatter* key, const shared::SourceDataFormatter* value) {
  // The two sides are equal when both parts are given or both are missing, and either case is
  // refused.
  if ((key != nullptr) == (value != nullptr)) return ErrKeyValueOption;
  QV_ASSIGN_OR_RETURN(auto k, ContainerPart::Of(key));
  QV_ASSIGN_OR_RETURN(auto v, ContainerPart::Of(value));
  return NewMultiFormatContainerFromSingleSource(std::move(k), std::move(v));
}

// The meta bytes are unused here. The encoded buffer comes from the inner format, and only the
// info text is added to it.
qv::Result<FDataPtr> SingleFormatContainer::FormatData(const FPool* pool, Bytes key, Bytes value, Bytes,
                                                       std::string_view info) const {
  Bytes in;
  if (loc_ == kLocationKey) {
    in = key;
  } else if (loc_ == kLocationValue) {
    in = value;
  } else {
    return ErrUnknownDataLocation;
  }
  QV_ASSIGN_OR_RETURN(FDataPtr d, f_->FormatData(pool, in));
  d->SetInfo(std::string(info));
  return d;
}

// The returned pointer is borrowed from f_ and is valid only while something still holds the
// format.
const Format* SingleFormatContainer::GetCSVDeliFormatContainer() const {
  if (dynamic_cast<const CSVAndTextFormat*>(f_.get()) != nullptr) return f_.get();
  if (dynamic_cast<const DelimitedFormat*>(f_.get()) != nullptr) return f_.get();
  return nullptr;
}

std::optional<MultiFormatContainer::Component> MultiFormatContainer::Make(std::optional<ContainerPart> p,
                                                                          const char* prefix) {
  if (!p) return std::nullopt;
  // The cast has to come before the move below, which leaves p->format null. The raw pointer stays
  // good because the component's source keeps the same object alive.
  const auto* csv = dynamic_cast<const CSVAndTextFormat*>(p->format.get());
  return Component{std::move(p->format), p->columns, FPool(), prefix, csv};
}

namespace {

// A part's format must be known, and one that a container can hold.
qv::Status CheckPart(const std::optional<ContainerPart>& p) {
  // An absent part passes; whether it may be absent is decided by the factories.
  if (!p) return qv::Status();
  if (p->format == nullptr) return ErrUnknownFormatter;
  if (dynamic_cast<const ProtobufFormat*>(p->format.get())) return ErrProtobufPart;
  return qv::Status();
}

}  // namespace

qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(std::optional<ContainerPart> key,
                                                                          std::optional<ContainerPart> value,
                                                                          std::optional<ContainerPart> meta) {
  // Formats are checked before the part rule here, so a lone key with a null format reports
  // ErrUnknownFormatter, not ErrKeyValueOption.
  for (const auto* p : {&key, &value, &meta}) QV_RETURN_IF_ERROR(CheckPart(*p));
  // Key with meta passes and key with value passes; key alone or meta alone fails.
  bool ok = meta ? (key || value) : (key && value);
  if (!ok) return ErrKeyValueOption;
  std::shared_ptr<MultiFormatContainer> c(new MultiFormatContainer());
  c->key_ = MultiFormatContainer::Make(std::move(key), "key_");
  c->value_ = MultiFormatContainer::Make(std::move(value), "value_");
  c->meta_ = MultiFormatContainer::Make(std::move(meta), "meta_");
  return c;
}

qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainerFromSingleSource(
    std::optional<ContainerPart> key, std::optional<ContainerPart> value) {
  if (key.has_value() == value.has_value()) return ErrKeyValueOption;
  for (const auto* p : {&key, &value}) QV_RETURN_IF_ERROR(CheckPart(*p));
  std::shared_ptr<MultiFormatContainer> c(new MultiFormatContainer());
  c->key_ = MultiFormatContainer::Make(std::move(key), "key_");
  c->value_ = MultiFormatContainer::Make(std::move(value), "value_");
  return c;
}

std::vector<shared::Column> MultiFormatContainer::GetColumns() const {
  // The order is key, value, meta, the same order in which GetFormatOption lists the parts' column
  // counts.
  std::vector<shared::Column> cols;
  for (const auto* c : {&key_, &value_, &meta_}) {
    if (*c) cols.insert(cols.end(), (*c)->columns.begin(), (*c)->columns.end());
  }
  return cols;
}

namespace {

// The CSV records of `in`, each without its line end: cut at every line end
// outside quotes (quote and escape as the database's CSV dialect reads them),
// empty lines left out, the first line dropped for a header.
std::vector<std::span<const uint8_t>> CSVRecords(const CSVFormatOpts& o, Bytes in) {
  const std::string end = CSVAndTextFormat::LineEnd(o.NewLine);
  const uint8_t quote = o.Quote.empty() ? '"' : static_cast<uint8_t>(o.Quote[0]);
  const uint8_t escape = o.Escape.empty() ? quote : static_cast<uint8_t>(o.Escape[0]);
  std::vector<std::span<const uint8_t>> out;
  bool header = o.Header;
  size_t from = 0;
  // Ends the line that began at `from`. The header flag is used up by the first line that is not
  // empty, so leading empty lines do not count as the header.
  auto cut = [&](size_t to) {
    if (to > from) {
      if (header) {
        header = false;
      } else {
        out.push_back(in.subspan(from, to - from));
      }
    }
  };
  bool quoted = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t c = in[i];
    if (quoted) {
      // Must be tested before the closing quote. With a backslash as escape, "a\"b" would
      // otherwise close at the middle quote, and a line end after it would be judged with the
      // wrong quote state.
      if (c == escape && i + 1 < in.size() && (in[i + 1] == quote || in[i + 1] == escape) &&
          (escape != quote || in[i + 1] == quote)) {
        ++i;  // an escaped quote or escape
      } else if (c == quote) {
        quoted = false;
      }
      continue;
    }
    if (c == quote) {
      // The size test keeps std::equal from reading past the input when only part of a longer line
      // end is left.
      quoted = true;
    } else if (c == static_cast<uint8_t>(end[0]) && in.size() - i >= end.size() &&
               std::equal(end.begin(), end.end(), in.begin() + static_cast<std::ptrdiff_t>(i))) {
      cut(i);
      // Stops on the last byte of the line end, since the loop adds one more. For CR LF at 5, i
      // becomes 6 and the next line starts at 7.
      i += end.size() - 1;
      from = i + 1;
    }
  }
  // Takes the last line when no line end follows it. After an unclosed quote this is everything
  // from the start of that line.
  cut(in.size());
  return out;
}

// The frames of one part's encoded bytes (each header included).
std::vector<std::span<const uint8_t>> Frames(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  size_t at = 0;
  // A tail too short for a header is left out. The subtraction cannot wrap, because len is capped
  // below and `at` stays within b.size().
  while (b.size() - at >= kFrameHeaderSize) {
    const uint8_t* h = b.data() + at;
    // Bytes 4 to 7 hold the payload length, low byte first: 2C 01 00 00 is 300, to which the
    // header size is added. Widening to uint32_t before the shifts keeps the top byte out of an
    // int's sign bit.
    size_t len = kFrameHeaderSize + (uint32_t{h[4]} | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24);
    len = std::min(len, b.size() - at);
    out.push_back(b.subspan(at, len));
    at += len;
  }
  return out;
}

}  // namespace

namespace {

std::vector<std::string> Names(const std::vector<shared::Column>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.Name);
  return out;
}

}  // namespace

std::vector<JsonRenderedPart> SingleFormatContainer::JsonRenderedParts() const {
  if (!f_->RendersJsonRecords()) return {};
  // The prefix is empty because a single format's options are passed on without one.
  return {{"", Names(columns_)}};
}

std::vector<JsonRenderedPart> MultiFormatContainer::JsonRenderedParts() const {
  std::vector<JsonRenderedPart> out;
  for (const auto* c : {&key_, &value_, &meta_}) {
    if (*c && !(*c)->csv && (*c)->source->RendersJsonRecords()) out.push_back({(*c)->prefix, Names((*c)->columns)});
  }
  return out;
}

std::vector<std::string> MultiFormatContainer::GetFormatOption() const {
  std::vector<std::string> o;
  for (const auto* c : {&key_, &value_, &meta_}) {
    if (!*c) continue;
    const std::string& p = (*c)->prefix;
    // A key of one column and a value of two give key_columns='1' and value_columns='2'.
    o.push_back(qv::Sprintf("%scolumns='%v'", p, (*c)->columns.size()));
    if (const CSVAndTextFormat* csv = (*c)->csv) {
      // A CSV part is read by the container itself: its settings as
      // name=value options. The line end and the header are the writer's.
      const CSVFormatOpts& co = csv->GetCsvOptions();
      // Settings left empty add no option. Only the first byte of the delimiter and escape is
      // sent, and CSVRecords likewise uses just the first byte of quote and escape.
      if (!co.Delimiter.empty()) o.push_back(qv::Sprintf("%sdelimiter=E'%s'", p, HexFirstByte(co.Delimiter)));
      if (!co.Quote.empty()) {
        auto [prefix, text] = transHexForQuote(co.Quote);
        o.push_back(qv::Sprintf("%squote=%s'%s'", p, prefix, text));
      }
      if (!co.Escape.empty()) o.push_back(qv::Sprintf("%sescape=E'%s'", p, HexFirstByte(co.Escape)));
      if (!co.Null.empty()) o.push_back(qv::Sprintf("%snull='%s'", p, SQLLiteralBody(co.Null)));
      if (!co.ForceNotNull.empty())
        o.push_back(qv::Sprintf("%sforce_not_null='%s'", p, SQLLiteralBody(co.ForceNotNull)));
      if (co.FillMissingFields) o.push_back(p + "fill_missing_fields='1'");
      // The options of the CSV format itself are skipped, as the ones above take their place.
      continue;
    }
    for (auto& opt : (*c)->source->GetFormatOption()) o.push_back(p + opt);
  }
  return o;
}

qv::Result<FDataPtr> MultiFormatContainer::FormatData(const FPool* pool, Bytes key, Bytes value, Bytes meta,
                                                      std::string_view info) const {
  if (pool == nullptr) return ErrNilPool;
  // The spans in `frames` point into `encoded` or `csv` of the same part, so both must stay
  // untouched until the rows are written.
  struct Part {
    const std::optional<Component>* c;
    Bytes in;
    uint16_t flag;
    FDataPtr encoded;                              // the part format's output
    std::vector<uint8_t> csv;                      // or the framed CSV records
    std::vector<std::span<const uint8_t>> frames;  // its records, headers included
  };
  Part parts[] = {{&key_, key, kFlagKey, nullptr, {}, {}},
                  {&value_, value, kFlagValue, nullptr, {}, {}},
                  {&meta_, meta, kFlagMeta, nullptr, {}, {}}};
  // Starting at 1 means that a message whose parts are all empty still gives one container frame,
  // with no flags and length 0.
  size_t rows = 1;
  for (Part& p : parts) {
    // An empty input leaves the part without frames and without its flag, but does not cancel the
    // row.
    if (!*p.c || p.in.empty()) continue;
    const Component& comp = **p.c;
    if (const CSVAndTextFormat* csv = comp.csv) {
      auto records = CSVRecords(csv->GetCsvOptions(), p.in);
      for (auto r : records) AppendFrame(p.csv, kMagicCSVPart, r);
      // Cut only after the last append, because growing p.csv can move its bytes and leave earlier
      // spans dangling.
      p.frames = Frames(p.csv);
    } else {
      QV_ASSIGN_OR_RETURN(p.encoded, comp.source->FormatData(&comp.pool, p.in));
      p.frames = Frames(p.encoded->Bytes());
    }
    // A message whose part holds no record (blank lines only) gives no row.
    if (p.frames.empty()) rows = 0;
    // Once rows is 0 it stays 0, so a later part with records cannot bring the message back.
    if (rows != 0) rows = std::max(rows, p.frames.size());
  }
  // A part of several records (JSON lines, CSV lines) gives one container per
  // record, each with the message's other parts, so every row keeps its key
  // and meta.
  FDataPtr d = pool->Get();
  auto& out = d->MutableBuffer();
  for (size_t row = 0; row < rows; ++row) {
    // Kept as an offset, not a pointer, since the inserts below may move the buffer.
    size_t start = out.size();
    AppendFrameHeader(out, kMagicContainer, 0, 0);
    uint16_t flags = 0;
    uint64_t total = 0;
    for (const Part& p : parts) {
      if (p.frames.empty()) continue;
      // A part with one frame repeats in each row; a part with several gives one frame per row
      // until it runs out. With 1 key, 3 value and 2 meta frames there are three rows, and the
      // third holds key and value only, with its flags saying so.
      auto f = p.frames.size() == 1 ? p.frames[0] : row < p.frames.size() ? p.frames[row] : Bytes{};
      if (f.empty()) continue;
      out.insert(out.end(), f.begin(), f.end());
      total += f.size();
      flags |= p.flag;
    }
    // The header was written with zeros because flags and length are known only now. Flags go at
    // offset 2 and length at offset 4; the length counts the inner frames with their headers, but
    // not the container's own.
    PutLE16(out.data() + start + 2, flags);
    PutLE32(out.data() + start + 4, static_cast<uint32_t>(total));
  }
  d->SetInfo(std::string(info));
  return d;
}

std::string GetFormatOptions(const Container& c, const std::vector<std::string>& extra) {
  std::vector<std::string> opts = c.GetFormatOption();
  opts.insert(opts.end(), extra.begin(), extra.end());
  std::string fn = c.GetFormatFunction();
  auto join = [&](const char* sep) {
    std::string s;
    for (size_t i = 0; i < opts.size(); ++i) {
      if (i) s += sep;
      s += opts[i];
    }
    return s;
  };
  if (!opts.empty()) {
    // CSV options stand alone, separated by spaces and without a formatter name. Other kinds give
    // text such as formatter='multi_container_in', key_columns='1',value_columns='2'.
    if (strcasecmp(c.GetFormat().c_str(), "CSV") == 0) return join(" ");
    return qv::Sprintf("formatter='%s', %s", SQLLiteralBody(fn), join(","));
  }
  if (fn.empty()) return "";
  // A custom format's function name comes from the job file.
  return qv::Sprintf("formatter='%s'", SQLLiteralBody(fn));
}

}  // namespace qvss::format

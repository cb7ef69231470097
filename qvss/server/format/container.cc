#include "qvss/server/format/container.h"

#include <strings.h>

#include "qv/sprintf.h"
#include "qvss/server/format/frame.h"

namespace qvss::format {

const qv::Status ErrUnknownDataLocation = qv::NewError("unknown data location");
const qv::Status ErrKeyValueOption = qv::NewError("must specify both KeyOption and ValueOption");

qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(std::shared_ptr<const Format> f,
                                                                            int location,
                                                                            std::vector<shared::Column> columns) {
  if (f == nullptr) return ErrUnknownFormatter;
  if (location != kLocationValue && location != kLocationKey) return ErrUnknownDataLocation;
  return std::shared_ptr<SingleFormatContainer>(new SingleFormatContainer(std::move(f), location, std::move(columns)));
}

qv::Result<std::shared_ptr<SingleFormatContainer>> NewSingleFormatContainer(const shared::SourceDataFormatter* source,
                                                                            int location) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Format> f, NewFormat(source));
  return NewSingleFormatContainer(std::move(f), location, source->GetColumns());
}

qv::Result<std::optional<ContainerPart>> ContainerPart::Of(const shared::SourceDataFormatter* source) {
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
  if ((key != nullptr) == (value != nullptr)) return ErrKeyValueOption;
  QV_ASSIGN_OR_RETURN(auto k, ContainerPart::Of(key));
  QV_ASSIGN_OR_RETURN(auto v, ContainerPart::Of(value));
  return NewMultiFormatContainerFromSingleSource(std::move(k), std::move(v));
}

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

const Format* SingleFormatContainer::GetCSVDeliFormatContainer() const {
  if (dynamic_cast<const CSVAndTextFormat*>(f_.get()) != nullptr) return f_.get();
  if (dynamic_cast<const DelimitedFormat*>(f_.get()) != nullptr) return f_.get();
  return nullptr;
}

std::optional<MultiFormatContainer::Component> MultiFormatContainer::Make(std::optional<ContainerPart> p,
                                                                          const char* prefix) {
  if (!p) return std::nullopt;
  return Component{std::move(p->format), p->columns, FPool(), prefix};
}

qv::Result<std::shared_ptr<MultiFormatContainer>> NewMultiFormatContainer(std::optional<ContainerPart> key,
                                                                          std::optional<ContainerPart> value,
                                                                          std::optional<ContainerPart> meta) {
  for (const auto* p : {&key, &value, &meta}) {
    if (*p && (*p)->format == nullptr) return ErrUnknownFormatter;
  }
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
  for (const auto* p : {&key, &value}) {
    if (*p && (*p)->format == nullptr) return ErrUnknownFormatter;
  }
  std::shared_ptr<MultiFormatContainer> c(new MultiFormatContainer());
  c->key_ = MultiFormatContainer::Make(std::move(key), "key_");
  c->value_ = MultiFormatContainer::Make(std::move(value), "value_");
  return c;
}

std::vector<shared::Column> MultiFormatContainer::GetColumns() const {
  std::vector<shared::Column> cols;
  for (const auto* c : {&key_, &value_, &meta_}) {
    if (*c) cols.insert(cols.end(), (*c)->columns.begin(), (*c)->columns.end());
  }
  return cols;
}

std::vector<std::string> MultiFormatContainer::GetFormatOption() const {
  std::vector<std::string> o;
  for (const auto* c : {&key_, &value_, &meta_}) {
    if (!*c) continue;
    o.push_back(qv::Sprintf("%scolumns='%v'", (*c)->prefix, (*c)->columns.size()));
    for (auto& opt : (*c)->source->GetFormatOption()) o.push_back((*c)->prefix + opt);
  }
  return o;
}

qv::Result<FDataPtr> MultiFormatContainer::FormatData(const FPool* pool, Bytes key, Bytes value, Bytes meta,
                                                      std::string_view info) const {
  if (pool == nullptr) return ErrNilPool;
  FDataPtr d = pool->Get();
  auto& out = d->MutableBuffer();
  size_t start = out.size();
  AppendFrameHeader(out, kMagicContainer, 0, 0);
  uint16_t flags = 0;
  uint64_t total = 0;
  struct Part {
    const std::optional<Component>* c;
    Bytes in;
    uint16_t flag;
  };
  for (const Part& p : {Part{&key_, key, kFlagKey}, Part{&value_, value, kFlagValue}, Part{&meta_, meta, kFlagMeta}}) {
    if (!*p.c || p.in.empty()) continue;
    const Component& comp = **p.c;
    QV_ASSIGN_OR_RETURN(FDataPtr part, comp.source->FormatData(&comp.pool, p.in));
    out.insert(out.end(), part->Bytes().begin(), part->Bytes().end());
    total += part->Len();
    flags |= p.flag;
  }
  PutLE16(out.data() + start + 2, flags);
  PutLE32(out.data() + start + 4, static_cast<uint32_t>(total));
  d->SetInfo(std::string(info));
  return d;
}

std::string GetFormatOptions(const Container& c) {
  std::vector<std::string> opts = c.GetFormatOption();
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
    if (strcasecmp(c.GetFormat().c_str(), "CSV") == 0) return join(" ");
    return qv::Sprintf("formatter='%s', %s", SQLLiteralBody(fn), join(","));
  }
  if (fn.empty()) return "";
  // A custom format's function name comes from the job file.
  return qv::Sprintf("formatter='%s'", SQLLiteralBody(fn));
}

}  // namespace qvss::format

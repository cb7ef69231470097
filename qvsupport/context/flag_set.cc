#include "qvsupport/context/flag_set.h"

#include <cstdio>

#include "qv/sprintf.h"
#include "qvsupport/utils/strconv.h"

namespace context {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag* FlagSet::Register(const std::string& name, Kind kind, const std::string& usage, bool* existed) {
  auto it = flags_.find(name);
  *existed = it != flags_.end();
  if (*existed) return &it->second;
  order_.push_back(name);
  Flag& f = flags_[name];
  f.kind = kind;
  f.usage = usage;
  return &f;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  bool existed;
  Flag* f = Register(name, Kind::kBool, usage, &existed);
  if (!existed) {
    f->b = def;
    f->def_text = def ? "true" : "false";
  }
  return &f->b;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  bool existed;
  Flag* f = Register(name, Kind::kString, usage, &existed);
  if (!existed) {
    f->s = def;
    f->def_text = def;
  }
  return &f->s;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  bool existed;
  Flag* f = Register(name, Kind::kInt, usage, &existed);
  if (!existed) {
    f->i = def;
    f->def_text = std::to_string(def);
  }
  return &f->i;
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

bool FlagSet::GetBool(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.b;
}

std::string FlagSet::GetString(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.s;
}

int64_t FlagSet::GetInt(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? 0 : it->second.i;
}

void FlagSet::PrintDefaults() const {
  std::string out = qv::Sprintf("Usage of %s:\n", name_);
  for (const std::string& n : order_) {
    const Flag& f = flags_.at(n);
    const char* kind = f.kind == Kind::kBool ? "" : (f.kind == Kind::kInt ? " int" : " string");
    out += qv::Sprintf("  -%s%s\n    \t%s", n, kind, f.usage);
    if (f.kind == Kind::kString && !f.def_text.empty()) out += qv::Sprintf(" (default %q)", f.def_text);
    if (f.kind != Kind::kString && f.def_text != "false" && f.def_text != "0") out += qv::Sprintf(" (default %s)", f.def_text);
    out += "\n";
  }
  std::fputs(out.c_str(), stderr);
}

qv::Status FlagSet::Fail(const std::string& complaint) {
  std::fprintf(stderr, "%s\n", complaint.c_str());
  std::fflush(stderr);
  if (usage_) {
    usage_();
  } else {
    PrintDefaults();
  }
  std::fflush(stdout);
  return qv::NewError(complaint);
}

qv::Status FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      auto b = utils::ParseBool(value);
      if (!b.ok()) return Fail(qv::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      f.b = *b;
      break;
    }
    case Kind::kString:
      f.s = value;
      break;
    case Kind::kInt: {
      auto i = utils::ParseInt(value, 0, 64);
      if (!i.ok()) return Fail(qv::Sprintf("invalid value %q for flag -%s: parse error", value, name));
      f.i = *i;
      break;
    }
  }
  f.set = true;
  return qv::Status::OK();
}

qv::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(qv::Sprintf("bad flag syntax: %s", a));
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return Fail(qv::Sprintf("flag provided but not defined: -%s", name));
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      QV_RETURN_IF_ERROR(SetValue(name, f, has_value ? value : "true"));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(qv::Sprintf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    QV_RETURN_IF_ERROR(SetValue(name, f, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return qv::Status::OK();
}

}  // namespace context

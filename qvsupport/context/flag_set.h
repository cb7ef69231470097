// FlagSet: the support tool's option parser. Options are a single dash (two
// are accepted too) followed by the name, with the value as the next argument
// or joined by "="; a boolean needs no value. Parsing stops at the first
// argument that is not an option, or after "--". Errors are returned to the
// caller, never ended on; the complaint is written to standard error and the
// usage routine is called first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/status.h"

namespace context {

class FlagSet {
 public:
  enum class Kind { kBool, kString, kInt };

  explicit FlagSet(std::string name);

  const std::string& Name() const { return name_; }

  // Registration, in display order. The returned pointers stay valid for the
  // life of the set. Registering a name again returns the first registration.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);

  // Parses `args` (without the program and tool names).
  qv::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;

  // Values by name; defaults for names never registered.
  bool GetBool(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;

  // Called when Parse rejects the command line; the default lists the options.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // The parser's own listing of the options, to standard error.
  void PrintDefaults() const;

 private:
  struct Flag {
    Kind kind;
    std::string usage;
    bool b = false;
    std::string s;
    int64_t i = 0;
    std::string def_text;
    bool set = false;
  };
  qv::Status Fail(const std::string& complaint);
  qv::Status SetValue(const std::string& name, Flag& f, const std::string& value);
  Flag* Register(const std::string& name, Kind kind, const std::string& usage, bool* existed);

  std::string name_;
  std::map<std::string, Flag> flags_;  // map nodes never move: pointers stay valid
  std::vector<std::string> order_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  bool parsed_ = false;
};

}  // namespace context

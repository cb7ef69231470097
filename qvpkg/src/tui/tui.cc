/*
 * Converts UI messages and dialog answers to compact JSON text and back, and implements the shared
 * operations of TuiController. An operation copies the spacing from get_context into a message and
 * passes it to send; a dialog then takes its answer from recv. Reading runs from text through
 * ParseStrict to MessageFromJson or ActionFromJson, which pick members with Fields, convert them
 * with small typed readers and return the first failure. Writer and reader agree only by spelling,
 * so a renamed key, tag or choice must change on both sides.
 */
#include "qvpkg/src/tui/tui.h"

#include <fmt/format.h>

#include <set>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg::tui {

using nlohmann::json;

// The returned strings are also the JSON spellings, so they must match the lists given to Choice
// in the readers below.
const char* Name(TuiTextStyle v) {
  switch (v) {
    case TuiTextStyle::Normal: return "Normal";
    case TuiTextStyle::Red: return "Red";
    case TuiTextStyle::Green: return "Green";
    case TuiTextStyle::Yellow: return "Yellow";
  }
  return "Normal";
}
const char* Name(TuiUnits v) { return v == TuiUnits::Piece ? "Piece" : "Byte"; }
const char* Name(TuiTaskStatus v) {
  switch (v) {
    case TuiTaskStatus::Fine: return "Fine";
    case TuiTaskStatus::Error: return "Error";
    case TuiTaskStatus::Partial: return "Partial";
  }
  return "Fine";
}
const char* Name(TuiDialogConfirmResult v) { return v == TuiDialogConfirmResult::Approval ? "Approval" : "Reject"; }

// Tests run from the largest unit down. 1536 bytes fail the GiB and MiB tests, pass size > 1024
// and give "1.5KiB"; exactly 1 << 20 bytes is not above its limit and gives "1024.0KiB".
std::string TuiSize::Display() const {
  double s = static_cast<double>(size);
  if (units == TuiUnits::Byte) {
    if (size > (1ull << 30)) return fmt::format("{:.2f}GiB", s / (1ull << 30));
    if (size > (1ull << 20)) return fmt::format("{:.1f}MiB", s / (1ull << 20));
    if (size > 1024) return fmt::format("{:.1f}KiB", s / 1024);
    return fmt::format("{:.1f}B", s);
  }
  if (size > 1000000000ull) return fmt::format("{:.2f}G", s / 1e9);
  if (size > 1000000ull) return fmt::format("{:.1f}M", s / 1e6);
  if (size > 1000) return fmt::format("{:.1f}K", s / 1e3);
  return fmt::format("{:.1f}", s);
}

// ---- JSON writing ----

static json OptString(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Goes through the text form so that the layout of a message is written in one place; the parsed
// value loses the declared key order.
json ToJsonValue(const TuiMessage& m) { return json::parse(ToJson(m)); }

json ToJsonValue(const TuiAction& a) { return json{{"DialogConfirm", {{"result", Name(a.result)}}}}; }

// The compact text keeps the declared key order (the json type above sorts keys).
static void Put(std::string& out, const std::string& key, const std::string& value_json, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out += json(key).dump();
  out.push_back(':');
  // Inserted as it stands, so the caller must pass finished JSON: a string already quoted and
  // escaped by dump, a number, null or an array.
  out += value_json;
}
static std::string TextsText(const std::vector<TuiText>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"s\":" + json(v[i].s).dump() + ",\"style\":\"" + Name(v[i].style) + "\"}";
  }
  return out + "]";
}

// std::visit needs an overload in V for each alternative of TuiMessage, so a new message type does
// not compile until it has a writer. MessageFromJson has no such check; its branch must be added
// by hand.
std::string ToJson(const TuiMessage& m) {
  struct V {
    std::string operator()(const TaskStart& t) const {
      std::string o;
      bool f = true;
      Put(o, "name", json(t.name).dump(), f);
      // A task without a size keeps the key with the value null; the reader treats null and a
      // missing key alike.
      Put(o, "size",
          t.size ? "{\"size\":" + std::to_string(t.size->size) + ",\"units\":\"" + Name(t.size->units) + "\"}"
                 : "null",
          f);
      Put(o, "lines_before_task", std::to_string(t.lines_before_task), f);
      Put(o, "lines_after_task", std::to_string(t.lines_after_task), f);
      return "{\"TaskStart\":{" + o + "}}";
    }
    std::string operator()(const TaskFinish& t) const {
      return "{\"TaskFinish\":{\"name\":" + json(t.name).dump() + ",\"status\":\"" + Name(t.status) + "\"}}";
    }
    std::string operator()(const TaskReport& t) const {
      return "{\"TaskReport\":{\"name\":" + json(t.name).dump() + ",\"increment\":" + std::to_string(t.increment) + "}}";
    }
    std::string operator()(const PromptShow& p) const {
      std::string o;
      bool f = true;
      Put(o, "prompt", TextsText(p.prompt), f);
      Put(o, "identity", OptString(p.identity).dump(), f);
      Put(o, "lines_before_prompt", std::to_string(p.lines_before_prompt), f);
      Put(o, "lines_after_prompt", std::to_string(p.lines_after_prompt), f);
      Put(o, "indent_spaces", std::to_string(p.indent_spaces), f);
      return "{\"PromptShow\":{" + o + "}}";
    }
    std::string operator()(const DialogShow& d) const {
      std::string o;
      bool f = true;
      Put(o, "dialog", TextsText(d.dialog), f);
      Put(o, "identity", OptString(d.identity).dump(), f);
      Put(o, "lines_before_dialog", std::to_string(d.lines_before_dialog), f);
      Put(o, "lines_after_dialog", std::to_string(d.lines_after_dialog), f);
      Put(o, "indent_spaces", std::to_string(d.indent_spaces), f);
      return "{\"DialogShow\":{" + o + "}}";
    }
    // Exit has no fields and is written as a bare JSON string, quotes included.
    std::string operator()(const Exit&) const { return "\"Exit\""; }
  };
  return std::visit(V{}, m);
}

std::string ToJson(const TuiAction& a) {
  return std::string("{\"DialogConfirm\":{\"result\":\"") + Name(a.result) + "\"}}";
}

// ---- JSON reading ----

namespace {

qv::Status DecodeError(std::string msg) { return Error(kErrFormat, std::move(msg)); }

// Fields of a record given as an object or as an array of exactly n values.
class Fields {
 public:
  // The order of names fixes the index passed to at, whatever order the keys have in the object.
  // Keys not in names are never looked up and so pass unnoticed. The result points into j, so j
  // must outlive it.
  static qv::Result<Fields> Of(const json& j, std::vector<std::string> names, std::string what,
                               std::set<std::string> optional = {}) {
    Fields f;
    f.names_ = names;
    if (j.is_array()) {
      // An array has no keys to tell which field is left out, so optional fields must be present
      // too, for example as null.
      if (j.size() != names.size())
        return DecodeError(fmt::format("invalid length {}, expected {}", j.size(), what));
      for (size_t i = 0; i < names.size(); ++i) f.values_.push_back(&j[i]);
      return f;
    }
    if (!j.is_object()) return DecodeError("invalid type: expected " + what);
    for (const auto& n : names) {
      auto it = j.find(n);
      if (it == j.end()) {
        if (optional.count(n)) {
          // The empty slot keeps later indexes in place: with size absent from a TaskStart,
          // lines_before_task is still at(2).
          f.values_.push_back(nullptr);
          continue;
        }
        return DecodeError("missing field `" + n + "`");
      }
      f.values_.push_back(&*it);
    }
    return f;
  }
  const json* at(size_t i) const { return values_[i]; }

 private:
  std::vector<std::string> names_;
  std::vector<const json*> values_;
};

// Reads a choice written as "Red" or as {"Red": null}. The size test comes before begin() is
// dereferenced, which an empty object would not allow. Names must match exactly, case included.
template <typename E>
qv::Result<E> Choice(const json* j, std::initializer_list<std::pair<const char*, E>> opts) {
  if (j == nullptr) return DecodeError("missing enum value");
  std::string name;
  if (j->is_string()) {
    name = j->get<std::string>();
  } else if (j->is_object() && j->size() == 1 && j->begin().value().is_null()) {
    name = j->begin().key();
  } else {
    return DecodeError("invalid type: expected enum");
  }
  for (const auto& [n, v] : opts)
    if (name == n) return v;
  return DecodeError("unknown variant `" + name + "`");
}

qv::Result<std::string> Str(const json* j) {
  if (j == nullptr || !j->is_string()) return DecodeError("invalid type: expected a string");
  return j->get<std::string>();
}
qv::Result<uint64_t> U64(const json* j) {
  // The signed case matters for values built in code: json(5) made from an int is stored as signed
  // and is accepted, while -1 and floating values such as 5.0 are refused.
  if (j == nullptr || !j->is_number_integer() || (j->is_number_integer() && !j->is_number_unsigned() && j->get<int64_t>() < 0))
    return DecodeError("invalid type: expected u64");
  return j->get<uint64_t>();
}
qv::Result<int64_t> I64(const json* j) {
  if (j == nullptr || !j->is_number_integer()) return DecodeError("invalid type: expected i64");
  // Without this test a value above INT64_MAX would wrap in the conversion: 9223372036854775808
  // would come out negative.
  if (j->is_number_unsigned() && j->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return DecodeError("invalid value: expected i64");
  return j->get<int64_t>();
}
// An absent field and null both give an empty optional, while "" stays a present, empty string.
qv::Result<std::optional<std::string>> OptStr(const json* j) {
  if (j == nullptr || j->is_null()) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string s, Str(j));
  return std::optional<std::string>(std::move(s));
}

qv::Result<TuiText> Text(const json& j) {
  QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(j, {"s", "style"}, "struct TuiText with 2 elements"));
  TuiText t;
  QV_ASSIGN_OR_RETURN(t.s, Str(f.at(0)));
  QV_ASSIGN_OR_RETURN(t.style, (Choice<TuiTextStyle>(f.at(1), {{"Normal", TuiTextStyle::Normal},
                                                                 {"Red", TuiTextStyle::Red},
                                                                 {"Green", TuiTextStyle::Green},
                                                                 {"Yellow", TuiTextStyle::Yellow}})));
  return t;
}
// One bad element fails the whole list; an empty array gives an empty vector.
qv::Result<std::vector<TuiText>> Texts(const json* j) {
  if (j == nullptr || !j->is_array()) return DecodeError("invalid type: expected a sequence");
  std::vector<TuiText> out;
  for (const auto& e : *j) {
    QV_ASSIGN_OR_RETURN(TuiText t, Text(e));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

qv::Result<json> ParseStrict(std::string_view text) {
  // A key given twice is a decode error: track keys per object depth.
  std::vector<std::set<std::string>> seen;
  bool dup = false;
  // Each object start pushes an empty key set, each key goes into the top set and each object end
  // pops it. So {"a":1,"a":2} sets dup, while {"a":{"a":1}} does not, since the inner key has its
  // own set.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    (void)depth;
    if (ev == json::parse_event_t::object_start) seen.emplace_back();
    else if (ev == json::parse_event_t::object_end) { if (!seen.empty()) seen.pop_back(); }
    else if (ev == json::parse_event_t::key) {
      if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    return true;
  };
  // With false as the last argument the parser does not throw on bad input but returns a discarded
  // value.
  json j = json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded()) return DecodeError("invalid JSON");
  if (dup) return DecodeError("duplicate field");
  return j;
}



// Dispatches on the tag, which is the single key of the object or, for Exit, a bare string. The
// value under the tag is then read field by field, and a message is returned only if each field
// converts.
qv::Result<TuiMessage> MessageFromJson(const json& j) {
  if (j.is_string()) {
    if (j.get<std::string>() == "Exit") return TuiMessage(Exit{});
    return DecodeError("unknown variant `" + j.get<std::string>() + "`");
  }
  if (!j.is_object() || j.size() != 1) return DecodeError("invalid type: expected enum TuiMessage");
  const std::string& tag = j.begin().key();
  const json& v = j.begin().value();
  if (tag == "Exit" && v.is_null()) return TuiMessage(Exit{});
  if (tag == "TaskStart") {
    QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, {"name", "size", "lines_before_task", "lines_after_task"},
                                             "struct variant TuiMessage::TaskStart with 4 elements", {"size"}));
    TaskStart t;
    QV_ASSIGN_OR_RETURN(t.name, Str(f.at(0)));
    // at(1) is nullptr when the key is missing and points to a null value when it is written out;
    // both leave t.size empty. The pointer test must come first.
    if (f.at(1) != nullptr && !f.at(1)->is_null()) {
      QV_ASSIGN_OR_RETURN(Fields s, Fields::Of(*f.at(1), {"size", "units"}, "struct TuiSize with 2 elements"));
      TuiSize size;
      QV_ASSIGN_OR_RETURN(size.size, U64(s.at(0)));
      QV_ASSIGN_OR_RETURN(size.units, (Choice<TuiUnits>(s.at(1), {{"Piece", TuiUnits::Piece}, {"Byte", TuiUnits::Byte}})));
      t.size = size;
    }
    QV_ASSIGN_OR_RETURN(t.lines_before_task, U64(f.at(2)));
    QV_ASSIGN_OR_RETURN(t.lines_after_task, U64(f.at(3)));
    return TuiMessage(std::move(t));
  }
  if (tag == "TaskFinish") {
    QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, {"name", "status"}, "struct variant TuiMessage::TaskFinish with 2 elements"));
    TaskFinish t;
    QV_ASSIGN_OR_RETURN(t.name, Str(f.at(0)));
    QV_ASSIGN_OR_RETURN(t.status, (Choice<TuiTaskStatus>(f.at(1), {{"Fine", TuiTaskStatus::Fine},
                                                                     {"Error", TuiTaskStatus::Error},
                                                                     {"Partial", TuiTaskStatus::Partial}})));
    return TuiMessage(std::move(t));
  }
  if (tag == "TaskReport") {
    QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, {"name", "increment"}, "struct variant TuiMessage::TaskReport with 2 elements"));
    TaskReport t;
    QV_ASSIGN_OR_RETURN(t.name, Str(f.at(0)));
    QV_ASSIGN_OR_RETURN(t.increment, U64(f.at(1)));
    return TuiMessage(std::move(t));
  }
  if (tag == "PromptShow" || tag == "DialogShow") {
    // Prompt and dialog differ only in their key names, so one branch reads both by position and
    // picks the type at the end.
    bool prompt = tag == "PromptShow";
    std::vector<std::string> names =
        prompt ? std::vector<std::string>{"prompt", "identity", "lines_before_prompt", "lines_after_prompt", "indent_spaces"}
               : std::vector<std::string>{"dialog", "identity", "lines_before_dialog", "lines_after_dialog", "indent_spaces"};
    QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, names, "struct variant TuiMessage::" + tag + " with 5 elements", {"identity"}));
    QV_ASSIGN_OR_RETURN(auto texts, Texts(f.at(0)));
    QV_ASSIGN_OR_RETURN(auto identity, OptStr(f.at(1)));
    QV_ASSIGN_OR_RETURN(uint64_t before, U64(f.at(2)));
    // Signed, unlike the other counts, because dialog_impl can send -1 here.
    QV_ASSIGN_OR_RETURN(int64_t after, I64(f.at(3)));
    QV_ASSIGN_OR_RETURN(uint64_t indent, U64(f.at(4)));
    if (prompt) return TuiMessage(PromptShow{std::move(texts), std::move(identity), before, after, indent});
    return TuiMessage(DialogShow{std::move(texts), std::move(identity), before, after, indent});
  }
  return DecodeError("unknown variant `" + tag + "`");
}

// Repeated keys can only be caught on the text: a json value handed straight to MessageFromJson
// holds one value for each key.
qv::Result<TuiMessage> MessageFromJsonText(std::string_view text) {
  QV_ASSIGN_OR_RETURN(json j, ParseStrict(text));
  return MessageFromJson(j);
}

// The value under DialogConfirm may be {"result": "Approval"} or the array ["Approval"].
qv::Result<TuiAction> ActionFromJson(const json& j) {
  if (!j.is_object() || j.size() != 1 || j.begin().key() != "DialogConfirm")
    return DecodeError("invalid type: expected enum TuiAction");
  QV_ASSIGN_OR_RETURN(Fields f, Fields::Of(j.begin().value(), {"result"}, "struct variant TuiAction::DialogConfirm with 1 element"));
  TuiAction a;
  QV_ASSIGN_OR_RETURN(a.result, (Choice<TuiDialogConfirmResult>(f.at(0), {{"Approval", TuiDialogConfirmResult::Approval},
                                                                           {"Reject", TuiDialogConfirmResult::Reject}})));
  return a;
}

qv::Result<TuiAction> ActionFromJsonText(std::string_view text) {
  QV_ASSIGN_OR_RETURN(json j, ParseStrict(text));
  return ActionFromJson(j);
}

// ---- provided operations ----

void TuiController::task_start(const std::string& name) {
  auto c = get_context();
  send(TaskStart{name, std::nullopt, c.lines_before_task, c.lines_after_task});
}
void TuiController::task_start_bytes(const std::string& name, uint64_t bytes) {
  auto c = get_context();
  send(TaskStart{name, TuiSize{bytes, TuiUnits::Byte}, c.lines_before_task, c.lines_after_task});
}
void TuiController::task_start_piece(const std::string& name, uint64_t pieces) {
  auto c = get_context();
  send(TaskStart{name, TuiSize{pieces, TuiUnits::Piece}, c.lines_before_task, c.lines_after_task});
}
void TuiController::prompt_show(std::vector<TuiText> texts) {
  auto c = get_context();
  send(PromptShow{std::move(texts), std::nullopt, c.lines_before_prompt, c.lines_after_prompt, c.indent_spaces});
}
void TuiController::prompt_show_dedup(std::vector<TuiText> texts, std::string identity) {
  auto c = get_context();
  send(PromptShow{std::move(texts), std::move(identity), c.lines_before_prompt, c.lines_after_prompt, c.indent_spaces});
}
// The guard lives until recv has returned, so where dialog_lock gives a real lock, no second
// dialog on this object can send or read in between and take the wrong answer.
TuiDialogConfirmResult TuiController::dialog_impl(std::vector<TuiText> texts, std::optional<std::string> identity) {
  auto guard = dialog_lock();
  auto c = get_context();
  // A dialog goes out with one less than the context value. The field is signed, so 0 becomes -1.
  send(DialogShow{std::move(texts), std::move(identity), c.lines_before_dialog, c.lines_after_dialog - 1, c.indent_spaces});
  return recv();
}
TuiDialogConfirmResult TuiController::dialog_show(std::vector<TuiText> texts) {
  return dialog_impl(std::move(texts), std::nullopt);
}
TuiDialogConfirmResult TuiController::dialog_show_dedup(std::vector<TuiText> texts, std::string identity) {
  return dialog_impl(std::move(texts), std::move(identity));
}
// Hands the status back so that a caller can end its task and return the outcome in one
// expression. Partial is never chosen here.
qv::Status TuiController::task_finish_result(const std::string& name, qv::Status result) {
  if (!result.ok()) QVPKG_WARN("qvpkg::tui", "task '{}' error due to '{}'", name, result.message());
  send(TaskFinish{name, result.ok() ? TuiTaskStatus::Fine : TuiTaskStatus::Error});
  return result;
}

// ---- TaskProgress ----

void TaskProgress::add(uint64_t n) {
  pending_ += n;
  // Kept apart from pending_ so that add(0) still counts as something to report.
  any_ = true;
  auto now = std::chrono::steady_clock::now();
  // last_ starts at construction. With adds of 3 after 2 ms and 4 after 12 ms, the first only
  // accumulates and the second sends 7. No timer runs, so a remainder waits for the next add,
  // flush or the destructor. The members have no lock, so calls on one object must not overlap.
  if (now - last_ >= std::chrono::milliseconds(10)) {
    last_ = now;
    flush();
  }
}

void TaskProgress::flush() {
  // Keeps the destructor from sending an empty report after an explicit flush.
  if (!any_) return;
  ctl_.task_report(name_, pending_);
  pending_ = 0;
  any_ = false;
}

// ---- RecordingController ----

void RecordingController::send(TuiMessage m) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->messages.push_back(std::move(m));
}
// Takes the oldest scripted answer without waiting for one, so answers must be queued before the
// dialog is shown.
TuiDialogConfirmResult RecordingController::recv() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->answers.empty()) return TuiDialogConfirmResult::Reject;
  auto r = state_->answers.front();
  state_->answers.erase(state_->answers.begin());
  return r;
}
// The clone shares state_, so messages from both land in one list and both draw on the same
// answers. The context is copied once and then separate, and the clone has its own dialog_mu_.
std::unique_ptr<TuiController> RecordingController::clone() const {
  auto c = std::make_unique<RecordingController>(state_);
  c->ctx_ = ctx_;
  return c;
}
// Returns a copy made under the lock, so the caller can walk it while other threads keep sending.
std::vector<TuiMessage> RecordingController::messages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->messages;
}
void RecordingController::answer(TuiDialogConfirmResult r) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answers.push_back(r);
}

}  // namespace qvpkg::tui

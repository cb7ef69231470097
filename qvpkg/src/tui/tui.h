// The user-interface contract through which every package operation reports:
// tasks with an expected effort, progress, prompts (text blocks) and dialogs
// (yes/no questions whose answer the caller waits for).
//
// Two implementations exist: the terminal controller (renderer thread) and,
// on a remote worker, a controller that forwards every message to the
// coordinator. The messages therefore have a JSON form (compact, externally
// tagged) that crosses processes unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/result.h"
#include "qv/status.h"

namespace qvpkg::tui {

enum class TuiTextStyle { Normal, Red, Green, Yellow };
enum class TuiUnits { Piece, Byte };
enum class TuiTaskStatus { Fine, Error, Partial };
enum class TuiDialogConfirmResult { Approval, Reject };

const char* Name(TuiTextStyle v);
const char* Name(TuiUnits v);
const char* Name(TuiTaskStatus v);
const char* Name(TuiDialogConfirmResult v);

// A piece of styled text.
struct TuiText {
  std::string s;
  TuiTextStyle style = TuiTextStyle::Normal;
  static TuiText green(std::string s) { return {std::move(s), TuiTextStyle::Green}; }
  static TuiText normal(std::string s) { return {std::move(s), TuiTextStyle::Normal}; }
  static TuiText red(std::string s) { return {std::move(s), TuiTextStyle::Red}; }
  static TuiText yellow(std::string s) { return {std::move(s), TuiTextStyle::Yellow}; }
  bool operator==(const TuiText&) const = default;
};

// An amount of work.
struct TuiSize {
  uint64_t size = 0;
  TuiUnits units = TuiUnits::Piece;
  bool operator==(const TuiSize&) const = default;
  // "1.2MiB", "3.0K", "1024.0B" ...: exclusive boundaries at 1024 (bytes) or 1000 (pieces).
  std::string Display() const;
};

struct TaskStart {
  std::string name;
  std::optional<TuiSize> size;
  uint64_t lines_before_task = 0;
  uint64_t lines_after_task = 0;
  bool operator==(const TaskStart&) const = default;
};
struct TaskFinish {
  std::string name;
  TuiTaskStatus status = TuiTaskStatus::Fine;
  bool operator==(const TaskFinish&) const = default;
};
struct TaskReport {
  std::string name;
  uint64_t increment = 0;
  bool operator==(const TaskReport&) const = default;
};
struct PromptShow {
  std::vector<TuiText> prompt;
  std::optional<std::string> identity;
  uint64_t lines_before_prompt = 0;
  int64_t lines_after_prompt = 0;
  uint64_t indent_spaces = 0;
  bool operator==(const PromptShow&) const = default;
};
struct DialogShow {
  std::vector<TuiText> dialog;
  std::optional<std::string> identity;
  uint64_t lines_before_dialog = 0;
  int64_t lines_after_dialog = 0;
  uint64_t indent_spaces = 0;
  bool operator==(const DialogShow&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};

using TuiMessage = std::variant<TaskStart, TaskFinish, TaskReport, PromptShow, DialogShow, Exit>;

// The answer to a dialog (the single variant DialogConfirm).
struct TuiAction {
  TuiDialogConfirmResult result = TuiDialogConfirmResult::Reject;
  bool operator==(const TuiAction&) const = default;
};

// Line spacing copied into the messages the provided operations build.
struct TuiControllerContext {
  uint64_t lines_before_prompt = 0;
  int64_t lines_after_prompt = 0;
  uint64_t lines_before_task = 0;
  uint64_t lines_after_task = 0;
  uint64_t lines_before_dialog = 0;
  int64_t lines_after_dialog = 0;
  uint64_t indent_spaces = 0;

  // Chaining setters: a copy with one field replaced.
  TuiControllerContext with_lines_before_prompt(uint64_t n) const { auto c = *this; c.lines_before_prompt = n; return c; }
  TuiControllerContext with_lines_after_prompt(int64_t n) const { auto c = *this; c.lines_after_prompt = n; return c; }
  TuiControllerContext with_lines_before_dialog(uint64_t n) const { auto c = *this; c.lines_before_dialog = n; return c; }
  bool operator==(const TuiControllerContext&) const = default;
};

// JSON forms (compact; keys in declaration order).
std::string ToJson(const TuiMessage& m);
std::string ToJson(const TuiAction& a);
nlohmann::json ToJsonValue(const TuiMessage& m);
nlohmann::json ToJsonValue(const TuiAction& a);
// Parses one JSON text; a key given twice in one object is a decode error
// (nlohmann's parser would keep the last).
qv::Result<nlohmann::json> ParseStrict(std::string_view text);
// Readers accept keys in any order, skip unknown keys, records as arrays of
// their fields, and plain choices as {"Name": null}.
qv::Result<TuiMessage> MessageFromJson(const nlohmann::json& j);
qv::Result<TuiMessage> MessageFromJsonText(std::string_view text);
qv::Result<TuiAction> ActionFromJson(const nlohmann::json& j);
qv::Result<TuiAction> ActionFromJsonText(std::string_view text);

// The reporting interface of every package operation. Implementations supply
// send, recv, dialog_lock and the context; the provided operations are shared.
// A controller may be used from several threads; dialogs pair their send and
// receive under the controller object's dialog guard.
class TuiController {
 public:
  virtual ~TuiController() = default;

  // Hands one message to the display side.
  virtual void send(TuiMessage m) = 0;
  // Waits for the next dialog answer.
  virtual TuiDialogConfirmResult recv() = 0;
  // A guard that keeps other dialogs of this controller object out; none when not needed.
  virtual std::unique_lock<std::mutex> dialog_lock() = 0;
  virtual void set_context(const TuiControllerContext& c) = 0;
  virtual TuiControllerContext get_context() const = 0;
  // A copy that talks to the same display side, with its own context.
  virtual std::unique_ptr<TuiController> clone() const = 0;

  void task_start(const std::string& name);
  void task_start_bytes(const std::string& name, uint64_t bytes);
  void task_start_piece(const std::string& name, uint64_t pieces);
  void task_report(const std::string& name, uint64_t increment) { send(TaskReport{name, increment}); }
  void prompt_show(std::vector<TuiText> texts);
  // Sends a prompt with an identity (shown once across hosts).
  void prompt_show_dedup(std::vector<TuiText> texts, std::string identity);
  TuiDialogConfirmResult dialog_show(std::vector<TuiText> texts);
  TuiDialogConfirmResult dialog_show_dedup(std::vector<TuiText> texts, std::string identity);

  // Sends TaskFinish (Fine for success, Error for an error, after logging the
  // warning "task '<name>' error due to '<error>'") and returns `result` unchanged.
  qv::Status task_finish_result(const std::string& name, qv::Status result);
  template <typename T>
  qv::Result<T> task_finish_result(const std::string& name, qv::Result<T> result) {
    (void)task_finish_result(name, result.ok() ? qv::Status::OK() : result.status());
    return result;
  }

 private:
  TuiDialogConfirmResult dialog_impl(std::vector<TuiText> texts, std::optional<std::string> identity);
};

// Progress of one task, sent as TaskReport. Increments that arrive within a
// few milliseconds of each other travel as one report (their sum), so that a
// task of many small units does not hand the display side a message per
// unit; flush (also on destruction) sends what is pending.
class TaskProgress {
 public:
  TaskProgress(TuiController& ctl, std::string name) : ctl_(ctl), name_(std::move(name)) {}
  TaskProgress(const TaskProgress&) = delete;
  TaskProgress& operator=(const TaskProgress&) = delete;
  ~TaskProgress() { flush(); }
  void add(uint64_t n);
  void flush();

 private:
  TuiController& ctl_;
  std::string name_;
  uint64_t pending_ = 0;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A controller that records every message and answers dialogs from a script;
// used by tests and by non-interactive callers.
class RecordingController : public TuiController {
 public:
  struct State {
    std::mutex mu;  // guards messages and answers
    std::vector<TuiMessage> messages;
    std::vector<TuiDialogConfirmResult> answers;  // consumed front to back; Reject when empty
  };
  RecordingController() : state_(std::make_shared<State>()) {}
  explicit RecordingController(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void send(TuiMessage m) override;
  TuiDialogConfirmResult recv() override;
  std::unique_lock<std::mutex> dialog_lock() override { return std::unique_lock<std::mutex>(dialog_mu_); }
  void set_context(const TuiControllerContext& c) override { ctx_ = c; }
  TuiControllerContext get_context() const override { return ctx_; }
  std::unique_ptr<TuiController> clone() const override;

  std::vector<TuiMessage> messages() const;
  void answer(TuiDialogConfirmResult r);
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  std::mutex dialog_mu_;
  TuiControllerContext ctx_;
};

}  // namespace qvpkg::tui

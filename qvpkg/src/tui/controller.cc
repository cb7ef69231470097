#include "qvpkg/src/tui/controller.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <limits>
#include <random>

#include "qvpkg/src/logger.h"

namespace qvpkg::tui {

namespace {

constexpr const char* kTarget = "qvpkg::tui";
constexpr auto kFrame = std::chrono::milliseconds(33);
constexpr size_t kMaxWidth = 100;

[[noreturn]] void UiGone() {
  fputs("ui thread deaded, check error message in ui thread\n", stderr);
  _exit(101);
}

const char* kReset = "\x1b[0m";
const char* kBold = "\x1b[1m";
const char* kDim = "\x1b[2m";

std::string Color(TuiTextStyle s) {
  switch (s) {
    case TuiTextStyle::Red: return "\x1b[31m";
    case TuiTextStyle::Green: return "\x1b[32m";
    case TuiTextStyle::Yellow: return "\x1b[33m";
    default: return "";
  }
}

// Appends styled text: attribute sequences on a terminal (`attrs_on`), colour
// ones only when enabled.
void Styled(std::string& out, const std::string& text, const char* attr, const std::string& color, bool color_on,
            bool attrs_on = true) {
  if (attrs_on) out += kReset;
  if (attrs_on && attr != nullptr) out += attr;
  if (color_on) out += color;
  out += text;
  if (attrs_on || color_on) out += kReset;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

struct TuiTask {
  std::optional<TuiSize> predicted;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::chrono::steady_clock::time_point started;
  uint64_t finished = 0;
  uint64_t lines_before_task = 0;
  uint64_t lines_after_task = 0;
  std::string name;
  std::optional<TuiTaskStatus> status;
  bool fresh = true;
};

class TuiRenderer {
 public:
  TuiRenderer(Receiver<TuiMessage> m, Sender<TuiAction> a, bool disabled, bool accept_all, TerminalIo io)
      : messages_(std::move(m)), answers_(std::move(a)), disabled_(disabled), accept_all_(accept_all), io_(io),
        color_(ColorEnabled()), tty_(isatty(io.out_fd) != 0) {}

  void Main() {
    auto prev_recv = std::chrono::steady_clock::now();
    last_render_ = prev_recv;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto since = now - prev_recv;
      auto deadline = since >= kFrame ? now : now + (kFrame - since);
      prev_recv = now;
      TuiMessage msg;
      auto st = messages_->recv(msg, deadline);
      if (st == Rendezvous<TuiMessage>::RecvStatus::kClosed) return;
      if (st == Rendezvous<TuiMessage>::RecvStatus::kTimeout) {
        Render();
        continue;
      }
      if (std::holds_alternative<Exit>(msg)) return;
      if (!Handle(msg)) continue;
      Render();
    }
  }

 private:
  TuiTask* Find(const std::string& name) {
    for (auto& t : tasks_)
      if (t.name == name) return &t;
    return nullptr;
  }

  // Applies one message; returns whether a render follows.
  bool Handle(TuiMessage& msg) {
    if (auto* s = std::get_if<TaskStart>(&msg)) {
      if (TuiTask* t = Find(s->name)) {
        if (s->size && t->predicted) {
          t->predicted->size += s->size->size;
          QVPKG_INFO(kTarget, "updating old task '{}': set predicted effort to '{}'", s->name, t->predicted->Display());
        }
      } else {
        QVPKG_INFO(kTarget, "creating new task '{}' with predicted effort '{}'", s->name,
                   (s->size ? *s->size : TuiSize{0, TuiUnits::Piece}).Display());
        TuiTask task;
        task.predicted = s->size;
        task.started = std::chrono::steady_clock::now();
        task.lines_before_task = s->lines_before_task;
        task.lines_after_task = s->lines_after_task;
        task.name = s->name;
        tasks_.push_back(std::move(task));
      }
      return true;
    }
    if (auto* f = std::get_if<TaskFinish>(&msg)) {
      if (TuiTask* t = Find(f->name)) {
        QVPKG_INFO(kTarget, "task '{}' is finished", f->name);
        t->status = f->status;
      }
      return true;
    }
    if (auto* r = std::get_if<TaskReport>(&msg)) {
      if (TuiTask* t = Find(r->name)) {
        t->finished += r->increment;
        t->last_update = std::chrono::steady_clock::now();
        if (rng_() <= 838859u && logger::Enabled(logger::Level::Info)) {
          TuiUnits u = t->predicted ? t->predicted->units : TuiUnits::Piece;
          uint64_t pred = t->predicted ? t->predicted->size : 0;
          uint64_t rem = pred > t->finished ? pred - t->finished : 0;
          QVPKG_INFO(kTarget, "updating the process for task '{}': predicted '{}' finished '{}' remaining '{}'", r->name,
                     TuiSize{pred, u}.Display(), TuiSize{t->finished, u}.Display(), TuiSize{rem, u}.Display());
        }
      }
      return std::chrono::steady_clock::now() - last_render_ >= kFrame;
    }
    if (auto* p = std::get_if<PromptShow>(&msg)) {
      if (p->identity && shown_.count(*p->identity)) {
        QVPKG_INFO(kTarget, "skip prompt '{}'. already shows from other hosts", *p->identity);
      } else {
        pending_prompt_ = std::move(*p);
      }
      return true;
    }
    if (auto* d = std::get_if<DialogShow>(&msg)) {
      if (d->identity && shown_.count(*d->identity)) {
        auto answer = shown_[*d->identity];
        QVPKG_INFO(kTarget, "dialog '{}' already shows from other host, return '{}' immediately", *d->identity, Name(answer));
        if (!answers_->send(TuiAction{answer})) {
          fputs("TODO\n", stderr);
          _exit(101);
        }
      } else {
        pending_dialog_ = std::move(*d);
      }
      return true;
    }
    return true;
  }

  size_t Width() const {
    struct winsize ws;
    size_t w = 80;
    if (ioctl(io_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) w = ws.ws_col;
    return std::min(w, kMaxWidth);
  }

  void Render() {
    last_render_ = std::chrono::steady_clock::now();
    std::string err;
    if (!RenderPass(err)) {
      std::string line = "render error " + err + "\n";
      (void)WriteAll(2, line);
    }
  }

  // Writes task-block bytes (discarded when disabled).
  bool Block(const std::string& s) { return disabled_ || WriteAll(io_.out_fd, s); }

  // The prompt and the dialog that wait to be shown, in that order.
  void ShowPending() {
    if (pending_prompt_) {
      PromptShow p = std::move(*pending_prompt_);
      pending_prompt_.reset();
      PrintTexts(p.prompt, p.lines_before_prompt, p.lines_after_prompt, p.indent_spaces);
      if (p.identity) shown_[*p.identity] = TuiDialogConfirmResult::Approval;
    }
    if (pending_dialog_) {
      DialogShow d = std::move(*pending_dialog_);
      pending_dialog_.reset();
      Dialog(d);
    }
  }

  bool RenderPass(std::string& err) {
    if (!tty_) return PlainPass(err);
    if (!pending_prompt_ && !pending_dialog_ && !tasks_.empty()) {
      uint64_t height = 0;
      for (const auto& t : tasks_)
        if (!t.fresh) height += t.lines_before_task + 1 + t.lines_after_task;
      if (!Block(fmt::format("\x1b[{}A", static_cast<uint16_t>(height)))) {
        err = std::strerror(errno);
        return false;
      }
    }
    ShowPending();
    for (auto& t : tasks_) t.fresh = false;
    std::string block;
    for (const auto& t : tasks_) block += TaskLine(t);
    (void)Block(block);
    std::string tail;
    while (!tasks_.empty() && tasks_.front().status) {
      tail += "\n";
      tasks_.pop_front();
    }
    if (!tail.empty() && !Block(tail)) {
      err = std::strerror(errno);
      return false;
    }
    return true;
  }

  // Output that is no terminal (a pipe, a file) gets no cursor movement and
  // no progress bars: prompts and dialogs as they come, and each task as one
  // line once it has ended, in the order the tasks began.
  bool PlainPass(std::string& err) {
    ShowPending();
    std::string out;
    while (!tasks_.empty() && tasks_.front().status) {
      const TuiTask& t = tasks_.front();
      TuiTextStyle style = t.status == TuiTaskStatus::Fine    ? TuiTextStyle::Green
                           : t.status == TuiTaskStatus::Error ? TuiTextStyle::Red
                                                              : TuiTextStyle::Yellow;
      const char* word = t.status == TuiTaskStatus::Fine ? "[OK]" : t.status == TuiTaskStatus::Error ? "[ERROR]" : "[WARNING]";
      out += std::string(t.lines_before_task, '\n') + t.name + ": ";
      Styled(out, word, nullptr, Color(style), color_, false);
      out += "\n" + std::string(t.lines_after_task, '\n');
      tasks_.pop_front();
    }
    if (!out.empty() && !Block(out)) {
      err = std::strerror(errno);
      return false;
    }
    return true;
  }

  void PrintTexts(const std::vector<TuiText>& texts, uint64_t before, int64_t after, uint64_t indent) {
    std::string out = tty_ ? kReset : "";
    out += std::string(before, '\n') + std::string(indent, ' ');
    for (const auto& t : texts) Styled(out, t.s, nullptr, Color(t.style), color_, tty_);
    if (after >= 0) out += std::string(static_cast<size_t>(after) + 1, '\n');
    (void)WriteAll(io_.out_fd, out);
  }

  void Dialog(const DialogShow& d) {
    // Wait until no other thread is writing to standard error.
    flockfile(stderr);
    funlockfile(stderr);
    QVPKG_INFO(kTarget, "rendering dialog and waiting for user input");
    PrintTexts(d.dialog, d.lines_before_dialog, d.lines_after_dialog, d.indent_spaces);
    std::string input;
    TuiDialogConfirmResult answer = TuiDialogConfirmResult::Reject;
    if (accept_all_) {
      QVPKG_INFO(kTarget, "write y into stdin, due to '--accept' is set");
      input = "y";
    } else if (!ReadLine(input)) {
      // Input that cannot be read answers Reject: the asking operation must
      // not wait for an answer that never comes.
      input.clear();
    }
    size_t b = input.find_first_not_of(" \t\r\n\v\f");
    size_t e = input.find_last_not_of(" \t\r\n\v\f");
    input = b == std::string::npos ? "" : input.substr(b, e - b + 1);
    for (auto& c : input) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!input.empty() && input[0] == 'y') answer = TuiDialogConfirmResult::Approval;
    QVPKG_INFO(kTarget, "receive user input '{}'. It is treated as {}", input, Name(answer));
    if (!answers_->send(TuiAction{answer})) {
      fputs("TODO\n", stderr);
      _exit(101);
    }
    if (d.identity) shown_[*d.identity] = answer;
  }

  bool ReadLine(std::string& out) {
    char c;
    for (;;) {
      ssize_t n = read(io_.in_fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      if (c == '\n') return true;
      out.push_back(c);
    }
  }

  std::string TaskLine(const TuiTask& t) const {
    size_t width = Width();
    std::string name_part, status_part, rate_part;
    size_t name_len = 0, status_len = 0, rate_len = 0;
    if (width >= 30) {
      std::string n = t.name.substr(0, 30);
      Styled(name_part, n, kBold, "", color_);
      name_part += kReset;
      name_part += ":" + std::string(30 - n.size(), ' ');
      name_len = 31;
    }
    if (width >= 15) {
      status_part = std::string(kReset) + " ";
      std::string s;
      if (t.status == TuiTaskStatus::Fine) {
        s = "[OK]";
        Styled(status_part, s, nullptr, Color(TuiTextStyle::Green), color_);
      } else if (t.status == TuiTaskStatus::Error) {
        s = "[ERROR]";
        Styled(status_part, s, nullptr, Color(TuiTextStyle::Red), color_);
      } else if (t.status == TuiTaskStatus::Partial) {
        s = "[WARNING]";
        Styled(status_part, s, nullptr, Color(TuiTextStyle::Yellow), color_);
      } else {
        s = t.predicted ? TuiSize{t.finished, t.predicted->units}.Display() : "unknown";
        Styled(status_part, s, nullptr, "", color_);
      }
      status_len = 1 + s.size();
    }
    if (!t.status && width >= 30 && t.predicted && t.last_update && t.finished != 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*t.last_update - t.started).count();
      if (secs >= 3) {
        double rate = static_cast<double>(t.finished) / static_cast<double>(secs);
        uint64_t remaining = t.predicted->size > t.finished ? t.predicted->size - t.finished : 0;
        double left = static_cast<double>(remaining) / rate;
        uint64_t left_s = left >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(left);
        std::string r = fmt::format("/{} {}/s {} left", t.predicted->Display(),
                                    TuiSize{static_cast<uint64_t>(rate), t.predicted->units}.Display(),
                                    FormatRemaining(left_s));
        Styled(rate_part, r, kDim, "", color_);
        rate_len = r.size();
      }
    }
    if (name_len + status_len + rate_len + 5 > width) {
      rate_part.clear();
      rate_len = 0;
    }
    std::string bar;
    size_t used = name_len + status_len + rate_len + 2;
    if (width >= used && width - used > 0)
      bar = ProgressBar(width - used, t.status, t.predicted ? std::optional<uint64_t>(t.predicted->size) : std::nullopt,
                        t.finished, color_);
    std::string line = kReset;
    line += std::string(t.lines_before_task + 1, '\n');
    line += name_part + bar + status_part + rate_part;
    line += kReset;
    line += std::string(t.lines_after_task, '\n') + "\r";
    return line;
  }

  Receiver<TuiMessage> messages_;
  Sender<TuiAction> answers_;
  std::deque<TuiTask> tasks_;
  std::optional<PromptShow> pending_prompt_;
  std::optional<DialogShow> pending_dialog_;
  std::map<std::string, TuiDialogConfirmResult> shown_;
  bool disabled_;
  bool accept_all_;
  TerminalIo io_;
  bool color_;
  bool tty_;  // the output is a terminal: tasks are redrawn in place
  std::chrono::steady_clock::time_point last_render_;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace

bool ColorEnabled() {
  static const bool on = [] {
    const char* v = getenv("QVPKG_ALWAYS_SHOW_COLOR");
    if (v != nullptr) {
      std::string s(v);
      return s.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
    }
    return isatty(1) != 0;
  }();
  return on;
}

std::string FormatRemaining(uint64_t t) {
  double d = static_cast<double>(t);
  if (t > 86400) return fmt::format("{:.2f}d", d / 86400);
  if (t > 3600) return fmt::format("{:.1f}h", d / 3600);
  if (t > 60) return fmt::format("{:.1f}m", d / 60);
  return fmt::format("{}s", t);
}

std::string ProgressBar(size_t n, std::optional<TuiTaskStatus> status, std::optional<uint64_t> predicted,
                        uint64_t finished, bool color) {
  std::string out = kReset;
  out += "[";
  if (status == TuiTaskStatus::Fine) {
    out += std::string(n, '=');
  } else if (!predicted) {
    // Narrow spaces leave no room for the word: draw an empty bar.
    if (n < 7) {
      out += std::string(n, ' ');
    } else {
      out += std::string((n - 7) / 2 + 1, ' ');
      out += kBold;
      if (color) out += "\x1b[90m";
      out += "unknown";
      out += kReset;
      out += std::string((n - 7) / 2, ' ');
    }
  } else {
    double share = *predicted == 0 ? (finished > 0 ? 1.0 : 0.0) : static_cast<double>(finished) / static_cast<double>(*predicted);
    double f = std::floor(static_cast<double>(n) * share);
    size_t filled = f <= 0 ? 0 : std::min(n, static_cast<size_t>(f));
    char head = status == TuiTaskStatus::Error ? 'X' : status == TuiTaskStatus::Partial ? 'O' : '>';
    if (filled > 0) {
      out += std::string(filled - 1, '=');
      out.push_back(head);
      out += std::string(n - filled, ' ');
    } else {
      out += std::string(n, ' ');
    }
  }
  out += "]";
  out += kReset;
  return out;
}

std::pair<std::shared_ptr<TuiControllerImpl>, std::thread> TuiControllerImpl::New(bool disable, bool accept_all,
                                                                                   TerminalIo io) {
  (void)ColorEnabled();
  auto mq = std::make_shared<Rendezvous<TuiMessage>>();
  auto aq = std::make_shared<Rendezvous<TuiAction>>();
  if (disable && logger::Enabled(logger::Level::Info)) QVPKG_INFO(kTarget, "logging was enabled, disabling tui");
  auto renderer = std::make_shared<TuiRenderer>(Receiver<TuiMessage>(mq), Sender<TuiAction>(aq), disable, accept_all, io);
  std::shared_ptr<TuiControllerImpl> ctl(new TuiControllerImpl(Sender<TuiMessage>(mq), Receiver<TuiAction>(aq)));
  std::thread th([renderer]() mutable {
    pthread_setname_np(pthread_self(), "ui");
    renderer->Main();
    renderer.reset();
  });
  return {ctl, std::move(th)};
}

TuiControllerImpl::TuiControllerImpl(const TuiControllerImpl& o)
    : messages_(o.messages_), answers_(o.answers_), context_(o.context_) {}

void TuiControllerImpl::send(TuiMessage m) {
  if (!messages_->send(std::move(m))) UiGone();
}

TuiDialogConfirmResult TuiControllerImpl::recv() {
  TuiAction a;
  auto st = answers_->recv(a);
  if (st != Rendezvous<TuiAction>::RecvStatus::kOk) UiGone();
  return a.result;
}

}  // namespace qvpkg::tui

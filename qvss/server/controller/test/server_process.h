// Test helpers: the qvss program as a child process with its own
// configuration and directory, free and busy ports, a plain HTTP GET and
// client contexts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "qvss/test/child_process.h"
#include "qvss/utils/db/test/loopback.h"

namespace controller {

using qvss::testing::ChildProcess;

inline int FreePort() {
  int port = 0;
  close(qvss::testing::ListenLoopback(&port));
  return port;
}

// Holds a port busy for the life of the object.
struct BusyPort {
  int fd = -1, port = 0;
  BusyPort() { fd = qvss::testing::ListenLoopback(&port); }
  ~BusyPort() { close(fd); }
};

inline std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A GET on 127.0.0.1:port; the body, empty on failure. With `wait` above
// zero, an answer that takes longer counts as none.
inline std::string HttpGet(int port, const std::string& path, std::chrono::seconds wait = std::chrono::seconds(0)) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  if (wait.count() > 0) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The threads of a process, from /proc.
inline int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Threads:", 0) == 0) return std::stoi(l.substr(8));
  }
  return -1;
}

// Waits up to `limit` for `pred`; true when it held.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One qvss process with its own configuration and directory.
class Qvss {
 public:
  explicit Qvss(const std::string& name) {
    dir_ = qvss::testing::ScratchDir("qvss_" + name);
    port = FreePort();
    conf = {{"ListenAddress", "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(port) + "}"},
            {"Qvfdist", "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(FreePort()) +
                            ", \"BindAddress\": \"127.0.0.1\"}"}};
  }
  ~Qvss() {
    if (child_) {
      child_->Signal(SIGKILL);
      child_->Wait();
    }
  }
  const std::string& dir() const { return dir_; }
  std::string ConfigFile() {
    std::string text = "{";
    for (size_t i = 0; i < conf.size(); i++) text += (i ? ", \"" : "\"") + conf[i].first + "\": " + conf[i].second;
    text += "}";
    const std::string path = dir_ + "/qvss.json";
    std::ofstream(path) << text;
    return path;
  }
  // Starts the program; true once it listens ("qvss listening on").
  // Without `logDir` it gets no -l and logs where the server does then.
  bool Start(std::vector<std::string> extra = {}, bool logDir = true) {
    std::vector<std::string> args = {"-c", ConfigFile()};
    if (logDir) args.insert(args.end(), {"-l", dir_ + "/log"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = QVSS_PROGRAM;
    if (!launcher.empty()) {
      args.insert(args.begin(), QVSS_PROGRAM);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      program = launcher.front();
    }
    child_ = std::make_unique<ChildProcess>(args, program);
    return child_->WaitFor([](const std::string& l) { return l.find("qvss listening on") != std::string::npos; },
                           &lines);
  }
  // Runs the program to its end; its exit status, its output in `lines`.
  int Run(std::vector<std::string> args) {
    ChildProcess c(std::move(args), QVSS_PROGRAM);
    for (std::string l; c.ReadLine(&l, std::chrono::seconds(60));) lines.push_back(l);
    return c.Wait();
  }
  ChildProcess& child() { return *child_; }
  int Stop() {
    child_->Signal(SIGTERM);
    for (std::string l; child_->ReadLine(&l, std::chrono::seconds(60));) lines.push_back(l);
    int rc = child_->Wait();
    child_.reset();
    return rc;
  }
  std::shared_ptr<grpc::Channel> Channel(std::shared_ptr<grpc::ChannelCredentials> creds = nullptr) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(64 << 20);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     creds ? creds : grpc::InsecureChannelCredentials(), args);
  }

  int port = 0;
  std::vector<std::pair<std::string, std::string>> conf;  // top-level JSON members
  std::vector<std::string> launcher;                       // a program that runs qvss (prlimit and its options)
  std::vector<std::string> lines;                          // standard output seen so far

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

inline std::unique_ptr<grpc::ClientContext> Ctx(const std::string& user = "", const std::string& pass = "",
                                         bool send = false) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (send) {
    if (!user.empty()) c->AddMetadata("username", user);
    if (!pass.empty()) c->AddMetadata("password", pass);
  }
  return c;
}

}  // namespace controller

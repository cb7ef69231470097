// The data API alone in a process of its own, for the put benchmark: a
// qvfdist server and the Qvss and health services on free loopback ports.
// Prints "port <n>" once it serves and runs until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "qvss/server/controller/qvss_server.h"
#include "qvss/utils/qvfdist/server.h"

int main() {
  auto qvfdist = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
  if (!qvfdist->Start(std::nullopt).ok()) return 1;
  auto cfg = std::make_shared<::common::Config>();
  cfg->Qvfdist.Host = "127.0.0.1";
  cfg->Qvfdist.Port = qvfdist->Port();
  cfg->logging->BackendLevel = cfg->logging->FrontendLevel = "warn";
  auto svc = qvss::controller::NewQvssServer(qvfdist, cfg);
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.SetMaxReceiveMessageSize(128000000);
  b.RegisterService(svc.get());
  b.RegisterService(svc->HealthService());
  auto server = b.BuildAndStart();
  if (!server) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  (void)qvfdist->Stop();
  return 0;
}

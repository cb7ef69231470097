// A data-API client process for the tear-down test: dials the service with
// health checking, connects two sessions, opens a load in the first and
// writes one row, prints "ready <id1> <id2>" and waits to be killed.
//
//   dataapi_test_client <service port> <db host> <db port> <user> <password> <database>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qvss/utils/dataapi/client.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  qvss::dataapi::Config c;
  c.Qvsshost = "127.0.0.1";
  c.Qvssport = std::stoi(argv[1]);
  c.Qvdb.Host = argv[2];
  c.Qvdb.Port = std::stoi(argv[3]);
  c.Qvdb.Username = argv[4];
  c.Qvdb.Password = argv[5];
  c.Qvdb.Database = argv[6];
  auto client = qvss::dataapi::NewClient(c, std::nullopt);
  if (!client.ok()) return 1;
  auto a = qvss::dataapi::ConnectQvss(c, **client);
  auto b = qvss::dataapi::ConnectQvss(c, **client);
  if (!a.ok() || !b.ok()) return 1;
  qvss::dataapi::WriteParams p;
  p.Schema = "public";
  p.Table = "t";
  p.InsertColumns = {"k", "v"};
  p.Format.FormatType = "CSV";
  p.Format.Csv.Columns = {{"k", "int"}, {"v", "text"}};
  p.Format.Csv.Delimiter = ",";
  p.Format.Csv.Newline = "LF";
  if (!qvss::dataapi::Open(**client, *a, "INSERT", p).ok()) return 1;
  api::WriteRequest w;
  *w.mutable_session() = *a;
  w.add_rows()->set_data("1,a\n");
  grpc::ClientContext ctx;
  google::protobuf::Empty e;
  if (!(*client)->Write(&ctx, w, &e).ok()) return 1;
  std::printf("ready %s %s\n", a->id().c_str(), b->id().c_str());
  std::fflush(stdout);
  while (true) pause();
}

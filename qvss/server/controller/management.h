// The small services of the main RPC server: the version answer
// (ManagementService) and, outside cluster mode, the refusing instance
// listing (ClusterManagement).
#pragma once

#include <string>

#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/management.grpc.pb.h"

namespace controller {

class Management : public api::ManagementService::Service {
 public:
  explicit Management(std::string version) : version_(std::move(version)) {}
  // Answers the version text; never fails.
  grpc::Status Version(grpc::ServerContext* ctx, const api::VersionRequest* req, api::VersionResponse* resp) override;

 private:
  std::string version_;
};

}  // namespace controller

namespace cluster {

// The instance listing outside cluster mode: every call fails with
// "list instance is only supported in cluster mode".
class DummyManagementServer : public api::ClusterManagement::Service {
 public:
  grpc::Status ListInstances(grpc::ServerContext* ctx, const api::ListInstanceRequest* req,
                             api::ListInstanceResponse* resp) override;
};

}  // namespace cluster

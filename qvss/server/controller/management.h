// The small services of the main RPC server: the version answer
// (ManagementService) and the instance listing (ClusterManagement): in
// cluster mode from the records in etcd, otherwise refusing every call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/cluster/entity.h"
#include "qvss/utils/etcd/client.h"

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

// The instance listing in cluster mode: one row per instance record, role 0
// for the current coordinator (as `coordinator_id` names it) and 1 for the
// others, and per instance the number of job records that name it, whatever
// their status. A job naming an instance without a record is logged at
// warning level and counted nowhere. Every row's age is the whole seconds
// since this service was made. A record that does not decode fails the call;
// etcd errors are returned unchanged.
class ManagementServer : public api::ClusterManagement::Service {
 public:
  ManagementServer(std::shared_ptr<etcd::Client> client, Path path, std::function<std::string()> coordinator_id);

  grpc::Status ListInstances(grpc::ServerContext* ctx, const api::ListInstanceRequest* req,
                             api::ListInstanceResponse* resp) override;
  // The listing itself, rows in no particular order.
  qv::Result<api::ListInstanceResponse> listInstances(const qv::Context& ctx);

 private:
  std::shared_ptr<etcd::Client> etcd_;
  Path path_;
  std::function<std::string()> coordinatorId_;
  std::chrono::steady_clock::time_point startTime_;
};

std::unique_ptr<ManagementServer> NewManagementServer(std::shared_ptr<etcd::Client> client, Path path,
                                                      std::function<std::string()> coordinator_id);

}  // namespace cluster

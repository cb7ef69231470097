#include "qvss/server/controller/management.h"

#include <map>

#include "qvss/log.h"
#include "qvss/server/controller/call_context.h"
#include "qvss/server/controller/guard.h"

namespace controller {

grpc::Status Management::Version(grpc::ServerContext* ctx, const api::VersionRequest*, api::VersionResponse* resp) {
  return Unary(ctx, "/api.ManagementService/Version", [&] {
    resp->set_version(version_);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

}  // namespace controller

namespace cluster {

grpc::Status DummyManagementServer::ListInstances(grpc::ServerContext* ctx, const api::ListInstanceRequest*,
                                                  api::ListInstanceResponse*) {
  static const qv::Status errOnlyCluster = qv::NewError("list instance is only supported in cluster mode");
  return controller::Unary(ctx, "/api.ClusterManagement/ListInstances", [] { return errOnlyCluster; });
}

ManagementServer::ManagementServer(std::shared_ptr<etcd::Client> client, Path path,
                                   std::function<std::string()> coordinator_id)
    : etcd_(std::move(client)),
      path_(std::move(path)),
      coordinatorId_(std::move(coordinator_id)),
      startTime_(std::chrono::steady_clock::now()) {}

std::unique_ptr<ManagementServer> NewManagementServer(std::shared_ptr<etcd::Client> client, Path path,
                                                      std::function<std::string()> coordinator_id) {
  return std::make_unique<ManagementServer>(std::move(client), std::move(path), std::move(coordinator_id));
}

grpc::Status ManagementServer::ListInstances(grpc::ServerContext* ctx, const api::ListInstanceRequest*,
                                             api::ListInstanceResponse* resp) {
  return controller::Unary(ctx, "/api.ClusterManagement/ListInstances", [&] {
    controller::CallContext call(ctx);
    QV_ASSIGN_OR_RETURN(*resp, listInstances(call.ctx()));
    return qv::Status::OK();
  });
}

qv::Result<api::ListInstanceResponse> ManagementServer::listInstances(const qv::Context& ctx) {
  const auto prefixRange = [](const std::string& prefix) {
    etcd::GetOptions o;
    o.RangeEnd = etcd::PrefixEnd(prefix);
    return o;
  };
  QV_ASSIGN_OR_RETURN(auto instances, etcd_->Get(ctx, path_.Instances(), prefixRange(path_.Instances())));
  const std::string coordinator = coordinatorId_ ? coordinatorId_() : std::string();
  const int64_t age =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_).count();
  std::map<std::string, api::Instance> table;
  for (const auto& kv : instances.kvs()) {
    auto rec = DecodeInstance(kv.value());
    if (!rec.ok()) {
      qvss::Glogger().Errorf("error deserialize instance, key:%s, error:%v", kv.key(), rec.status());
      return qv::NewError(qv::Sprintf("deserialize instance error, key:%s", kv.key()));
    }
    api::Instance row;
    row.set_id(rec->Id);
    row.set_cluster_id(path_.ClusterId);
    row.set_host(rec->Host);
    row.set_port(rec->Port);
    row.set_qvfdistport(rec->QvfdistPort);
    row.set_clusterport(rec->ClusterPort);
    row.set_debugport(rec->DebugPort);
    row.set_role(!coordinator.empty() && rec->Id == coordinator ? 0 : 1);
    row.set_age(age);
    table[rec->Id] = std::move(row);
  }
  QV_ASSIGN_OR_RETURN(auto jobs, etcd_->Get(ctx, path_.Jobs(), prefixRange(path_.Jobs())));
  for (const auto& kv : jobs.kvs()) {
    auto job = DecodeJob(kv.value());
    if (!job.ok()) {
      qvss::Glogger().Errorf("error deserialize job, key:%s, error:%v", kv.key(), job.status());
      return qv::NewError(qv::Sprintf("deserialize job error, key:%s", kv.key()));
    }
    if (job->Schedule.Instance.empty()) continue;
    auto it = table.find(job->Schedule.Instance);
    if (it == table.end()) {
      qvss::Glogger().Warnf("job%s is running on an unknown instance: %s", job->String(), job->Schedule.Instance);
      continue;
    }
    it->second.set_job_count(it->second.job_count() + 1);
  }
  api::ListInstanceResponse resp;
  for (auto& [id, row] : table) *resp.add_instances() = std::move(row);
  return resp;
}

}  // namespace cluster

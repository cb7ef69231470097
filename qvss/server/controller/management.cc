#include "qvss/server/controller/management.h"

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

}  // namespace cluster

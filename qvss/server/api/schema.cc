/*
 * Reaches each compiled schema file through one message type declared in it, which also makes the
 * program refer to that file's generated code.
 */
#include "qvss/server/api/schema.h"

#include "qvss/server/api/proto/cluster.pb.h"
#include "qvss/server/api/proto/data.pb.h"
#include "qvss/server/api/proto/grpc/health/v1/health.pb.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/proto/management.pb.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/api/proto/qvss.pb.h"

namespace api {

std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() {
  // Any message of a file would do, since just its file is used. A new schema file needs an entry
  // here to get the same linking guarantee.
  return {
      ConnectRequest::descriptor()->file(),   // qvss.proto
      Row::descriptor()->file(),              // data.proto
      ListJobRequest::descriptor()->file(),   // job.proto
      VersionRequest::descriptor()->file(),   // management.proto
      JobIdentifier::descriptor()->file(),    // public.proto
      WorkerJob::descriptor()->file(),        // cluster.proto
  };
}

const google::protobuf::FileDescriptor* HealthSchemaFile() {
  return grpc::health::v1::HealthCheckRequest::descriptor()->file();
}

}  // namespace api

// The compiled schema files of the load service's wire contract.
#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>

namespace api {

// The six schema files in a fixed order: "qvss.proto", "data.proto",
// "job.proto", "management.proto", "public.proto", "cluster.proto".
//
// Each file registers its descriptor and types in the generated pool when its
// code is linked in; calling this from a program guarantees that all six are,
// so that server reflection can describe every one of them (a file without a
// service, such as "data.proto", is otherwise easily dropped by the linker).
std::vector<const google::protobuf::FileDescriptor*> SchemaFiles();

// The standard health-checking schema, "grpc/health/v1/health.proto".
const google::protobuf::FileDescriptor* HealthSchemaFile();

}  // namespace api

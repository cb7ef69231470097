// Pins the wire contract: every file, message, field (name, number, label,
// type, oneof, JSON name), enum value, service, method and streaming kind.
// A change here is a change of the wire format or of the JSON form.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "qvss/server/api/schema.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Appends the enum's full name at the given indent and its values two spaces deeper. The same code
// serves enums of a file and enums nested in a message: ServingStatus comes in with an indent of
// two, so its values stand at four, as in "    SERVING = 1".
void DumpEnum(const EnumDescriptor* e, const std::string& indent, std::string* out) {
  *out += indent + "enum " + e->full_name() + "\n";
  // Values come by index, in declaration order and not sorted by number. Moving a value within the
  // enum therefore fails the test even when its number stays the same.
  for (int i = 0; i < e->value_count(); ++i) {
    *out += indent + "  " + e->value(i)->name() + " = " + std::to_string(e->value(i)->number()) + "\n";
  }
}

// Names the type so that a change of it is visible in the dump. Message and enum fields give the
// full name of the type they refer to; type_name would say just "message" or "enum" for them, and
// a field switched from one message to another would look unchanged.
std::string FieldType(const FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  // Scalars are named by their schema type rather than by their C++ type, which keeps string and
  // bytes apart although both are held in a std::string.
  return f->type_name();
}

// Renders a message as its name, its fields, its nested messages and its nested enums, in that
// order, calling itself for the nested messages. Whatever is not rendered, such as reserved
// numbers, can change without failing the test.
void DumpMessage(const Descriptor* m, const std::string& indent, std::string* out) {
  *out += indent + "message " + m->full_name() + "\n";
  // Fields are taken by index, which is declaration order. OpenRequest goes from 15 straight to
  // 100 because the numbers are read from the schema and not counted here.
  for (int i = 0; i < m->field_count(); ++i) {
    const FieldDescriptor* f = m->field(i);
    // The number comes first since it is what identifies the field on the wire, then the name, the
    // label and the type, as in "1 columns repeated api.IntermediateColumn". No field of the
    // contract has the optional keyword; adding it would change how presence is tracked, and puts
    // the word into the line.
    std::string line = indent + "  " + std::to_string(f->number()) + " " + f->name() + " " +
                       (f->is_repeated() ? "repeated " : "") + (f->has_optional_keyword() ? "optional " : "") +
                       FieldType(f);
    // The real oneof is asked for because the compiler wraps a proto3 field marked optional in a
    // synthetic oneof of its own. That one is not written in the schema, and would show up here as
    // a group nobody declared.
    if (f->real_containing_oneof()) line += " oneof " + f->real_containing_oneof()->name();
    // The JSON name is shown only where it differs from the field name.
    if (f->json_name() != f->name()) line += " json " + f->json_name();
    *out += line + "\n";
  }
  // Nested types follow the fields, two spaces deeper, so the indent tells which message they
  // belong to. A map field would add a line here as well, since its generated entry message counts
  // as a nested type.
  for (int i = 0; i < m->nested_type_count(); ++i) DumpMessage(m->nested_type(i), indent + "  ", out);
  for (int i = 0; i < m->enum_type_count(); ++i) DumpEnum(m->enum_type(i), indent + "  ", out);
}

// A line-per-item rendering of one schema file in declaration order.
std::string Dump(const FileDescriptor* f) {
  // The header pins the file name along with the package and syntax: imports and reflection find a
  // file by this name, so moving a schema to another path is a change of the contract too.
  std::string out = "file " + f->name() + " package " + f->package() + " syntax " +
                    FileDescriptor::SyntaxName(f->syntax()) + "\n";
  // A file without options returns an empty options message, which takes zero bytes, and then no
  // line is written. None of the expected dumps has such a line, so setting any file option fails
  // the test. The short form keeps the options on one line.
  if (f->options().ByteSizeLong() > 0) out += "options " + f->options().ShortDebugString() + "\n";
  // Direct imports only, in the order written. An import that is added, dropped or moved shows up
  // even if no field uses a type from it.
  for (int i = 0; i < f->dependency_count(); ++i) out += "import " + f->dependency(i)->name() + "\n";
  // All top-level messages come before all top-level enums, wherever they stand in the schema. The
  // order within each kind is pinned; moving an enum from below a message to above it is not seen.
  for (int i = 0; i < f->message_type_count(); ++i) DumpMessage(f->message_type(i), "", &out);
  for (int i = 0; i < f->enum_type_count(); ++i) DumpEnum(f->enum_type(i), "", &out);
  // Services come last, also in declaration order, so cluster.proto shows Cluster before
  // ClusterManagement.
  for (int i = 0; i < f->service_count(); ++i) {
    const auto* s = f->service(i);
    out += "service " + s->full_name() + "\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      // Two flags give four kinds. MonitorJob has no client streaming but has server streaming, so
      // it reads "server-stream"; with neither flag a method is "unary". The contract uses just
      // these two, and the other two names are there so that a method changed to client streaming
      // is reported for what it became.
      const char* kind = m->client_streaming() ? (m->server_streaming() ? "bidi" : "client-stream")
                                               : (m->server_streaming() ? "server-stream" : "unary");
      // Request and response are written with their package, which makes types from outside it
      // visible: Disconnect reads "Disconnect api.Session -> google.protobuf.Empty unary".
      out += "  " + m->name() + " " + m->input_type()->full_name() + " -> " + m->output_type()->full_name() +
             " " + kind + "\n";
    }
  }
  return out;
}

// One schema file and the exact text Dump must return for it. A new schema file is not checked
// until it gets an entry of its own in the table below.
struct FileCase {
  // The name under which the file is registered, including its directories: the health schema is
  // found as grpc/health/v1/health.proto and not as health.proto.
  const char* name;
  // Compared byte for byte, so indentation and line ends count. The raw string begins right after
  // its opening parenthesis, with no empty first line, and closes on a line of its own, because
  // Dump ends its last line with a newline.
  const char* dump;
};

// Every line is a wire or JSON fact of the contract: change one only together
// with every peer that speaks it.
const FileCase kFiles[] = {
    {"qvss.proto", R"(file qvss.proto package api syntax proto3
import google/protobuf/empty.proto
message api.ConnectRequest
  1 Host string
  2 Port int32
  3 Username string
  4 Password string
  5 DB string
  6 UseSSL bool
  7 SessionTimeout int32
message api.Session
  1 ID string
message api.WriteRequest
  1 Session api.Session
  2 Rows repeated api.RowData
message api.RowData
  1 Data bytes
message api.CloseRequest
  1 session api.Session
  2 MaxErrorRows int32
  3 Abort bool
message api.TransferStats
  1 SuccessCount int64
  2 ErrorCount int64
  3 ErrorRows repeated string
message api.ListSchemaRequest
  1 Session api.Session
message api.Schema
  1 Name string
  2 Owner string
message api.Schemas
  1 Schemas repeated api.Schema
message api.ListTableRequest
  1 Session api.Session
  2 Schema string
message api.TableInfo
  1 Name string
  2 Type api.RelationType
message api.Tables
  1 Tables repeated api.TableInfo
message api.DescribeTableRequest
  1 Session api.Session
  2 SchemaName string
  3 TableName string
message api.Columns
  1 Columns repeated api.ColumnInfo
message api.ColumnInfo
  1 Name string
  2 DatabaseType string
  3 HasLength bool
  4 Length int64
  5 HasPrecisionScale bool
  6 Precision int64
  7 Scale int64
  8 HasNullable bool
  9 Nullable bool
message api.OpenRequest
  1 Session api.Session
  2 SchemaName string
  3 TableName string
  4 PreSQL string
  5 PostSQL string
  6 Timeout int32
  7 Encoding string
  8 StagingSchema string
  9 avro api.FormatAvro oneof Format
  10 binary api.FormatBinary oneof Format
  11 csv api.FormatCSV oneof Format
  12 delimited api.FormatDelimited oneof Format
  13 json api.FormatJSON oneof Format
  14 custom api.FormatCustom oneof Format
  15 proto string oneof Format
  100 InsertOption api.InsertOption oneof Option
  101 UpdateOption api.UpdateOption oneof Option
  102 MergeOption api.MergeOption oneof Option
message api.InsertOption
  1 InsertColumns repeated string
  2 TruncateTable bool
  4 ErrorLimitCount int64
  5 ErrorLimitPercentage int32
message api.UpdateOption
  1 MatchColumns repeated string
  2 UpdateColumns repeated string
  3 Condition string
  4 ErrorLimitCount int64
  5 ErrorLimitPercentage int32
message api.MergeOption
  1 InsertColumns repeated string
  2 MatchColumns repeated string
  3 UpdateColumns repeated string
  4 Condition string
  5 ErrorLimitCount int64
  6 ErrorLimitPercentage int32
message api.FormatAvro
  1 source_column_name string json sourceColumnName
  2 schema_url string json schemaUrl
  3 bytes_to_base64 bool json bytesToBase64
  4 ignore_deserialize_error bool json ignoreDeserializeError
  5 schema_path_on_qvdb string json schemaPathOnQvdb
  6 schema_ca_on_qvdb string json schemaCaOnQvdb
  7 schema_cert_on_qvdb string json schemaCertOnQvdb
  8 schema_key_on_qvdb string json schemaKeyOnQvdb
  9 schema_min_tls_version string json schemaMinTlsVersion
message api.FormatBinary
  1 source_column_name string json sourceColumnName
message api.FormatCSV
  1 columns repeated api.IntermediateColumn
  2 delimiter string
  3 quote string
  4 null string
  5 escape string
  6 force_not_null string json forceNotNull
  7 newline string
  8 fill_missing_fields bool json fillMissingFields
  9 header bool
message api.FormatDelimited
  1 columns repeated api.IntermediateColumn
  2 delimiter string
message api.FormatJSON
  1 column api.IntermediateColumn
message api.FormatCustom
  1 columns repeated api.IntermediateColumn
  2 name string
  3 options repeated string
message api.IntermediateColumn
  1 name string
  2 type string
message api.SourceDataFormat
  1 avro api.FormatAvro oneof unit
  2 binary api.FormatBinary oneof unit
  3 csv api.FormatCSV oneof unit
  4 delimited api.FormatDelimited oneof unit
  5 json api.FormatJSON oneof unit
  6 custom api.FormatCustom oneof unit
  7 protobuf string oneof unit
enum api.RelationType
  Table = 0
  View = 1
  Index = 2
  Sequence = 3
  Special = 4
  Other = 255
enum api.Operation
  Insert = 0
  Merge = 1
  Update = 2
  Read = 3
service api.Qvss
  Connect api.ConnectRequest -> api.Session unary
  Disconnect api.Session -> google.protobuf.Empty unary
  Open api.OpenRequest -> google.protobuf.Empty unary
  Write api.WriteRequest -> google.protobuf.Empty unary
  Close api.CloseRequest -> api.TransferStats unary
  ListSchema api.ListSchemaRequest -> api.Schemas unary
  ListTable api.ListTableRequest -> api.Tables unary
  DescribeTable api.DescribeTableRequest -> api.Columns unary
)"},
    {"data.proto", R"(file data.proto package api syntax proto3
import google/protobuf/struct.proto
import google/protobuf/timestamp.proto
message api.Row
  1 Columns repeated api.DBValue
message api.DBValue
  1 Int32Value int32 oneof DBType
  2 Int64Value int64 oneof DBType
  5 Float32Value float oneof DBType
  6 Float64Value double oneof DBType
  7 StringValue string oneof DBType
  8 BytesValue bytes oneof DBType
  10 TimeStampValue google.protobuf.Timestamp oneof DBType
  11 NullValue google.protobuf.NullValue oneof DBType
  12 OtherValue string oneof DBType
)"},
    {"job.proto", R"(file job.proto package api syntax proto3
import google/protobuf/timestamp.proto
import public.proto
message api.StartAllJobRequest
  1 extra_option api.ExtraOption json extraOption
message api.RemoveAllJobRequest
message api.ListJobRequest
  1 job_identifiers repeated api.JobIdentifier json jobIdentifiers
message api.ListJobResponse
  1 job_infos repeated api.JobInfo json jobInfos
message api.JobProgressRecord
  1 record api.JobHistoryRecord
  2 msg_size int64 json msgSize
  3 msg_num int64 json msgNum
message api.JobHistoryRecord
  1 start_time google.protobuf.Timestamp json startTime
  2 end_time google.protobuf.Timestamp json endTime
  3 begin_offset int64 json beginOffset
  4 end_offset int64 json endOffset
  5 partition_id int32 json partitionId
message api.WaitJobRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
message api.WaitJobResponse
  1 status api.JobStatus
message api.GetJobStatusRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
message api.GetJobStatusResponse
  1 status api.JobStatus
message api.GetJobPartitionStatusRequest
  1 job_id string json jobId
  2 partition_id int32 json partitionId
message api.GetJobPartitionStatusResponse
  1 offset int64
  2 eof bool
message api.GetCurrentProgressRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
message api.GetCurrentProgressResponse
  1 partition_records repeated api.JobProgressRecord json partitionRecords
  2 inserted_record_num int64 json insertedRecordNum
  3 rejected_record_num int64 json rejectedRecordNum
message api.DryrunRequest
  1 yaml_content string json yamlContent
  2 job_name string json jobName
  3 include_error_process bool json includeErrorProcess
message api.DryrunResponse
  1 description string
enum api.HistoryRequestMode
  REQUEST_UNSPECIFIED = 0
  REQUEST_LATEST = 1
  REQUEST_ALL = 2
  REQUEST_DEFAULT = 3
service api.JobService
  ListJobs api.ListJobRequest -> api.ListJobResponse unary
  RemoveAllJobs api.RemoveAllJobRequest -> api.RemoveJobResponse unary
  StartAllJobs api.StartAllJobRequest -> api.StartJobResponse unary
  StopAllJobs api.StopAllJobRequest -> api.StopJobResponse unary
  GetJobStatus api.GetJobStatusRequest -> api.GetJobStatusResponse unary
  WaitJob api.WaitJobRequest -> api.WaitJobResponse unary
  GetJobPartitionStatus api.GetJobPartitionStatusRequest -> api.GetJobPartitionStatusResponse unary
  GetCurrentProgress api.GetCurrentProgressRequest -> api.GetCurrentProgressResponse server-stream
  Dryrun api.DryrunRequest -> api.DryrunResponse server-stream
)"},
    {"management.proto", R"(file management.proto package api syntax proto3
message api.VersionRequest
message api.VersionResponse
  1 version string
service api.ManagementService
  Version api.VersionRequest -> api.VersionResponse unary
)"},
    {"public.proto", R"(file public.proto package api syntax proto3
import google/protobuf/timestamp.proto
message api.MonitorJobRequest
message api.MonitorJobResponse
  1 job_infos repeated api.JobInfo json jobInfos
message api.JobInfo
  1 id string
  2 name string
  3 status api.JobStatus
  4 yaml_content string json yamlContent
  5 total_affected_rows int64 json totalAffectedRows
  6 total_rejected_rows int64 json totalRejectedRows
message api.JobStatus
  1 code api.JobStatusCode
  2 msg string
  3 time google.protobuf.Timestamp
message api.SubmitJobRequest
  1 yaml_content string json yamlContent
  2 job_name string json jobName
  3 keep_job_name bool json keepJobName
message api.SubmitJobResponse
  1 job_id string json jobId
  2 job_name string json jobName
  3 message string
message api.StartJobRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
  2 extra_option api.ExtraOption json extraOption
message api.JobIdentifier
  1 job_id string oneof unit json jobId
  2 job_name string oneof unit json jobName
message api.ExtraOption
  1 kafka api.KafkaSourceExtraOption oneof unit
  20 skip_explain bool json skipExplain
message api.KafkaSourceExtraOption
  1 quit_at_eof bool json quitAtEof
  2 kafka_reset api.KafkaReset json kafkaReset
message api.KafkaReset
  1 earliest bool oneof unit
  2 latest bool oneof unit
  3 timestamp string oneof unit
message api.StartJobResponse
  1 success_jobs repeated api.JobResponse json successJobs
  2 failed_jobs repeated api.JobResponse json failedJobs
message api.JobResponse
  1 job_id string json jobId
  2 job_name string json jobName
  3 failed_reason string json failedReason
message api.RemoveJobRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
message api.RemoveJobResponse
  1 success_jobs repeated api.JobResponse json successJobs
  2 failed_jobs repeated api.JobResponse json failedJobs
message api.StopAllJobRequest
message api.StopJobRequest
  1 job_identifier api.JobIdentifier json jobIdentifier
message api.StopJobResponse
  1 success_jobs repeated api.JobResponse json successJobs
  2 failed_jobs repeated api.JobResponse json failedJobs
enum api.JobStatusCode
  JOB_UNSPECIFIED = 0
  JOB_STOPPED = 1
  JOB_RUNNING = 2
  JOB_ERROR = 3
  JOB_REMOVED = 4
  JOB_SUCCESS = 5
  JOB_SUBMITTED = 6
  JOB_PENDING = 7
service api.Public
  MonitorJob api.MonitorJobRequest -> api.MonitorJobResponse server-stream
  SubmitJob api.SubmitJobRequest -> api.SubmitJobResponse unary
  StartJob api.StartJobRequest -> api.StartJobResponse unary
  StopJob api.StopJobRequest -> api.StopJobResponse unary
  RemoveJob api.RemoveJobRequest -> api.RemoveJobResponse unary
)"},
    {"cluster.proto", R"(file cluster.proto package api syntax proto3
import google/protobuf/timestamp.proto
message api.WorkerJob
  1 id string
  2 name string
  3 status int32
  4 msg string
  5 time google.protobuf.Timestamp
message api.StartWorkerJobRequest
  1 source_instance_id string json sourceInstanceId
  2 target_instance_id string json targetInstanceId
  3 job_id string json jobId
message api.StartWorkerJobResponse
message api.ListWorkerJobsRequest
  1 source_instance_id string json sourceInstanceId
  2 target_instance_id string json targetInstanceId
message api.ListWorkerJobsResponse
  1 jobs repeated api.WorkerJob
message api.RemoveWorkerJobRequest
  1 source_instance_id string json sourceInstanceId
  2 target_instance_id string json targetInstanceId
  3 job_id string json jobId
message api.RemoveWorkerJobResponse
message api.RemoveWorkerJobsRequest
  1 source_instance_id string json sourceInstanceId
  2 target_instance_id string json targetInstanceId
message api.RemoveWorkerJobsResponse
message api.ListInstanceRequest
message api.ListInstanceResponse
  1 instances repeated api.Instance
message api.Instance
  1 id string
  2 cluster_id string json clusterId
  3 host string
  4 port int32
  5 qvfdistPort int32
  6 clusterPort int32
  7 debugPort int32
  8 role int32
  9 age int64
  10 job_count int32 json jobCount
service api.Cluster
  StartWorkerJob api.StartWorkerJobRequest -> api.StartWorkerJobResponse unary
  ListWorkerJobs api.ListWorkerJobsRequest -> api.ListWorkerJobsResponse unary
  RemoveWorkerJob api.RemoveWorkerJobRequest -> api.RemoveWorkerJobResponse unary
  RemoveWorkerJobs api.RemoveWorkerJobsRequest -> api.RemoveWorkerJobsResponse unary
service api.ClusterManagement
  ListInstances api.ListInstanceRequest -> api.ListInstanceResponse unary
)"},
    {"grpc/health/v1/health.proto", R"(file grpc/health/v1/health.proto package grpc.health.v1 syntax proto3
message grpc.health.v1.HealthCheckRequest
  1 service string
message grpc.health.v1.HealthCheckResponse
  1 status grpc.health.v1.HealthCheckResponse.ServingStatus
  enum grpc.health.v1.HealthCheckResponse.ServingStatus
    UNKNOWN = 0
    SERVING = 1
    NOT_SERVING = 2
    SERVICE_UNKNOWN = 3
service grpc.health.v1.Health
  Check grpc.health.v1.HealthCheckRequest -> grpc.health.v1.HealthCheckResponse unary
  Watch grpc.health.v1.HealthCheckRequest -> grpc.health.v1.HealthCheckResponse server-stream
)"},
};

const FileDescriptor* FileNamed(const std::string& name) {
  // The generated pool knows the schemas compiled into this binary. A file that was not linked in,
  // or is registered under another name, gives null; a descriptor that is found belongs to the
  // pool and is never freed by the caller.
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
}

TEST(Descriptors, EveryFileAsContracted) {
  for (const auto& c : kFiles) {
    // Adds the file name to each failure of this round, since the loop runs the same checks for
    // all files.
    SCOPED_TRACE(c.name);
    const FileDescriptor* f = FileNamed(c.name);
    // Stops the test here, because Dump reads through the pointer without checking it.
    ASSERT_NE(f, nullptr);
    // The whole text is compared at once. On a mismatch the test framework prints a line
    // difference of the two, which points at the changed field or method; if the change is
    // intended, that line is what has to be edited in the table.
    EXPECT_EQ(Dump(f), c.dump);
  }
}

TEST(Descriptors, SchemaFilesListsTheSixInOrder) {
  std::vector<std::string> names;
  for (const auto* f : api::SchemaFiles()) names.push_back(f->name());
  // Comparing whole vectors checks the count and the order as well as the names. The inner
  // parentheses keep the commas of the braced list from being read as separate macro arguments.
  EXPECT_EQ(names, (std::vector<std::string>{"qvss.proto", "data.proto", "job.proto", "management.proto",
                                             "public.proto", "cluster.proto"}));
  // The health schema has its own accessor and must stay out of the list above, which holds the
  // files of the api package alone.
  EXPECT_EQ(api::HealthSchemaFile()->name(), "grpc/health/v1/health.proto");
}

// Types and services are found under their full names, as reflection asks.
TEST(Descriptors, FullNamesResolve) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // A sample and not the full set, with at least one message from each of the seven schema files,
  // so a file missing from the binary fails here too.
  for (const char* m : {"api.ConnectRequest", "api.Row", "api.DBValue", "api.StartAllJobRequest",
                        "api.DryrunResponse", "api.VersionResponse", "api.JobInfo", "api.StopJobResponse",
                        "api.WorkerJob", "api.Instance", "grpc.health.v1.HealthCheckResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(m), nullptr) << m;
  }
  // These are the four enums declared at file level. ServingStatus is nested in a message and is
  // covered by the dump of its file.
  for (const char* e : {"api.RelationType", "api.Operation", "api.HistoryRequestMode", "api.JobStatusCode"}) {
    EXPECT_NE(pool->FindEnumTypeByName(e), nullptr) << e;
  }
  // Each service is paired with the file that must declare it. Both cluster services come from
  // cluster.proto, so a service moved to another file fails even though its full name still
  // resolves.
  const char* services[][2] = {{"api.Qvss", "qvss.proto"},           {"api.JobService", "job.proto"},
                               {"api.ManagementService", "management.proto"}, {"api.Public", "public.proto"},
                               {"api.Cluster", "cluster.proto"},     {"api.ClusterManagement", "cluster.proto"}};
  for (const auto& s : services) {
    const auto* sd = pool->FindServiceByName(s[0]);
    // A null descriptor must end the test before the next line asks it for its file.
    ASSERT_NE(sd, nullptr) << s[0];
    // The declaring file is what a reflection client receives when it asks for a service by name,
    // so the name alone is not enough to check.
    EXPECT_EQ(sd->file()->name(), s[1]);
  }
}

}  // namespace

// The client's texts that scripts and users read: result tables, list rows,
// progress rows, times and durations, the dry-run object, the job name rule
// and the start options built from the reset flags. Pure functions, so that
// the commands only call and print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/timestamp.pb.h>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/server/api/proto/cluster.pb.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/proto/public.pb.h"

namespace cmd {

// "too many force reset flags"
extern const qv::Status errMsgTooManyForceResets;

// The job name sent with a submit or a dry run: `name` when not empty, else
// the last path element of `file` without its extension (the text from its
// last dot): jobs/orders.yaml gives "orders", a.b.yml "a.b", ".yaml" "".
std::string determineJobName(const std::string& file, const std::string& name);

// The reset flags of a start, in the order they are counted.
struct ResetFlags {
  bool earliest = false;
  bool latest = false;
  std::string timestamp;  // sent as given; empty: not set
};
// No flag: no reset; one: that reset; two or more: errMsgTooManyForceResets.
qv::Result<std::optional<api::KafkaReset>> newKafkaReset(const ResetFlags& flags);

// The terminal columns that UTF-8 `text` takes: one per character, two for
// the wide East Asian ones and emoji, none for combining marks; a byte that
// is not part of a well-formed sequence takes one.
size_t DisplayWidth(std::string_view text);

// Rows (the header first) with each column padded to its width, or to one
// blank more than its longest value, so long values never run into the next
// column; the last column is not widened.
std::string AlignedTable(const std::vector<size_t>& widths, const std::vector<std::vector<std::string>>& rows);

// The result table of start and stop with --all and of remove: a header,
// then the successful and the failed entries, "%-36s%-36s%-8s%s\n" each
// while the names and ids fit (AlignedTable).
std::string FormatResp(const google::protobuf::RepeatedPtrField<api::JobResponse>& success,
                       const google::protobuf::RepeatedPtrField<api::JobResponse>& failed);

// The columns of one `list job` row: name, id, host, port, database,
// schema, table, topic and status, from the job's YAML text (either
// dialect); a text that does not parse is the error.
qv::Result<std::vector<std::string>> ListJobFields(const api::JobInfo& job);
// The `list job` table: the header, then one line per row of fields. A
// column is as wide as its usual width (36 for names and ids, 16 for hosts,
// ...) or one blank wider than its longest value, so long values never run
// into the next column.
std::string ListJobTable(const std::vector<std::vector<std::string>>& rows);

// The header and the rows of `list instance`, sorted by id.
std::string ListInstanceHeader();
std::string ListInstanceRow(const api::Instance& in);
// "5000[grpc],8080[qvfdist]" from the non-zero ports, in that order.
std::string PortText(const api::Instance& in);
// Seconds as hours, minutes and seconds: 45s, 2m5s, 1h0m0s, 0s.
std::string AgeText(int64_t seconds);
// "coordinator", "worker" or "unknown".
std::string ClusterRoleText(int32_t role);

// Time texts, all in UTC. A missing time reads as the Unix epoch.
// yyyymmdd HH:MM:SS.fffff (progress rows)
std::string ProgressTime(const google::protobuf::Timestamp* ts);
// RFC 3339 with the fraction that is needed ("2026-01-02T03:04:05.5Z").
std::string RFC3339Time(const google::protobuf::Timestamp& ts);
// "2026-01-02 03:04:05.5 +0000 UTC"
std::string LongTime(const google::protobuf::Timestamp* ts);

// The progress headers, without a line end.
std::string ProgressHeader(bool by_partition);
// The rows of one progress reply: one per partition that read something,
// or one statistics row over those partitions (none for a reply without
// partition records).
std::vector<std::string> ProgressRows(const api::GetCurrentProgressResponse& reply, bool by_partition);

// "Job %s, status %v, errmsg [%s], time %v" (a missing status: code 0, no message)
std::string StatusLine(const std::string& identifier, const api::JobStatus* status);

// One dry-run result as the server sends it (YAML with the keys jobid,
// jobname, jobtype and result).
struct DryRunObject {
  std::string JobID, JobName, JobType, Result;
  std::string ToString() const;
};
qv::Result<DryRunObject> ParseDryRunObject(const std::string& yaml);

// A job's YAML text with the value of every key that ends in "password",
// "secret" or "token" (any letter case) replaced by asterisks, nested values
// and block texts included.
std::string MaskJobSecrets(const std::string& yaml);

}  // namespace cmd

// Job identifiers, data-API request checks, open options and RPC status
// conversion.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv/context.h"

#include "qv/status.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/open_request.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/session.h"

namespace api {
namespace {

// Covers the order of preference in JobNameOrID: a non-empty name, then an id, then the empty
// text. The plural form must give the same answer for each element.
TEST(JobIdentifier, NameOrIDRule) {
  // Setting a oneof member to "" still selects it, so has_job_name() is true here. The lookup then
  // passes over the empty name, finds no id and ends at the empty text.
  JobIdentifier empty_name;
  empty_name.set_job_name("");
  JobIdentifier empty_id;
  empty_id.set_job_id("");
  struct Case {
    const char* what;
    JobIdentifier id;
    std::string want;
  };
  const Case cases[] = {
      {"name", JobIdentifierByName("nightly"), "nightly"},
      {"id", JobIdentifierByID("0a1b"), "0a1b"},
      {"name set to empty", empty_name, ""},
      {"id set to empty", empty_id, ""},
      {"neither member", JobIdentifier(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JobNameOrID(c.id), c.want) << c.what;

  // An absent identifier reads as the default instance.
  EXPECT_EQ(JobNameOrID(StartJobRequest().job_identifier()), "");

  ListJobRequest list;
  *list.add_job_identifiers() = JobIdentifierByName("a");
  *list.add_job_identifiers() = JobIdentifierByID("b");
  *list.add_job_identifiers() = JobIdentifierByName("a");
  // Adds an element with neither member set. It must yield "" and not be dropped, so that results
  // keep the positions of their identifiers.
  list.add_job_identifiers();
  // The second "a" stays: the list is neither sorted nor rid of duplicates, and four identifiers
  // give four texts.
  EXPECT_EQ(JobNamesOrIDs(list.job_identifiers()), (std::vector<std::string>{"a", "b", "a", ""}));
}

// Ids are decimal texts counted per issuer, starting at "1". MakeSession takes whatever id it is
// given, so "3" needs no earlier call to Next.
TEST(Session, IDsAreConsecutiveFromOne) {
  SessionIDIssuer issuer;
  EXPECT_EQ(issuer.Next(), "1");
  EXPECT_EQ(issuer.Next(), "2");
  EXPECT_EQ(MakeSession("3").id(), "3");
}

// Each request starts out incomplete and gains one field at a time, so every expectation pins both
// the error and its place in the order of checks.
TEST(Session, RequestChecks) {
  const Session s = MakeSession("1");
  WriteRequest write;
  EXPECT_TRUE(CheckWriteRequest(write).Is(ErrMissingSession));  // session first, rows second
  *write.mutable_session() = s;
  EXPECT_TRUE(CheckWriteRequest(write).Is(ErrMissingRows));
  // A default row is enough to pass: the check asks whether there are rows, not what they hold.
  write.add_rows();
  EXPECT_TRUE(CheckWriteRequest(write).ok());

  CloseRequest close;
  EXPECT_TRUE(CheckCloseRequest(close).Is(ErrMissingSession));
  *close.mutable_session() = s;
  EXPECT_TRUE(CheckCloseRequest(close).ok());

  ListSchemaRequest schemas;
  EXPECT_TRUE(CheckListSchemaRequest(schemas).Is(ErrMissingSession));

  ListTableRequest tables;
  // With the schema present, the missing session is the only possible complaint.
  tables.set_schema("public");
  EXPECT_TRUE(CheckListTableRequest(tables).Is(ErrMissingSession));
  *tables.mutable_session() = s;
  // The schema was set above, so it has to be cleared before its own check can fail.
  tables.clear_schema();
  EXPECT_TRUE(CheckListTableRequest(tables).Is(ErrMissingSchema));

  DescribeTableRequest describe;
  *describe.mutable_session() = s;
  // The session is already set, so the schema name is the next thing asked for, and the table name
  // comes after it.
  EXPECT_TRUE(CheckDescribeTableRequest(describe).Is(ErrMissingSchemaName));
  describe.set_schemaname("public");
  EXPECT_TRUE(CheckDescribeTableRequest(describe).Is(ErrMissingTableName));
  describe.set_tablename("t");
  EXPECT_TRUE(CheckDescribeTableRequest(describe).ok());

  ConnectRequest connect;
  EXPECT_TRUE(CheckConnectRequest(connect).Is(ErrMissingUsername));
  connect.set_username("u");
  // The timeout is still unset here, and that is accepted; only the negative value below is
  // refused.
  EXPECT_TRUE(CheckConnectRequest(connect).ok());
  connect.set_sessiontimeout(-1);
  EXPECT_TRUE(CheckConnectRequest(connect).Is(ErrNegativeSessionTimeout));

  // What the caller sees: the bare text under InvalidArgument.
  const grpc::Status wire = ToGrpcStatus(ErrNegativeSessionTimeout);
  EXPECT_EQ(wire.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(wire.error_message(), "session timeout should be >=0");
  // An unknown session answers Internal, not InvalidArgument, and its id is appended to the text:
  // "7" gives "session not exists: 7".
  const grpc::Status gone = ToGrpcStatus(SessionNotExists("7"));
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(gone.error_message(), "session not exists: 7");
}

// Kinds are matched exactly and in lower case, so "TABLE" falls to Other just as an unlisted kind
// or an empty one does.
TEST(Session, RelationTypeOfKind) {
  const std::pair<const char*, RelationType> cases[] = {
      {"table", Table},    {"view", View},   {"index", Index}, {"sequence", Sequence},
      {"special", Special}, {"matview", Other}, {"", Other},    {"TABLE", Other},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(RelationTypeOfKind(kind), want) << kind;
  // Pins the number behind Other, which a renumbering of the enum would otherwise change
  // unnoticed.
  EXPECT_EQ(static_cast<int>(Other), 255);
}

// A request that already passes the session check, so that a test reaches the option and format
// logic behind it.
OpenRequest WithSession() {
  OpenRequest req;
  req.mutable_session()->set_id("1");
  return req;
}

// Builds requests that fail at successive checks. Each Case holds its own copy of the request, so
// changing r after a push_back leaves the earlier cases as they were.
TEST(OpenRequest, ChecksInOrder) {
  struct Case {
    const char* what;
    OpenRequest req;
    const qv::Status* want;  // null: passes
  };
  std::vector<Case> cases;
  {
    OpenRequest r;
    // The insert option is complete, which leaves the absent session as the only reason to fail.
    r.mutable_insertoption()->add_insertcolumns("a");
    cases.push_back({"no session", r, &ErrMissingSession});
  }
  cases.push_back({"no option", WithSession(), &ErrOptionNotProvided});
  {
    OpenRequest r = WithSession();
    // Calling the mutable accessor is enough to select the alternative. The option is then present
    // with an empty column list, which is a different failure from having no option.
    r.mutable_insertoption();
    cases.push_back({"insert without columns", r, &ErrInsertColumnsNotProvided});
    r.mutable_insertoption()->add_insertcolumns("a");
    cases.push_back({"insert", r, nullptr});
  }
  {
    OpenRequest r = WithSession();
    r.mutable_updateoption();
    cases.push_back({"update without lists", r, &ErrMatchColumnsNotProvided});
    r.mutable_updateoption()->add_matchcolumns("id");
    cases.push_back({"update without update columns", r, &ErrUpdateColumnsNotProvided});
    r.mutable_updateoption()->add_updatecolumns("v");
    cases.push_back({"update", r, nullptr});
  }
  {
    OpenRequest r = WithSession();
    // All three merge lists are empty here, so the error returned shows which is checked first:
    // insert, then match, then update columns.
    r.mutable_mergeoption();
    cases.push_back({"merge without lists", r, &ErrMergeInsertColumnsNotProvided});
    r.mutable_mergeoption()->add_insertcolumns("id");
    cases.push_back({"merge without match", r, &ErrMergeMatchColumnsNotProvided});
    r.mutable_mergeoption()->add_matchcolumns("id");
    cases.push_back({"merge without update", r, &ErrMergeUpdateColumnsNotProvided});
    r.mutable_mergeoption()->add_updatecolumns("v");
    cases.push_back({"merge", r, nullptr});
  }
  for (const auto& c : cases) {
    const qv::Status got = CheckOpenRequest(c.req);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.message();
    } else {
      EXPECT_TRUE(got.Is(*c.want)) << c.what << ": " << got.message();
      // Every refusal must also reach the client as InvalidArgument, whichever check produced it.
      EXPECT_EQ(ToGrpcStatus(got).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    }
  }
  // Merge has its own texts with a "merge" prefix, which tell its missing lists apart from those
  // of a plain insert or update.
  EXPECT_EQ(ErrMergeInsertColumnsNotProvided.message(), "merge InsertColumns not provided");
  EXPECT_EQ(ErrOptionNotProvided.message(), "Option not provided");
}

// One request is reused throughout: selecting a oneof alternative clears the one before, so each
// name reflects the latest call.
TEST(OpenRequest, FormatAndOperationNames) {
  OpenRequest r = WithSession();
  EXPECT_EQ(OpenFormatName(r), "PROTOBUF");  // no alternative set
  r.set_proto("");
  EXPECT_EQ(OpenFormatName(r), "PROTOBUF");
  r.mutable_avro();
  EXPECT_EQ(OpenFormatName(r), "AVRO");
  EXPECT_EQ(r.proto(), "");  // another alternative set
  r.mutable_binary();
  EXPECT_EQ(OpenFormatName(r), "BINARY");
  r.mutable_csv();
  EXPECT_EQ(OpenFormatName(r), "CSV");
  r.mutable_delimited();
  EXPECT_EQ(OpenFormatName(r), "DELIMITED");
  r.mutable_json();
  EXPECT_EQ(OpenFormatName(r), "JSON");
  r.mutable_custom();
  EXPECT_EQ(OpenFormatName(r), "CUSTOM");

  // Format and Option are separate oneofs. The custom format chosen above does not count as an
  // operation, so the name is still empty.
  EXPECT_EQ(OpenOperationName(r), "");
  r.mutable_insertoption();
  EXPECT_EQ(OpenOperationName(r), "insert");
  r.mutable_updateoption();
  EXPECT_EQ(OpenOperationName(r), "update");
  r.mutable_mergeoption();
  EXPECT_EQ(OpenOperationName(r), "merge");
}

TEST(OpenRequest, ErrorLimitText) {
  // A non-zero count wins over the percentage, so 5 with 10 gives "5" and the 10 is ignored.
  EXPECT_EQ(ErrorLimitText(5, 10), "5");
  EXPECT_EQ(ErrorLimitText(0, 1), "1%");
  EXPECT_EQ(ErrorLimitText(0, 0), "0");
  EXPECT_EQ(ErrorLimitText(1, 0), "1");  // refused later, by the job configuration

  OpenRequest r = WithSession();
  EXPECT_EQ(OpenErrorLimitText(r), "0");
  // Each step below selects another option, which discards the previous one with its limit: the 20
  // percent of the merge is gone once the update option is set.
  r.mutable_mergeoption()->set_errorlimitpercentage(20);
  EXPECT_EQ(OpenErrorLimitText(r), "20%");
  r.mutable_updateoption()->set_errorlimitcount(7);
  EXPECT_EQ(OpenErrorLimitText(r), "7");
  r.mutable_insertoption()->set_errorlimitcount(3);
  EXPECT_EQ(OpenErrorLimitText(r), "3");
}

// No options give an empty text, and the comma appears only between two options.
TEST(OpenRequest, CustomFormatterParams) {
  FormatCustom f;
  EXPECT_EQ(CustomFormatterParams(f), "");
  f.add_options("a");
  f.add_options("b");
  EXPECT_EQ(CustomFormatterParams(f), "a,b");
}

// Follows a status from gRPC into qv::Status, through ErrWrap and back. The code must survive
// while the message grows by one prefix for each wrap.
TEST(RpcStatus, CodesSurviveWrapping) {
  // A server answer: the code from the chain, the whole text as message.
  const qv::Status not_found = FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "Partition not found"));
  EXPECT_EQ(not_found.message(), "rpc error: code = NotFound desc = Partition not found");
  const grpc::Status answer = ToGrpcStatus(qv::ErrWrap(not_found, "GetJobPartitionStatus failed"));
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(answer.error_message(),
            "GetJobPartitionStatus failed: rpc error: code = NotFound desc = Partition not found");

  // Plain failures, and codes that are no RPC codes, answer Unknown.
  const grpc::Status plain = ToGrpcStatus(qv::ErrWrap(qv::NewError("job not found in job manager"), "ListJobs failed"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "ListJobs failed: job not found in job manager");
  // 99 lies outside the gRPC status codes, so it cannot be passed on as one.
  EXPECT_EQ(ToGrpcStatus(qv::NewError("odd", 99)).error_code(), grpc::StatusCode::UNKNOWN);

  // A cancelled or expired context among the causes.
  auto cancelled = qv::WithCancel(qv::Context::Background());
  // The context has to be cancelled before Err() is read below, since that error is the cause
  // being wrapped.
  cancelled.Cancel();
  const grpc::Status c = ToGrpcStatus(qv::ErrWrap(cancelled.ctx.Err(), "WaitJob rpc failed"));
  EXPECT_EQ(c.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(c.error_message(), "WaitJob rpc failed: context canceled");
  auto expired = qv::WithTimeout(qv::Context::Background(), std::chrono::nanoseconds(1));
  // Waits for the one-nanosecond timeout to end the context, so that Err() holds the expiry when
  // it is read.
  expired.ctx.Wait();
  EXPECT_EQ(ToGrpcStatus(qv::ErrWrap(expired.ctx.Err(), "x")).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // Success must stay success in both directions.
  EXPECT_TRUE(ToGrpcStatus(qv::Status::OK()).ok());
  EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok());
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // A code without a name is shown by its number, so 42 reads "Code(42)".
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace api

// The remote cluster a proxy in remote mode plays: parallel retrieve cursors
// whose rows are dealt over K endpoints, the endpoints' registry, and the
// statement forms that sessions and endpoint connections speak.
//
// A session's "DECLARE c PARALLEL RETRIEVE CURSOR FOR q" declares an ordinary
// cursor c, which the proxy reads to its end in the declaring session and
// deals by a hash of each row over the endpoints; "SHOW qv_session_id"
// answers the session's id and pg_catalog.qv_endpoints lists the session's
// endpoints (the proxy replaces the name by the rows). CLOSE c, or the end
// of the transaction, drops them. An endpoint connection logs in with the
// endpoint's user and token and reads its rows with
// "RETRIEVE n FROM ENDPOINT name" (RETRIEVE ALL reads the rest).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvproxy {

struct ParallelCursor {
  std::string name;      // the cursor name as written
  std::string declare;   // the ordinary DECLARE that replaces the statement
};

// "DECLARE name PARALLEL RETRIEVE CURSOR FOR query", or nothing.
std::optional<ParallelCursor> ParseParallelRetrieve(std::string_view sql);

// The cursor that "CLOSE name" closes ("" for CLOSE ALL), or nothing.
std::optional<std::string> ParseClose(std::string_view sql);

struct RetrieveRequest {
  int64_t count = -1;  // -1: ALL
  std::string endpoint;
};

// "RETRIEVE n|ALL FROM ENDPOINT name", or nothing.
std::optional<RetrieveRequest> ParseRetrieve(std::string_view sql);

// The text with "SHOW qv_session_id" answered as a query of `session_id`,
// and every reference to [pg_catalog.]qv_endpoints replaced by
// `endpoints_sql` (a parenthesised row source), and to
// [pg_catalog.]qv_segment_configuration by `segments_sql` when given;
// unchanged when it has none.
std::string RewriteForRemote(std::string_view sql, int64_t session_id, const std::string& endpoints_sql,
                             const std::string& segments_sql = "");

// One endpoint of a parallel retrieve cursor.
struct Endpoint {
  int index = 0;           // which endpoint listener serves it
  std::string name;        // endpointname: the same for all endpoints of a cursor
  std::string token;       // auth_token: 64 hex digits
  std::string user;        // the declaring session's user
  int64_t session = 0;     // sessionid
  std::string cursor;      // cursorname
  std::vector<uint8_t> row_description;        // the cursor's RowDescription message
  std::deque<std::vector<uint8_t>> rows;       // DataRow messages not yet retrieved
  bool gone = false;       // dropped by CLOSE or transaction end
};

// The endpoints of every session of one proxy (used on one thread).
class EndpointRegistry {
 public:
  struct Options {
    int endpoints = 1;               // K
    std::vector<int> ports;          // port of endpoint listener i
    std::string host = "127.0.0.1";
    bool long_names = false;         // test switch: names of 100 characters
    bool no_rows = false;            // test switch: qv_endpoints lists nothing
    int segments = 2;                // primary segments of the cluster
    std::string token_file;          // when set, every token issued is appended to it (mode 0600)
  };
  explicit EndpointRegistry(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // Registers the K endpoints of a cursor and deals `rows` over them by a
  // hash of each row.
  void Declare(int64_t session, const std::string& user, const std::string& cursor,
               std::vector<uint8_t> row_description, std::vector<std::vector<uint8_t>> rows);

  // Drops a session's endpoints of `cursor` ("": all of the session's).
  void Drop(int64_t session, const std::string& cursor);

  // The row source listing a session's endpoints, for RewriteForRemote.
  std::string EndpointsSql(int64_t session) const;

  // The row source of qv_segment_configuration: the coordinator (content
  // -1) and the primary segments 0..segments-1, for RewriteForRemote.
  std::string SegmentConfigurationSql() const;

  // The live endpoint of listener `index` for `user` whose token equals
  // `password` (compared in constant time), or null.
  std::shared_ptr<Endpoint> Authenticate(int index, const std::string& user, const std::string& password) const;

 private:
  void RecordToken(const std::string& token) const;

  Options options_;
  std::map<std::string, std::shared_ptr<Endpoint>> by_name_;  // by "name/index"
};

// 32 random bytes as 64 lower-case hex digits.
std::string NewToken();

}  // namespace qvproxy

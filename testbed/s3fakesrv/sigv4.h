// Request parsing and SigV4 checking of s3fake, the testbed's S3 endpoint.
// Kept apart from the server so that a fuzz target can drive it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace s3fake {

struct Target {
  std::string path;                                         // decoded
  std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
};

// Splits a request target into its decoded path and query; nullopt when a
// percent escape is malformed.
std::optional<Target> ParseTarget(const std::string& target);

// The AWS URI encoding: unreserved characters kept, the rest %XX; '/' kept
// when keep_slash.
std::string UriEncode(const std::string& s, bool keep_slash);

struct Authorization {
  std::string access_key;
  std::string date;     // yyyymmdd of the scope
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;  // lower case, as listed
  std::string signature;                    // hex
};

// Parses "AWS4-HMAC-SHA256 Credential=K/D/R/S/aws4_request,
// SignedHeaders=a;b, Signature=hex"; nullopt when it is not of that form.
std::optional<Authorization> ParseAuthorization(const std::string& value);

struct Request {
  std::string method;
  std::string target;                          // as received
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Credentials {
  std::string access_key;
  std::string secret;
  std::string token;  // empty: none expected
  std::string region;  // the region requests must be signed for; empty: any
};

// An S3 error: HTTP status and error code.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

// Checks the request's signature; nullopt when it holds. `now` is the time
// as yyyymmddThhmmssZ; dates more than 15 minutes away are refused.
std::optional<Refusal> CheckSignature(const Request& req, const Credentials& creds, const std::string& now);

// The signature of a request for the given signed headers (for tests and
// the fuzz target).
std::string Sign(const Request& req, const std::vector<std::string>& signed_headers, const std::string& secret,
                 const std::string& scope_date, const std::string& region, const std::string& service);

}  // namespace s3fake

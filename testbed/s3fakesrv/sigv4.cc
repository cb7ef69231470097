/*
 * Checks AWS Signature Version 4 by computing the signature of a request again and comparing it
 * with the one the client sent. CheckSignature is the way in: it takes the Authorization header
 * apart, tests the region, access key, date and payload hash, and then has Sign compute the
 * expected value. Sign hashes a canonical text of the request, built with ParseTarget and
 * UriEncode, under a key derived from the secret. Header names in a request must already be lower
 * case, as they are looked up that way. The functions keep no state between calls.
 */
#include "testbed/s3fakesrv/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace s3fake {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding, and gives nothing if an escape is cut short or holds a character that
// is no hex digit, so that a malformed target is refused instead of guessed at.
std::optional<std::string> Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign: "%41" passes, "%4" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The digits are lower case because signatures and hashes are compared as text, byte by byte.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return Hex(md, sizeof md);
}

// Gives the raw 32 bytes, not hex, because Sign uses each result as the next key. The length is
// passed on explicitly since the bytes may include NUL.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A header value as signed: trimmed, inner runs of blanks made one.
std::string CanonicalValue(const std::string& v) {
  // Tabs become spaces and a blank after a blank is dropped, so "a", space, tab, space, "b" comes
  // out as "a b".
  std::string t = Trim(v), out;
  for (char c : t) {
    if ((c == ' ' || c == '\t') && !out.empty() && out.back() == ' ') continue;
    out.push_back(c == '\t' ? ' ' : c);
  }
  return out;
}

// Seconds since the epoch of yyyymmddThhmmssZ, or -1.
long long ParseAmzDate(const std::string& s) {
  // The fixed length, the two letters and the digit test together ensure that the std::stoi calls
  // below get digits only and cannot throw.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return -1;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return -1;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(6, 2));
  tm.tm_hour = std::stoi(s.substr(9, 2));
  tm.tm_min = std::stoi(s.substr(11, 2));
  tm.tm_sec = std::stoi(s.substr(13, 2));
  // timegm reads the fields as UTC, where mktime would apply the local time zone and shift the
  // result.
  return static_cast<long long>(timegm(&tm));
}

// Builds the text that both sides hash: method, path, query, signed headers, their names and the
// payload hash, separated by newlines. It has to match the client's text byte for byte, since any
// difference changes the whole signature.
std::string CanonicalRequest(const Request& req, const std::vector<std::string>& signed_headers) {
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  auto target = ParseTarget(req.target);
  std::string out = req.method + "\n";
  // The path is decoded and encoded again, so the client's choice of escapes does not matter:
  // "%7E" and "~" both end up as "~".
  out += UriEncode(target ? target->path : raw_path, true) + "\n";
  std::vector<std::pair<std::string, std::string>> q;
  if (target)
    for (const auto& [k, v] : target->query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // The order is that of the encoded names, then of the values, so sorting has to follow the
  // encoding.
  std::sort(q.begin(), q.end());
  for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "") + q[i].first + "=" + q[i].second;
  out += "\n";
  std::string names;
  for (const auto& h : signed_headers) {
    // A header that is listed as signed but absent from the request enters with an empty value.
    auto it = req.headers.find(h);
    out += h + ":" + (it == req.headers.end() ? "" : CanonicalValue(it->second)) + "\n";
    names += (names.empty() ? "" : ";") + h;
  }
  // Each header line already ends in a newline, so this one makes the empty line that closes the
  // header block.
  out += "\n" + names + "\n";
  // The hash is copied from the header rather than computed. CheckSignature has compared it with
  // the permitted values before it calls Sign.
  auto sha = req.headers.find("x-amz-content-sha256");
  out += sha == req.headers.end() ? "" : sha->second;
  return out;
}

}  // namespace

// Splits at the first question mark before decoding, so an encoded "%3F" stays part of the path.
// The server finds the file through the same function, so the path it serves is the path that was
// signed.
std::optional<Target> ParseTarget(const std::string& target) {
  Target t;
  size_t q = target.find('?');
  // A plus sign stands for itself in the path and for a space only in the query.
  auto path = Decode(std::string_view(target).substr(0, q), false);
  if (!path) return std::nullopt;
  t.path = *path;
  if (q == std::string::npos) return t;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs are skipped and a name without an equals sign gets an empty value: "a=1&&b"
    // gives a with "1" and b with an empty value, which is signed as "b=".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = Decode(pair.substr(0, eq), true);
    auto v = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    t.query.emplace_back(*k, *v);
  }
  return t;
}

// Escapes every byte outside the unreserved set, with the upper-case digits that the canonical
// form requires; a space becomes "%20", not a plus. Slashes stay in paths but are escaped in query
// names and values.
std::string UriEncode(const std::string& s, bool keep_slash) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char from a non-ASCII byte would index outside the digit
  // table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c == '/' && keep_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

// The three items may come in any order and unknown ones are ignored, but the result is empty
// unless all three are there.
std::optional<Authorization> ParseAuthorization(const std::string& value) {
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (value.compare(0, kAlgo.size(), kAlgo) != 0) return std::nullopt;
  Authorization a;
  bool cred = false, names = false, sig = false;
  std::string_view rest = std::string_view(value).substr(kAlgo.size());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = item.substr(0, eq), v = item.substr(eq + 1);
    if (key == "Credential") {
      std::vector<std::string> parts;
      size_t at = 0;
      for (size_t slash; (slash = v.find('/', at)) != std::string::npos; at = slash + 1)
        parts.push_back(v.substr(at, slash - at));
      parts.push_back(v.substr(at));
      // The credential is access key, date, region, service and the fixed ending, separated by
      // slashes. An access key that itself holds a slash gives more than five parts and is
      // refused.
      if (parts.size() != 5 || parts[4] != "aws4_request" || parts[1].size() != 8) return std::nullopt;
      a.access_key = parts[0];
      a.date = parts[1];
      a.region = parts[2];
      a.service = parts[3];
      cred = true;
    } else if (key == "SignedHeaders") {
      size_t at = 0;
      for (size_t semi; (semi = v.find(';', at)) != std::string::npos; at = semi + 1)
        a.signed_headers.push_back(v.substr(at, semi - at));
      a.signed_headers.push_back(v.substr(at));
      // Upper-case names are refused because they would not be found among the lower-cased headers
      // of the request.
      for (const auto& h : a.signed_headers)
        if (h.empty() || std::any_of(h.begin(), h.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
          return std::nullopt;
      names = true;
    } else if (key == "Signature") {
      a.signature = v;
      sig = true;
    }
  }
  if (!cred || !names || !sig) return std::nullopt;
  return a;
}

// Computes the signature in hex for the given scope. The scope's date, region and service enter
// twice, in the signed text and in the key, so a signature holds for that scope only.
std::string Sign(const Request& req, const std::vector<std::string>& signed_headers, const std::string& secret,
                 const std::string& scope_date, const std::string& region, const std::string& service) {
  auto date = req.headers.find("x-amz-date");
  std::string scope = scope_date + "/" + region + "/" + service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + (date == req.headers.end() ? std::string() : date->second) + "\n" +
                        scope + "\n" + Sha256Hex(CanonicalRequest(req, signed_headers));
  // The order of these steps is fixed by the scheme: date, region, service, then the ending, each
  // result being the key of the next.
  std::string k = Hmac("AWS4" + secret, scope_date);
  k = Hmac(k, region);
  k = Hmac(k, service);
  k = Hmac(k, "aws4_request");
  std::string mac = Hmac(k, to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

// Returns nothing when the request is accepted, else the error to send. The order of the tests
// decides which error a client sees when several things are wrong.
std::optional<Refusal> CheckSignature(const Request& req, const Credentials& creds, const std::string& now) {
  // The pointer leads into the request's own header map, so no value is copied.
  auto header = [&](const char* name) -> const std::string* {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? nullptr : &it->second;
  };
  const std::string* auth_header = header("authorization");
  if (!auth_header) return Refusal{403, "AccessDenied", "Access Denied"};
  auto auth = ParseAuthorization(*auth_header);
  if (!auth) return Refusal{400, "AuthorizationHeaderMalformed", "The authorization header is malformed"};
  // Without a configured region any region is accepted.
  if (!creds.region.empty() && auth->region != creds.region)
    return Refusal{400, "AuthorizationHeaderMalformed",
                   "The authorization header is malformed; the region '" + auth->region + "' is wrong; expecting '" +
                       creds.region + "'"};
  if (auth->access_key != creds.access_key)
    return Refusal{403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."};
  const std::string* date = header("x-amz-date");
  const std::string* sha = header("x-amz-content-sha256");
  if (!date || !sha) return Refusal{400, "InvalidRequest", "x-amz-date and x-amz-content-sha256 are required"};
  long long t = ParseAmzDate(*date), n = ParseAmzDate(now);
  // The scope's date must be the day of x-amz-date, because the signing key is derived from the
  // scope's date.
  if (t < 0 || date->compare(0, 8, auth->date) != 0)
    return Refusal{400, "AuthorizationHeaderMalformed", "The authorization header's date is malformed"};
  // The clocks may differ by 15 minutes either way; exactly 900 seconds still passes.
  if (n - t > 900 || t - n > 900)
    return Refusal{403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."};
  // GET and HEAD carry no body: the hash must be that of the empty text.
  if (*sha != "UNSIGNED-PAYLOAD" && *sha != Sha256Hex(""))
    return Refusal{400, "XAmzContentSHA256Mismatch", "The provided x-amz-content-sha256 header does not match"};
  const auto& names = auth->signed_headers;
  auto signs = [&](const char* h) { return std::find(names.begin(), names.end(), h) != names.end(); };
  const std::string* token = header("x-amz-security-token");
  // Without a configured token, a request that brings one is refused. Otherwise the token must be
  // present, signed and equal. The sizes are compared first because CRYPTO_memcmp reads the same
  // number of bytes from both sides.
  bool token_ok = creds.token.empty() ? token == nullptr
                                      : token != nullptr && signs("x-amz-security-token") &&
                                            token->size() == creds.token.size() &&
                                            CRYPTO_memcmp(token->data(), creds.token.data(), token->size()) == 0;
  // The scope comes from the client's own header, so the result can match whatever region or
  // service it signed for.
  std::string expected = Sign(req, names, creds.secret, auth->date, auth->region, auth->service);
  // Host and date must be among the signed headers, or they could be changed without changing the
  // signature. CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool sig_ok = signs("host") && signs("x-amz-date") && auth->signature.size() == expected.size() &&
                CRYPTO_memcmp(auth->signature.data(), expected.data(), expected.size()) == 0;
  // A wrong token and a wrong signature get the same answer, so it does not show which one failed.
  if (!token_ok || !sig_ok)
    return Refusal{403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided."};
  return std::nullopt;
}

}  // namespace s3fake

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// An access key pair of an S3-compatible store. Never written to a log.
struct S3Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
};

// One request to sign in its query string.
struct S3Request {
  std::string method;
  // The Host header as the request will carry it.
  std::string host;
  // The absolute path, not yet encoded: "/<bucket>/<key>" or "/<key>".
  std::string path;
  // Parameters besides the signature's own, not yet encoded ("uploads" has an empty value).
  std::vector<std::pair<std::string, std::string>> query;
  // Headers the request must carry exactly, besides Host: names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The encoding of Signature Version 4: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper case),
// '/' kept when `keepSlash`.
std::string s3UriEncode(std::string_view text, bool keepSlash);
// The key Signature Version 4 signs with, for one day (YYYYMMDD), region and service.
std::string s3SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service);
// The path and query of a request presigned with Signature Version 4 (X-Amz-* parameters,
// UNSIGNED-PAYLOAD), valid `expiresSeconds` from `amzDate` (YYYYMMDDTHHMMSSZ).
std::string s3PresignV4(const S3Request& request, const S3Credentials& credentials,
                        std::string_view region, std::string_view amzDate,
                        std::int64_t expiresSeconds);
// The same with Signature Version 2 (AWSAccessKeyId, Expires in seconds since 1970, Signature),
// which only test stores need. `resource` is "/<bucket>/<key>" whatever the addressing; the
// query's parameters are all sub-resources. Only the content type of `headers` is signed.
std::string s3PresignV2(const S3Request& request, const S3Credentials& credentials,
                        std::string_view resource, std::int64_t expires);

}  // namespace kivo

// Query-string signatures of S3 requests against the published examples of Signature Version 4
// (the presigned GET of the S3 documentation and the derived signing key of the general
// signing documentation) and the form of version 2 that test stores check.
#include "server/blobs/s3_signing.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "server/blobs/s3_blob_store.h"

namespace kivo {
namespace {

TEST(S3Signing, APresignedGetMatchesThePublishedExample) {
  const S3Request request{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}};
  const S3Credentials credentials{"AKIAIOSFODNN7EXAMPLE",
                                  "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  EXPECT_EQ(s3PresignV4(request, credentials, "us-east-1", "20130524T000000Z", 86400),
            "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Signing, TheSigningKeyMatchesThePublishedDerivation) {
  EXPECT_EQ(hexDigest(s3SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                   "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// A part's PUT: its sub-resources and exact headers are signed, in their sorted order, and every
// value is encoded as Signature Version 4 encodes it.
TEST(S3Signing, APartsPutSignsItsQueryAndHeadersInOrder) {
  const S3Request request{"PUT",
                          "s3.example.test",
                          "/bucket/account/object id",
                          {{"uploadId", "a/b+c="}, {"partNumber", "2"}},
                          {{"content-type", "application/octet-stream"},
                           {"content-length", "8388608"}}};
  const std::string signed_ =
      s3PresignV4(request, {"KEY", "SECRET"}, "eu-west-1", "20260101T120000Z", 900);
  EXPECT_TRUE(signed_.starts_with("/bucket/account/object%20id?X-Amz-Algorithm=")) << signed_;
  EXPECT_NE(signed_.find("&X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost&"),
            std::string::npos)
      << signed_;
  EXPECT_NE(signed_.find("&partNumber=2&uploadId=a%2Fb%2Bc%3D&X-Amz-Signature="),
            std::string::npos)
      << signed_;
  // Another length is another signature.
  S3Request longer = request;
  longer.headers[1].second = "8388609";
  EXPECT_NE(s3PresignV4(longer, {"KEY", "SECRET"}, "eu-west-1", "20260101T120000Z", 900),
            signed_);
}

// A whole object's PUT carries "If-None-Match: *" under its signature, so that the URL cannot
// write over the object once it is there; a part's PUT does not (storage joins parts itself).
TEST(S3Signing, AWholeObjectsPutIsSignedToWriteOnlyWhereNoObjectIs) {
  BlobConfig config;
  config.backend = BlobConfig::Backend::s3;
  config.s3Endpoint = "https://s3.example.test";
  config.s3Bucket = "bucket";
  S3BlobStore store(config, {"KEY", "SECRET"});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const PresignedRequest whole = store.presign({"PUT", "account/object", std::nullopt,
                                                std::nullopt, 100, 4'000'000'000});
  EXPECT_NE(whole.url.find("&X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost%3Bif-none-match&"),
            std::string::npos)
      << whole.url;
  EXPECT_EQ(whole.headers, (Headers{{"Content-Type", "application/octet-stream"},
                                    {"Content-Length", "100"},
                                    {"If-None-Match", "*"}}));
  const PresignedRequest part =
      store.presign({"PUT", "account/object", "U", 1, 100, 4'000'000'000});
  EXPECT_NE(part.url.find("&X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost&"),
            std::string::npos)
      << part.url;
  EXPECT_EQ(part.headers, (Headers{{"Content-Type", "application/octet-stream"},
                                   {"Content-Length", "100"}}));
}

// A device's URL is dated and ended on the clock the service gave it by, however far that clock
// stands from the machine's: valid from the time it was signed until its end, never a second
// less or more.
TEST(S3Signing, ADevicesURLIsDatedAndEndedOnTheServicesClock) {
  constexpr std::int64_t signedAt = 1'000'000'000;  // 2001-09-09T01:46:40Z
  const struct {
    const char* name;
    bool versionTwo;
    const char* expected;
  } cases[] = {
      {"version 4", false, "&X-Amz-Date=20010909T014640Z&X-Amz-Expires=900&"},
      {"version 2", true, "&Expires=1000000900&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobConfig config;
    config.backend = BlobConfig::Backend::s3;
    config.s3Endpoint = "https://s3.example.test";
    config.s3Bucket = "bucket";
    config.s3SignatureV2 = c.versionTwo;
    S3BlobStore store(config, {"KEY", "SECRET"});
    const PresignedRequest get = store.presign(
        {"GET", "account/object", std::nullopt, std::nullopt, 0, signedAt + 900, signedAt});
    EXPECT_NE(get.url.find(c.expected), std::string::npos) << get.url;
  }
}

TEST(S3Signing, VersionTwoSignsTheResourceWithItsSubResources) {
  const S3Request request{"PUT",
                          "s3.example.test",
                          "/bucket/key",
                          {{"partNumber", "1"}, {"uploadId", "U"}},
                          {{"content-type", "application/octet-stream"}}};
  // HMAC-SHA1 of "PUT\n\napplication/octet-stream\n1700000000\n/bucket/key?partNumber=1&uploadId=U"
  // under "secret", in base64.
  EXPECT_EQ(s3PresignV2(request, {"AK", "secret"}, "/bucket/key", 1'700'000'000),
            "/bucket/key?partNumber=1&uploadId=U&AWSAccessKeyId=AK&Expires=1700000000"
            "&Signature=zArqo1nyD8jFxHcrB7dmESboLb4%3D");
}

}  // namespace
}  // namespace kivo

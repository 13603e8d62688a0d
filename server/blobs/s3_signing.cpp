#include "server/blobs/s3_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "crypto/digest.h"

namespace kivo {

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string hmacSha1(std::string_view key, std::string_view message) {
  unsigned char code[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), code, &size);
  return std::string(reinterpret_cast<char*>(code), size);
}

std::string header(const S3Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return "";
}

}  // namespace

std::string s3UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string s3SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service) {
  const std::string day = hmacSha256("AWS4" + std::string(secret), date);
  const std::string inRegion = hmacSha256(day, region);
  const std::string inService = hmacSha256(inRegion, service);
  return hmacSha256(inService, "aws4_request");
}

std::string s3PresignV4(const S3Request& request, const S3Credentials& credentials,
                        std::string_view region, std::string_view amzDate,
                        std::int64_t expiresSeconds) {
  const std::string date(amzDate.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";

  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  headers.emplace_back("host", request.host);
  std::sort(headers.begin(), headers.end());
  std::string signedHeaders, canonicalHeaders;
  for (const auto& [name, value] : headers) {
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
    canonicalHeaders += name + ":" + value + "\n";
  }

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query)
    query.emplace_back(s3UriEncode(name, false), s3UriEncode(value, false));
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", s3UriEncode(credentials.accessKeyId + "/" + scope, false));
  query.emplace_back("X-Amz-Date", std::string(amzDate));
  query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  query.emplace_back("X-Amz-SignedHeaders", s3UriEncode(signedHeaders, false));
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [name, value] : query) {
    if (!canonicalQuery.empty()) canonicalQuery += '&';
    canonicalQuery += name + "=" + value;
  }

  const std::string path = s3UriEncode(request.path, true);
  const std::string canonicalRequest = request.method + "\n" + path + "\n" + canonicalQuery +
                                       "\n" + canonicalHeaders + "\n" + signedHeaders +
                                       "\nUNSIGNED-PAYLOAD";
  const std::string stringToSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope +
                                   "\n" + sha256Hex(canonicalRequest);
  const std::string signature = hexDigest(
      hmacSha256(s3SigningKey(credentials.secretAccessKey, date, region, "s3"), stringToSign));
  return path + "?" + canonicalQuery + "&X-Amz-Signature=" + signature;
}

std::string s3PresignV2(const S3Request& request, const S3Credentials& credentials,
                        std::string_view resource, std::int64_t expires) {
  std::vector<std::string> subresources;
  for (const auto& [name, value] : request.query)
    subresources.push_back(value.empty() ? name : name + "=" + value);
  std::sort(subresources.begin(), subresources.end());
  std::string signedResource(resource);
  for (std::size_t i = 0; i < subresources.size(); ++i)
    signedResource += (i == 0 ? "?" : "&") + subresources[i];
  const std::string stringToSign = request.method + "\n\n" + header(request, "content-type") +
                                   "\n" + std::to_string(expires) + "\n" + signedResource;
  const std::string signature =
      base64(hmacSha1(credentials.secretAccessKey, stringToSign));
  std::string out = s3UriEncode(request.path, true) + "?";
  for (const auto& [name, value] : request.query)
    out += value.empty() ? name + "&" : name + "=" + s3UriEncode(value, false) + "&";
  out += "AWSAccessKeyId=" + s3UriEncode(credentials.accessKeyId, false) +
         "&Expires=" + std::to_string(expires) + "&Signature=" + s3UriEncode(signature, false);
  return out;
}

}  // namespace kivo

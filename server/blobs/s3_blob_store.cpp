#include "server/blobs/s3_blob_store.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "crypto/digest.h"
#include "foundation/log.h"

namespace kivo {

namespace {

// The server's own requests to the store are valid this long.
constexpr std::int64_t kOwnRequestSeconds = 300;
constexpr time_t kStoreSeconds = 60;

std::string trimmed(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string amzDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// The text of the first element named `tag` in an XML answer.
std::optional<std::string> element(const std::string& xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = xml.find("</" + std::string(tag) + ">", start);
  if (end == std::string::npos) return std::nullopt;
  return xml.substr(start + open.size(), end - start - open.size());
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// A client for the store's host, connected where the settings say, trusting what they say.
std::unique_ptr<httplib::SSLClient> storeClient(const BlobConfig& config, const std::string& host) {
  std::string connectHost = host;
  int port = 443;
  if (config.s3ConnectTo) {
    const std::size_t colon = config.s3ConnectTo->rfind(':');
    connectHost = config.s3ConnectTo->substr(0, colon);
    if (colon != std::string::npos) port = std::atoi(config.s3ConnectTo->c_str() + colon + 1);
  }
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  if (connectHost != host) client->set_hostname_addr_map({{host, connectHost}});
  if (config.s3CaFile) client->set_ca_cert_path(config.s3CaFile->string());
  client->enable_server_certificate_verification(true);
  client->set_url_encode(false);
  client->set_connection_timeout(kStoreSeconds);
  client->set_read_timeout(kStoreSeconds);
  client->set_write_timeout(kStoreSeconds);
  // One TLS connection a thread, not one a call.
  client->set_keep_alive(true);
  return client;
}

std::atomic<std::uint64_t> storeSerials{0};

}  // namespace

S3Credentials loadS3Credentials(const BlobConfig& config) {
  S3Credentials out;
  if (config.s3CredentialsFile) {
    std::ifstream in(*config.s3CredentialsFile);
    if (!in)
      throw BlobStoreError("The S3 credentials file " + config.s3CredentialsFile->string() +
                           " cannot be read.");
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = trimmed(line.substr(0, equals));
      const std::string value = trimmed(line.substr(equals + 1));
      if (name == "access_key_id" || name == "aws_access_key_id") out.accessKeyId = value;
      if (name == "secret_access_key" || name == "aws_secret_access_key")
        out.secretAccessKey = value;
    }
    if (out.accessKeyId.empty() || out.secretAccessKey.empty())
      throw BlobStoreError("The S3 credentials file " + config.s3CredentialsFile->string() +
                           " needs access_key_id and secret_access_key lines.");
    return out;
  }
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (id == nullptr || secret == nullptr || *id == '\0' || *secret == '\0')
    throw BlobStoreError("The S3 backend needs --s3-credentials or AWS_ACCESS_KEY_ID and "
                         "AWS_SECRET_ACCESS_KEY.");
  return {id, secret};
}

S3BlobStore::S3BlobStore(const BlobConfig& config, S3Credentials credentials)
    : config_(config), serial_(++storeSerials), credentials_(std::move(credentials)) {
  const std::string endpointHost = config_.s3Endpoint.substr(std::string_view("https://").size());
  host_ = config_.s3VirtualHost ? config_.s3Bucket + "." + endpointHost : endpointHost;
}

S3BlobStore::~S3BlobStore() = default;

S3Request S3BlobStore::request(std::string method, const std::string& key,
                               std::vector<std::pair<std::string, std::string>> query) const {
  S3Request out;
  out.method = std::move(method);
  out.host = host_;
  out.path = config_.s3VirtualHost ? "/" + key : "/" + config_.s3Bucket + "/" + key;
  out.query = std::move(query);
  return out;
}

std::string S3BlobStore::sign(S3Request request, std::int64_t seconds) const {
  const std::int64_t now = nowSeconds();
  if (config_.s3SignatureV2) {
    const std::string key = config_.s3VirtualHost ? request.path.substr(1)
                                                  : request.path.substr(config_.s3Bucket.size() + 2);
    return s3PresignV2(request, credentials_, "/" + config_.s3Bucket + "/" + key, now + seconds);
  }
  return s3PresignV4(request, credentials_, config_.s3Region, amzDate(now), seconds);
}

PresignedRequest S3BlobStore::presign(const PresignedAccess& access) {
  std::vector<std::pair<std::string, std::string>> query;
  if (access.uploadId) {
    query.emplace_back("partNumber", std::to_string(*access.partNumber));
    query.emplace_back("uploadId", *access.uploadId);
  }
  S3Request signing = request(access.method, access.key, std::move(query));
  PresignedRequest out;
  if (access.method == "PUT") {
    signing.headers = {{"content-length", std::to_string(access.length)},
                       {"content-type", kOctetStream}};
    out.headers = {{"Content-Type", kOctetStream},
                   {"Content-Length", std::to_string(access.length)}};
    // A whole object is written once: the store refuses this URL's PUT onto an object already
    // there, a committed one above all, for as long as the URL stays valid.
    if (!access.uploadId) {
      signing.headers.emplace_back("if-none-match", "*");
      out.headers.emplace_back("If-None-Match", "*");
    }
  }
  out.url = "https://" + host_ + sign(signing, std::max<std::int64_t>(1, access.expires - nowSeconds()));
  return out;
}

httplib::SSLClient& S3BlobStore::client() {
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<httplib::SSLClient>> clients;
  std::unique_ptr<httplib::SSLClient>& client = clients[serial_];
  if (!client) client = storeClient(config_, host_);
  return *client;
}

S3BlobStore::Answer S3BlobStore::send(const S3Request& signing, const std::string& body) {
  httplib::SSLClient& client = this->client();
  const std::string target = sign(signing, kOwnRequestSeconds);
  httplib::Headers headers = {{"Host", host_}};
  std::string contentType;
  for (const auto& [name, value] : signing.headers)
    if (name == "content-type") contentType = value;

  const auto perform = [&] {
    if (signing.method == "POST") return client.Post(target, headers, body, contentType);
    if (signing.method == "DELETE") return client.Delete(target, headers);
    return client.Get(target, headers);
  };
  const httplib::Result result = perform();
  Answer answer;
  if (!result)
    throw BlobStoreError("The object store cannot be reached: " +
                         httplib::to_string(result.error()));
  answer.status = result->status;
  answer.body = result->body;
  return answer;
}

std::string S3BlobStore::createUpload(const std::string& key) {
  S3Request signing = request("POST", key, {{"uploads", ""}});
  signing.headers = {{"content-type", kOctetStream}};
  const Answer answer = send(signing);
  const std::optional<std::string> id = element(answer.body, "UploadId");
  if (answer.status != 200 || !id || id->empty())
    throw BlobStoreError("The object store did not start an upload: " +
                         std::to_string(answer.status));
  return *id;
}

bool S3BlobStore::completeUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           xmlEscaped(etags[i]) + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  S3Request signing = request("POST", key, {{"uploadId", uploadId}});
  signing.headers = {{"content-type", "application/xml"}};
  const Answer answer = send(signing, xml);
  // A store may answer 200 and still report a failure in the body.
  if (answer.status >= 500) throw BlobStoreError("The object store failed to join an upload.");
  return answer.status == 200 && answer.body.find("<Error>") == std::string::npos;
}

void S3BlobStore::abortUpload(const std::string& key, const std::string& uploadId) {
  const Answer answer = send(request("DELETE", key, {{"uploadId", uploadId}}));
  // A store that cannot drop uploads keeps their parts until its own lifecycle rule removes
  // them: nothing more can be done here.
  if (answer.status == 405 || answer.status == 501) {
    Log::of("server").notice("the object store cannot drop an upload; its lifecycle rule must");
    return;
  }
  if (answer.status != 204 && answer.status != 200 && answer.status != 404)
    throw BlobStoreError("The object store did not drop an upload: " +
                         std::to_string(answer.status));
}

std::optional<StoredObject> S3BlobStore::read(const std::string& key) {
  httplib::SSLClient& client = this->client();
  Sha256 sha;
  StoredObject out;
  int status = 0;
  const httplib::Result result = client.Get(
      sign(request("GET", key), kOwnRequestSeconds), httplib::Headers{{"Host", host_}},
      [&](const httplib::Response& response) {
        status = response.status;
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (status == 200) {
          sha.update(std::string_view(data, size));
          out.size += static_cast<std::int64_t>(size);
        }
        return true;
      });
  if (!result)
    throw BlobStoreError("The object store cannot be reached: " +
                         httplib::to_string(result.error()));
  if (status == 404) return std::nullopt;
  if (status != 200)
    throw BlobStoreError("The object store did not give an object: " + std::to_string(status));
  out.sha256 = hexDigest(sha.digest());
  return out;
}

void S3BlobStore::remove(const std::string& key) {
  const Answer answer = send(request("DELETE", key));
  if (answer.status != 204 && answer.status != 200 && answer.status != 404)
    throw BlobStoreError("The object store did not remove an object: " +
                         std::to_string(answer.status));
}

}  // namespace kivo

// The fixture "syncservice" as a C++ test that requires it sees it: the folder named by
// KIVO_SYNC_SERVICE_DIR, a service that answers over TLS only a client given the test CA, the
// object store reached under its host name through a connect-to entry, and the labels the
// service verifies with equal to the client's.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/protocol_labels.h"

namespace kivo {
namespace {

// An unset variable gives an empty path, because a path must not be built from a null pointer;
// SetUp turns the empty path into a failed test.
std::filesystem::path serviceDir() {
  const char* dir = std::getenv("KIVO_SYNC_SERVICE_DIR");
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

// Throws both when the file cannot be opened and when its content is not valid JSON, so a caller
// never goes on with a half-read document.
nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(in);
}

// `status` stays 0 when the transfer ends before an HTTP response arrives, as after a failed TLS
// handshake.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// `body` is sent only with POST. An empty `connectTo` leaves the address to normal name
// resolution.
struct Request {
  std::string method = "GET";
  std::string url;
  std::string caFile;  // empty: the system's store
  std::vector<std::string> headers;
  std::string body;
  std::string connectTo;
};

// libcurl may deliver one response in several pieces, none of them null-terminated, so each is
// appended by length. Returning any other count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* answer) {
  static_cast<Answer*>(answer)->body.append(data, size * count);
  return size * count;
}

// Transport errors come back in `Answer::code` instead of being thrown, which lets a test expect a
// failed handshake.
Answer perform(const Request& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // Appending to a non-empty list returns the same head. Without release(), reset() would free the
  // list it had just been given.
  for (const std::string& header : request.headers)
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(nullptr,
                                                                        curl_slist_free_all);
  // libcurl keeps only a pointer to this list and to the headers, so both have to live until the
  // transfer is over.
  if (!request.connectTo.empty())
    connectTo.reset(curl_slist_append(nullptr, request.connectTo.c_str()));
  Answer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; these options make it a real POST, even
  // with the empty body that echo() leaves. The body is not copied, and its explicit size allows
  // zero bytes in it.
  if (request.method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (!request.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  answer.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

class SyncServiceFixture : public ::testing::Test {
 protected:
  // A fatal failure here, or an exception from readJson, keeps the test body from running, so the
  // tests use `ready_` without checking it.
  void SetUp() override {
    ASSERT_FALSE(serviceDir().empty()) << "KIVO_SYNC_SERVICE_DIR is not set";
    ready_ = readJson(serviceDir() / "service.json");
  }

  Request echo() const {
    Request request;
    request.method = "POST";
    request.url = ready_["url"].get<std::string>() + "/test/echo";
    request.headers = {"X-Kivo-Control-Token: " + ready_["controlToken"].get<std::string>()};
    return request;
  }

  nlohmann::json ready_;
};

TEST_F(SyncServiceFixture, VerifiesWithTheClientsOwnLabels) {
  nlohmann::json labels = readJson(ready_["labelsFile"].get<std::string>());
  EXPECT_EQ(labels["request"], ProtocolLabels::request);
  EXPECT_EQ(labels["recovery"], ProtocolLabels::recovery);
}

TEST_F(SyncServiceFixture, AnswersOnlyAClientGivenTheTestCa) {
  Request trusted = echo();
  trusted.caFile = ready_["caFile"].get<std::string>();
  Answer answer = perform(trusted);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"ok", true}}));

  // The same request without the CA. As the first one succeeded, a failure here comes from trust
  // and not from a service that is down.
  answer = perform(echo());
  // The second code covers a machine whose default CA file cannot be loaded.
  EXPECT_TRUE(answer.code == CURLE_PEER_FAILED_VERIFICATION ||
              answer.code == CURLE_SSL_CACERT_BADFILE)
      << curl_easy_strerror(answer.code);
}

TEST_F(SyncServiceFixture, ReachesTheObjectStoreUnderItsHostName) {
  const nlohmann::json& objects = ready_["objectStore"];
  Request request;
  // The URL keeps the host name, so the certificate is checked against it, while the connect-to
  // entry changes only where the connection goes.
  request.url = "https://" + objects["host"].get<std::string>() + "/";
  request.caFile = ready_["caFile"].get<std::string>();
  request.connectTo = objects["connectTo"].get<std::string>();
  Answer answer = perform(request);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 403) << "an unsigned request is refused";
  EXPECT_NE(answer.body.find("AccessDenied"), std::string::npos);
}

}  // namespace
}  // namespace kivo

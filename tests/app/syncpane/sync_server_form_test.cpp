// The Sync tab's server form: the reasons an address is refused, what a check of the real sync
// server, of another HTTPS service and of a closed port answers, the certificate of a server
// with its own, and a server kept while the library is signed in.
#include "syncpane/sync_server_form.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/sync/sync_controller_fixture.h"
#include "syncpane/sync_settings_model.h"
#include "syncui/sync_services.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {
namespace {

using Outcome = SyncServerCheck::Outcome;
using Section = SyncSettingsModel::Section;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real server that the "syncserver" fixture runs, with its own certificate.
nlohmann::json realServer() {
  const char* folder = std::getenv("KIVO_SYNC_SERVER_DIR");
  if (!folder) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
  return nlohmann::json::parse(fileText(std::string(folder) + "/fixture.json"));
}

// What openssl prints as the file's SHA-256 fingerprint, "AB:CD:...".
std::string opensslFingerprint(const std::string& file) {
  FILE* out = ::popen(("openssl x509 -noout -fingerprint -sha256 -in '" + file + "'").c_str(), "r");
  std::string text;
  char buffer[256];
  while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
  if (out) ::pclose(out);
  const auto equals = text.find('=');
  if (equals == std::string::npos) return "";
  text = text.substr(equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class SyncServerFormTest : public SyncControllerTest {
 protected:
  // A controller with no server set, whose address changes are recorded.
  SyncController& unconfigured() {
    adjustServices_ = [this](SyncServices& s) {
      s.serviceURL.clear();
      s.changeAddress = [this](const std::string& url, const std::string& suffix,
                               const std::optional<std::string>& certificate) {
        changes_.push_back({url, suffix, certificate});
      };
    };
    return controller();
  }
  struct Change {
    std::string url;
    std::string suffix;
    std::optional<std::string> certificate;
  };
  std::vector<Change> changes_;
};

TEST(SyncServerAddressTest, EachRefusedAddressSaysWhy) {
  struct Case {
    const char* typed;
    const char* reason;  // a piece of the reason; none when the address is accepted
  } cases[] = {
      {"", "Enter the address"},
      {"http://sync.example.org", "https://"},
      {"HTTPS://sync.example.org", "https://"},
      {"sync.example.org", "https://"},
      {"https://me@sync.example.org", "user name"},
      {"https://me:pw@sync.example.org", "user name"},
      {"https://@sync.example.org", "user name"},
      {"https://sync.example.org/?", "query"},
      {"https://sync.example.org?a=1", "query"},
      {"https://sync.example.org#top", "fragment"},
      {"https://", "host"},
      {"https://:8443", "host"},
      {"https://sync.example.org/kivo", "path"},
      {"https://sync.example.org", nullptr},
      {"https://sync.example.org/", nullptr},
      {"https://127.0.0.1:8443", nullptr},
      {"https://[::1]:8443", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::optional<std::string> problem = syncServerAddressProblem(c.typed);
    if (!c.reason) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
  }
}

TEST_F(SyncServerFormTest, ARealServerIsSavedOnlyOnceReachedAndItsOwnCertificateChosen) {
  const nlohmann::json server = realServer();
  const std::string url = server["url"];
  const std::string caFile = server["caFile"];
  SyncController& sync = unconfigured();
  SyncSettingsModel model(&sync, clock_, main_);
  EXPECT_EQ(model.sections(), std::vector<Section>{Section::server})
      << "nothing but the server's address is asked for while none is set";

  SyncServerForm form(sync);
  EXPECT_FALSE(form.problem()) << "nothing typed yet says nothing";
  form.setAddress(url + "/?");
  EXPECT_TRUE(form.problem());
  EXPECT_FALSE(form.checkEnabled());
  form.setAddress(url);
  ASSERT_TRUE(form.checkEnabled());

  // The system's authorities alone do not know the server's own certificate.
  form.finishCheck(checkSyncServer(form.address(), form.beginCheck()));
  EXPECT_EQ(form.lastCheck()->outcome, Outcome::untrustedCertificate) << form.lastCheck()->message;
  EXPECT_FALSE(form.saveEnabled());

  EXPECT_FALSE(form.chooseCertificate("not a certificate"));
  EXPECT_FALSE(form.certificate());
  ASSERT_TRUE(form.chooseCertificate(fileText(caFile)));
  EXPECT_FALSE(form.lastCheck()) << "the verdict was of the system's authorities alone";
  EXPECT_EQ(form.fingerprint(), opensslFingerprint(caFile));
  EXPECT_FALSE(form.saveEnabled()) << "a check with another certificate does not stand";
  form.finishCheck(checkSyncServer(form.address(), form.beginCheck()));
  ASSERT_EQ(form.lastCheck()->outcome, Outcome::reachable) << form.lastCheck()->message;
  EXPECT_EQ(form.lastCheck()->objectStorageHostSuffix, "") << "its blobs are at its own address";
  form.setAddress("http" + url.substr(5));
  EXPECT_TRUE(form.problem());
  EXPECT_FALSE(form.lastCheck()) << "the verdict was of another address";
  form.setAddress(url + "/");
  EXPECT_FALSE(form.saveEnabled()) << "the check was of another text";
  form.setAddress(url);
  form.finishCheck(checkSyncServer(form.address(), form.beginCheck()));
  ASSERT_TRUE(form.saveEnabled());
  ASSERT_TRUE(form.save());

  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].url, url);
  EXPECT_EQ(changes_[0].certificate, fileText(caFile));
  EXPECT_EQ(sync.serviceURL(), url);
  EXPECT_EQ(defaults_.string(SyncServiceAddress::kServiceURLKey), url);
  EXPECT_EQ(defaults_.string(SyncServiceAddress::kCertificateKey), fileText(caFile));
  const std::vector<Section> shown = model.sections();
  EXPECT_NE(std::find(shown.begin(), shown.end(), Section::connectYourDevices), shown.end())
      << "signing in follows a saved server";
  EXPECT_FALSE(form.saveEnabled()) << "the saved server again is no change";

  // Back to the system's authorities only: saved without the certificate.
  form.forgetCertificate();
  form.finishCheck(checkSyncServer(form.address(), form.beginCheck()));
  EXPECT_EQ(form.lastCheck()->outcome, Outcome::untrustedCertificate);
}

TEST_F(SyncServerFormTest, AnotherServiceAndAClosedPortAreToldApart) {
  SyncController& sync = unconfigured();
  struct Case {
    std::string address;
    Outcome outcome;
  } cases[] = {
      // The local test service speaks the sync routes but is not the sync server program.
      {service().url(), Outcome::notSyncServer},
      {"https://127.0.0.1:1", Outcome::unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SyncServerForm form(sync);
    form.setAddress(c.address);
    // The test service's certificate is trusted in a test run, as the application's are.
    HttpsClientOptions session = form.beginCheck();
    session.extraTrustedCertificatesPEM = service().clientOptions().extraTrustedCertificatesPEM;
    form.finishCheck(checkSyncServer(form.address(), session));
    EXPECT_EQ(form.lastCheck()->outcome, c.outcome) << form.lastCheck()->message;
    EXPECT_FALSE(form.lastCheck()->message.empty());
    EXPECT_FALSE(form.saveEnabled());
  }
  EXPECT_TRUE(changes_.empty());
}

// A sync server of an earlier build, as far as its information goes: an HTTPS server of the
// test's own with the local service's certificate, answering GET /v1/server with `info` and
// every other request 404, and keeping the paths asked for.
class OlderServer {
 public:
  OlderServer(const nlohmann::json& info, const std::string& folder) : log_(folder + "/asked") {
    const char* service = std::getenv("KIVO_SYNC_SERVICE_DIR");
    if (!service) throw std::runtime_error("KIVO_SYNC_SERVICE_DIR is not set");
    const std::string script = folder + "/older_server.py";
    std::ofstream(script) << R"(import http.server, os, ssl, sys
folder, info, log = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
        found = self.command == "GET" and self.path == "/v1/server"
        body = info if found else b'{"error":"not_found"}'
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server-key.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print(os.getpid(), server.server_address[1], flush=True)
server.serve_forever()
)";
    const std::string command =
        "python3 '" + script + "' '" + service + "' '" + info.dump() + "' '" + log_ + "'";
    out_ = ::popen(command.c_str(), "r");
    if (!out_ || std::fscanf(out_, "%d %d", &pid_, &port_) != 2)
      throw std::runtime_error("the older server did not start");
  }
  ~OlderServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) ::pclose(out_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string asked() const { return fileText(log_); }

 private:
  std::string log_;
  FILE* out_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// A sync server of an earlier build (its information names no protocol, or an older one) is
// told as such and not saved, and signing in to it, even to make the account, is refused before
// anything is asked of it but its information.
TEST_F(SyncServerFormTest, AnOlderSyncServerIsToldToBeUpdatedFirst) {
  const nlohmann::json infos[] = {
      {{"service", "kivonotes-sync-server"}, {"objectStorageHostSuffix", nullptr}},
      {{"service", "kivonotes-sync-server"}, {"objectStorageHostSuffix", nullptr}, {"protocol", 1}},
      // One that lists no passkeys.
      {{"service", "kivonotes-sync-server"}, {"objectStorageHostSuffix", nullptr}, {"protocol", 2}},
  };
  int n = 0;
  for (const nlohmann::json& info : infos) {
    SCOPED_TRACE(info.dump());
    const std::string folder = temp_.path().string() + "/older-" + std::to_string(n++);
    std::filesystem::create_directories(folder);
    OlderServer older(info, folder);
    adjustServices_ = [&](SyncServices& s) {
      s.serviceURL = older.url();
      // The test service's certificate is trusted in a test run, as the application's are.
      s.checkSession = [this](const std::optional<std::string>&) {
        return service().clientOptions();
      };
    };
    SyncController& sync = controller();
    SyncServerForm form(sync);
    form.setAddress(older.url());
    HttpsClientOptions session = form.beginCheck();
    session.extraTrustedCertificatesPEM = service().clientOptions().extraTrustedCertificatesPEM;
    form.finishCheck(checkSyncServer(form.address(), session));
    EXPECT_EQ(form.lastCheck()->outcome, Outcome::olderServer);
    EXPECT_EQ(form.lastCheck()->message, sync_settings_texts::kUpdateServerFirst);
    EXPECT_FALSE(form.saveEnabled());

    bool done = false;
    sync.signIn(true, "setup-code", [&] { done = true; });
    waitFor([&] { return done; });
    EXPECT_EQ(sync.errorMessage(),
              std::optional<std::string>(sync_settings_texts::kUpdateServerFirst));
    EXPECT_EQ(older.asked(), "GET /v1/server\nGET /v1/server\n") << "nothing else was asked";
  }
}

TEST_F(SyncServerFormTest, ASignedInLibraryKeepsItsServerUntilSignedOut) {
  adjustServices_ = [this](SyncServices& s) {
    s.changeAddress = [this](const std::string& url, const std::string& suffix,
                             const std::optional<std::string>& certificate) {
      changes_.push_back({url, suffix, certificate});
    };
  };
  SyncController& sync = controller();
  readyAccount();
  const std::string before = sync.serviceURL();
  SyncServerForm form(sync);
  EXPECT_TRUE(form.signedIn());
  EXPECT_FALSE(form.editable());
  form.setAddress("https://other.example.org");
  EXPECT_FALSE(form.checkEnabled());
  EXPECT_FALSE(form.save());
  EXPECT_FALSE(sync.changeServer("https://other.example.org", "", std::nullopt));
  EXPECT_EQ(sync.serviceURL(), before);
  EXPECT_TRUE(changes_.empty());

  bool signedOut = false;
  sync.signOut([&] { signedOut = true; });
  waitFor([&] { return signedOut && !sync.busy(); });
  EXPECT_TRUE(form.editable());
  EXPECT_TRUE(sync.changeServer("https://other.example.org", "", std::nullopt));
  EXPECT_EQ(sync.serviceURL(), "https://other.example.org");
  ASSERT_EQ(changes_.size(), 1u);
}

}  // namespace
}  // namespace kivo

// The first account of an installation: registering needs the service's private setup code,
// which the caller hands over; without it the service refuses and nothing is saved. Runs on a
// sync service of its own, started with the tests' fixture script, so that no other test's
// account comes first.
#include <gtest/gtest.h>

#include "sync/http_sync_transport.h"
#include "sync/own_sync_service.h"
#include "sync/sync_enrollment.h"
#include "sync/sync_enrollment_support.h"

namespace kivo {
namespace {

using test::EnrollingDevice;
using test::SyncTestService;

template <class F>
std::optional<SyncHTTPError> httpError(F&& f) {
  try {
    f();
  } catch (const SyncHTTPError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(SyncFirstAccount, OnlyTheSetupCodeCreatesTheFirstAccount) {
  test::OwnSyncService own("kivo-sync-first-account");
  SyncTestService service;
  EnrollingDevice first(service);
  using Kind = SyncEnrollment::Kind;

  const SyncHTTPError refused = SyncHTTPError::server(403, "provisioning_required");
  EXPECT_EQ(httpError([&] { first.enrollment().begin(Kind::register_); }), refused);
  EXPECT_EQ(httpError([&] { first.enrollment().begin(Kind::register_, std::string(43, 'A')); }),
            refused);
  EXPECT_EQ(httpError([&] { first.enrollment().begin(Kind::login); }),
            SyncHTTPError::server(404, "account_not_found"))
      << "there is no account yet";
  EXPECT_EQ(first.store().saves(), 0);

  const SyncAuthFlow flow = first.enrollment().begin(Kind::register_, own.setupCode());
  const SyncCredentials credentials = first.enrollment().complete(first.continueLink(flow), flow);
  EXPECT_EQ(credentials.accountId, flow.accountId);
  EXPECT_EQ(first.store().stored(), credentials);

  // The account exists and holds this device.
  HTTPSyncTransport transport(service.url(), first.signingKey(),
                              std::make_shared<test::MemoryCredentialStore>(credentials),
                              service.clientOptions());
  const std::vector<SyncDeviceInfo> devices = transport.fetchDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, first.deviceId());
  transport.close();

  // Later accounts need no setup code.
  EnrollingDevice second(service);
  const SyncAuthFlow next = second.enrollment().begin(Kind::register_);
  EXPECT_NE(second.enrollment().complete(second.continueLink(next), next).accountId,
            credentials.accountId);
}

}  // namespace
}  // namespace kivo

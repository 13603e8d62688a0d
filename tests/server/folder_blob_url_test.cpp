// The URLs the server signs for blobs in its own folder allow one method on one object, until
// they expire.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/clock.h"
#include "server/blobs/folder_blob_store.h"
#include "server/http/object_routes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

constexpr const char* kOrigin = "https://blobs.notes.example";

// The path and query of a URL the store signed.
std::string targetOf(const PresignedRequest& request) {
  return request.url.substr(std::string(kOrigin).size());
}

TEST(FolderBlobUrlTest, AURLAllowsItsOwnObjectUntilItExpires) {
  test::TempDir temp;
  FolderBlobStore store(temp.path() / "blobs", kOrigin);
  constexpr std::int64_t now = 1'765'000'000;
  const std::string key = "account-a/object-1";
  const std::string get = targetOf(store.presign({"GET", key, {}, {}, 0, now + 900}));
  const std::string put = targetOf(store.presign({"PUT", key, {}, {}, 5000, now + 900}));
  const auto retarget = [&](const std::string& target, const std::string& other) {
    std::string out = target;
    out.replace(out.find(key), key.size(), other);
    return out;
  };

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::int64_t at;
    bool allowed;
  };
  const Case cases[] = {
      {"a download while it is valid", "GET", get, now, true},
      {"an upload while it is valid", "PUT", put, now + 899, true},
      {"a download at its expiry", "GET", get, now + 900, false},
      {"an upload after its expiry", "PUT", put, now + 3600, false},
      {"a download of another object of the account", "GET", retarget(get, "account-a/object-2"),
       now, false},
      {"an upload to another account's object", "PUT", retarget(put, "account-b/object-1"), now,
       false},
      {"an upload with another length", "PUT",
       [&] {
         std::string out = put;
         out.replace(out.find("length=5000"), 11, "length=5001");
         return out;
       }(),
       now, false},
      {"a download by an upload's URL", "GET", put, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PresignedAccess> access = store.check(c.method, c.target, c.at);
    ASSERT_EQ(access.has_value(), c.allowed);
    if (access) {
      EXPECT_EQ(access->key, key);
    }
  }
  // A URL signed by another folder's key allows nothing here.
  FolderBlobStore other(temp.path() / "other", kOrigin);
  EXPECT_FALSE(
      store.check("GET", targetOf(other.presign({"GET", key, {}, {}, 0, now + 900})), now));
}

// The server checks its URLs on the clock the service signs them by, never on a clock of its
// own: a service whose clock stands far from the machine's still serves its URLs until they end.
TEST(FolderBlobUrlTest, TheServerChecksAURLOnTheServicesClock) {
  test::TempDir temp;
  FolderBlobStore store(temp.path() / "blobs", kOrigin);
  ManualClock clock(Timestamp(std::chrono::seconds(1'000'000'000)));
  const std::int64_t signedAt = 1'000'000'000;
  const std::string key = "account-a/object-1";
  RequestHead get;
  get.method = "GET";
  get.target = targetOf(store.presign({"GET", key, {}, {}, 0, signedAt + 900}));
  RequestHead put;
  put.method = "PUT";
  put.target = targetOf(store.presign({"PUT", key, {}, {}, 5, signedAt + 900}));
  put.fields = {{"Content-Type", std::string(kOctetStream)}};
  put.contentLength = 5;
  EXPECT_TRUE(checkObjectGet(store, get, clock).refusal.has_value()) << "nothing stored yet";
  ASSERT_FALSE(checkObjectPut(store, put, clock).refusal.has_value());
  ASSERT_EQ(storeObject(store, *checkObjectPut(store, put, clock).access, "12345").status, 200);
  EXPECT_FALSE(checkObjectGet(store, get, clock).refusal.has_value());

  clock.advance(std::chrono::seconds(900));
  EXPECT_EQ(checkObjectGet(store, get, clock).refusal->status, 403);
  EXPECT_EQ(checkObjectPut(store, put, clock).refusal->status, 403);
}

}  // namespace
}  // namespace kivo

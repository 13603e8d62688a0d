#include "foundation/app_identity.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kivo;
using nlohmann::json;

TEST(AppIdentity, DevelopmentOnlyForTheDevIdentifierOrItsDottedChildren) {
  struct Case {
    std::optional<std::string> identifier;
    bool dev;
  } cases[] = {
      {"com.saltfernstudio.kivonotes.dev", true},
      {"com.saltfernstudio.kivonotes.dev.share", true},
      {"com.saltfernstudio.kivonotes.devtools", false},
      {"com.saltfernstudio.kivonotes", false},
      {"com.saltfernstudio.kivonotes.de", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppIdentity::isDevelopmentBundleIdentifier(c.identifier), c.dev)
        << c.identifier.value_or("<none>");
}

TEST(AppIdentity, DerivedIdentifiersDifferPerBuild) {
  AppIdentity production = AppIdentity::production;
  AppIdentity dev = AppIdentity::dev;
  EXPECT_EQ(production.libraryFolderName(), "Kivo Notes");
  EXPECT_EQ(dev.libraryFolderName(), "Kivo Notes Dev");
  EXPECT_EQ(dev.shareBundleIdentifier(), "com.saltfernstudio.kivonotes.dev.share");
  EXPECT_EQ(production.appGroupIdentifier("ABCDE12345"), "ABCDE12345.com.saltfernstudio.notes");
  EXPECT_EQ(dev.appGroupIdentifier("ABCDE12345"), "ABCDE12345.com.saltfernstudio.notes.dev");
  EXPECT_EQ(dev.keychainAccessGroup("ABCDE12345"), "ABCDE12345.com.saltfernstudio.kivonotes.dev");
  EXPECT_EQ(production.urlSchemes(), (std::vector<std::string>{"kivonotes", "morvelin"}));
  EXPECT_EQ(dev.urlSchemes(), (std::vector<std::string>{"kivonotes-dev", "morvelin-dev"}));
  // Both groups hang off the same resolved team.
  EXPECT_EQ(production.appGroupIdentifier(),
            AppIdentity::teamIdentifier() + ".com.saltfernstudio.notes");

  for (AppIdentity identity : AppIdentity::allCases)
    EXPECT_EQ(AppIdentity::fromRawValue(identity.rawValue()), identity);
  EXPECT_FALSE(AppIdentity::fromRawValue("Dev").has_value());
  EXPECT_EQ((std::unordered_set<AppIdentity>{production, dev, AppIdentity::dev}).size(), 2u);
}

TEST(AppIdentity, TeamIdentifierTakesTheFirstWellFormedSource) {
  const std::string builtIn(AppIdentity::kBuiltInTeamIdentifier);
  auto entitlement = [](json value) {
    return json{{"com.apple.application-identifier", std::move(value)}};
  };
  struct Case {
    const char* name;
    std::optional<json> entitlements;
    std::optional<json> information;
    std::string expected;
  } cases[] = {
      {"entitlement wins", entitlement("ABCDE12345.com.saltfernstudio.kivonotes"),
       json{{"KIVONOTES_TeamID", "ZZZZZ99999"}}, "ABCDE12345"},
      {"nine characters", entitlement("ABCDE1234.com.x"), json{{"KIVONOTES_TeamID", "ZZZZZ99999"}},
       "ZZZZZ99999"},
      {"lower case", entitlement("abcde12345.com.x"), json{{"KIVONOTES_TeamID", "ZZZZZ99999"}},
       "ZZZZZ99999"},
      {"no dot", entitlement("ABCDE12345"), json{{"KIVONOTES_TeamID", "ZZZZZ99999"}}, "ZZZZZ99999"},
      {"not text", entitlement(42), json{{"KIVONOTES_TeamID", "ZZZZZ99999"}}, "ZZZZZ99999"},
      {"key empty", std::nullopt, json{{"KIVONOTES_TeamID", ""}}, builtIn},
      {"key not text", std::nullopt, json{{"KIVONOTES_TeamID", 1234567890}}, builtIn},
      {"nothing", std::nullopt, std::nullopt, builtIn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppIdentity::resolveTeamIdentifier(c.entitlements, c.information), c.expected)
        << c.name;
  EXPECT_EQ(builtIn.size(), 10u);
  EXPECT_EQ(AppIdentity::resolveTeamIdentifier(std::nullopt, std::nullopt), builtIn);
}

TEST(ReleaseFeatures, SwitchIsOnOnlyForExactYesOrTrue) {
  struct Case {
    std::optional<json> information;
    bool on;
  } cases[] = {
      {json{{"KIVONOTES_SyncSetupAvailable", "YES"}}, true},
      {json{{"KIVONOTES_SyncSetupAvailable", true}}, true},
      {json{{"KIVONOTES_SyncSetupAvailable", false}}, false},
      {json{{"KIVONOTES_SyncSetupAvailable", "yes"}}, false},
      {json{{"KIVONOTES_SyncSetupAvailable", "1"}}, false},
      {json{{"KIVONOTES_SyncSetupAvailable", 1}}, false},
      {json::object(), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReleaseFeatures::syncSetupAvailable(c.information), c.on)
        << (c.information ? c.information->dump() : "<none>");
}

TEST(ReleaseFeatures, ContainerMustBeICloudAndTwoAsciiPieces) {
  struct Case {
    const char* container;
    bool valid;
  } cases[] = {
      {"iCloud.com.saltfernstudio", true},
      {"iCloud.com.salt-fern.notes2", true},
      {"iCloud.com", false},
      {"iCloud.com..notes", false},
      {"iCloud.com.notes.", false},
      {"iCloud..com", false},
      {"iCloud.com.salt_fern", false},
      {"iCloud.com.caf\xC3\xA9", false},
      {"icloud.com.saltfernstudio", false},
      {"com.saltfernstudio.notes", false},
  };
  for (const auto& c : cases) {
    json information{{"KIVONOTES_CloudKitContainer", c.container},
                     {"KIVONOTES_ICloudSyncAvailable", "YES"}};
    EXPECT_EQ(ReleaseFeatures::cloudKitContainer(information).has_value(), c.valid) << c.container;
    // CloudKit is offered only with a well-formed container, whatever the switch says.
    EXPECT_EQ(ReleaseFeatures::iCloudSyncAvailable(information), c.valid) << c.container;
  }
  EXPECT_FALSE(ReleaseFeatures::cloudKitContainer(json{{"KIVONOTES_CloudKitContainer", 7}}));
  EXPECT_FALSE(ReleaseFeatures::iCloudSyncAvailable(
      json{{"KIVONOTES_CloudKitContainer", "iCloud.com.saltfernstudio"},
           {"KIVONOTES_ICloudSyncAvailable", "NO"}}));
}

TEST(ReleaseFeatures, SyncServiceAddressIsTakenOnlyAsText) {
  struct Case {
    std::optional<json> information;
    std::optional<std::string> url;
    std::optional<std::string> suffix;
  } cases[] = {
      {json{{"KIVONOTES_SyncServiceURL", "https://sync.example"},
            {"KIVONOTES_ObjectStorageHostSuffix", ".objects.example"}},
       "https://sync.example", ".objects.example"},
      {json{{"KIVONOTES_SyncServiceURL", 443}, {"KIVONOTES_ObjectStorageHostSuffix", nullptr}},
       std::nullopt, std::nullopt},
      {json{{"KIVONOTES_SyncServiceURL", ""}}, "", std::nullopt},
      {json::array({"KIVONOTES_SyncServiceURL"}), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.information ? c.information->dump() : "<none>";
    EXPECT_EQ(ReleaseFeatures::syncServiceURL(c.information), c.url) << shown;
    EXPECT_EQ(ReleaseFeatures::objectStorageHostSuffix(c.information), c.suffix) << shown;
  }
}

TEST(AppIdentity, BuildInformationFileDecidesTheCurrentIdentity) {
  const ResourceBundle& bundle = coreResourceBundle();
  auto information = bundle.information();
  ASSERT_TRUE(information.has_value()) << bundle.folder;
  ASSERT_TRUE(information->contains("KIVONOTES_BundleIdentifier"));
  bool development = information->value("KIVONOTES_BuildConfiguration", "") == "development";
  EXPECT_EQ(AppIdentity::current() == AppIdentity::dev, development);
  EXPECT_EQ(AppIdentity::current().bundleIdentifier(),
            information->value("KIVONOTES_BundleIdentifier", ""));
  EXPECT_EQ(&ResourceBundle::main(), &coreResourceBundle());
}

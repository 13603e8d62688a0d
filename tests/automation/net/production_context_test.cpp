#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/locid.h>

#include <cstdlib>

#include "automation/base/automation_context.h"
#include "automation/base/automation_error.h"
#include "automation/net/https_fetcher.h"
#include "search/search_compiler.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

TEST(ProductionContext, IsBuiltOnceWithTheDefaultLimitsAndNoLocalDestination) {
  const AutomationContext& first = AutomationContext::productionContext();
  ::setenv("KIVO_PRODUCTION_CONTEXT_PROBE", "changed", 1);
  const AutomationContext copy = AutomationContext::productionContext();
  ::unsetenv("KIVO_PRODUCTION_CONTEXT_PROBE");
  EXPECT_EQ(&first, &AutomationContext::productionContext());
  EXPECT_EQ(copy.environment, first.environment);
  EXPECT_FALSE(first.environment.contains("KIVO_PRODUCTION_CONTEXT_PROBE"));
  // The snapshot holds what the process started with.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(first.environment.at("PATH"), path);
  EXPECT_EQ(first.maxAttachmentBytes, 104'857'600);
  EXPECT_EQ(first.production.root, AppPaths::defaultLibraryURL());

  const auto* fetcher = dynamic_cast<const HTTPSFetcher*>(first.fetcher.get());
  ASSERT_NE(fetcher, nullptr);
  EXPECT_EQ(fetcher->maxBytes, 104'857'600);
  EXPECT_EQ(fetcher->requestTimeout, 15);
  EXPECT_EQ(fetcher->totalTimeout, 30);
  EXPECT_EQ(fetcher->maxRedirects, 5);
  EXPECT_EQ(fetcher->lookup.gate, LookupGate::shared());
  // Nothing local is ever accepted outside tests.
  EXPECT_TRUE(fetcher->lookup.acceptedAddresses.empty());
}

// Read when first asked for, they are the system's time zone and locale.
TEST(ProductionContext, HasTheSystemsTimeZoneAndLocale) {
  const AutomationContext& context = AutomationContext::productionContext();
  EXPECT_EQ(context.timeZone, SearchCalendar::current().timeZone);
  EXPECT_EQ(context.locale, std::string(icu::Locale::getDefault().getName()));
  const AutomationContext copy = context;
  EXPECT_EQ(&copy.timeZone.get(), &context.timeZone.get());
}

TEST(IsolatedContext, ReadsNothingOfTheUsers) {
  const Timestamp instant{std::chrono::seconds(1'700'000'000)};
  const AutomationContext context = AutomationContext::isolated(instant);
  EXPECT_EQ(context.now(), instant);
  EXPECT_EQ(context.timeZone, "UTC");
  EXPECT_EQ(context.locale, "en_US_POSIX");
  EXPECT_TRUE(context.environment.empty());
  EXPECT_EQ(context.home, "/nonexistent/h");
  EXPECT_EQ(context.maxAttachmentBytes, 104'857'600);
  EXPECT_EQ(context.production.root.filename(), "Morvelin");
  const std::string folder = context.production.root.parent_path().filename().string();
  EXPECT_TRUE(folder.starts_with("morvelin-nowhere-")) << folder;
  EXPECT_FALSE(std::filesystem::exists(context.production.root.parent_path()));
  EXPECT_NE(AutomationContext::isolated(instant).production, context.production);
  EXPECT_EQ(test::errorOf<AutomationError>([&] { context.launcher("kivonotes://open"); }),
            AutomationError(ErrorCode::appUnavailable, "Kivo Notes could not be launched"));
}

}  // namespace
}  // namespace kivo

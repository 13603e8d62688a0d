#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>

#include "foundation/log.h"
#include "tests/voice/engine/engine_fixture.h"
#include "voice/voice_preflight.h"

namespace kivo {
namespace {

using Kind = VoiceAvailability::Kind;

// Answers as scripted and records what it was asked, in order.
class ScriptedChecks final : public VoicePreflighting {
 public:
  bool granted = true;
  std::vector<VoiceAvailability> answers;  // one per availability call; the last repeats
  bool downloadFails = false;
  std::vector<std::string> calls;

  void availability(const std::string& locale, std::function<void(VoiceAvailability)> done) override {
    calls.push_back("availability " + locale);
    const std::size_t i = std::min(asked_++, answers.size() - 1);
    done(answers[i]);
  }
  void requestMicrophoneAccess(std::function<void(bool)> done) override {
    calls.push_back("microphone");
    done(granted);
  }
  void downloadModel(const std::string& locale, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("download " + locale);
    done(downloadFails ? std::make_exception_ptr(std::runtime_error("offline")) : nullptr);
  }

 private:
  std::size_t asked_ = 0;
};

TEST(VoicePreflight, ChecksTheMicrophoneThenSpeechThenAsksAboutTheModel) {
  const VoiceAvailability missing = VoiceAvailability::needsModelDownload("en-US");
  struct Case {
    const char* what;
    bool granted;
    std::vector<VoiceAvailability> answers;
    std::optional<bool> userSays;  // nothing: never asked
    bool downloadFails;
    VoiceAvailability expected;
    bool failed;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"microphone refused", false, {VoiceAvailability::ready()}, {}, false,
       VoiceAvailability::microphoneDenied(), false, {"microphone"}},
      {"ready", true, {VoiceAvailability::ready()}, {}, false, VoiceAvailability::ready(), false,
       {"microphone", "availability en_GB"}},
      {"unsupported", true, {VoiceAvailability::unsupportedLocale()}, {}, false,
       VoiceAvailability::unsupportedLocale(), false, {"microphone", "availability en_GB"}},
      {"declined", true, {missing}, false, false, missing, false,
       {"microphone", "availability en_GB", "ask en-US"}},
      {"downloaded, still missing: no second question", true, {missing, missing}, true, false,
       missing, false,
       {"microphone", "availability en_GB", "ask en-US", "download en-US", "availability en_GB"}},
      {"downloaded and ready", true, {missing, VoiceAvailability::ready()}, true, false,
       VoiceAvailability::ready(), false,
       {"microphone", "availability en_GB", "ask en-US", "download en-US", "availability en_GB"}},
      {"download failed", true, {missing}, true, true, missing, true,
       {"microphone", "availability en_GB", "ask en-US", "download en-US"}},
  };
  for (const Case& c : cases) {
    auto checks = std::make_shared<ScriptedChecks>();
    checks->granted = c.granted;
    checks->answers = c.answers;
    checks->downloadFails = c.downloadFails;
    std::optional<VoiceAvailability> result;
    std::exception_ptr error;
    VoicePreflight::prepare(
        "en_GB", checks,
        [&](const std::string& locale, std::function<void(bool)> answer) {
          checks->calls.push_back("ask " + locale);
          ASSERT_TRUE(c.userSays.has_value()) << c.what;
          answer(*c.userSays);
        },
        [&](VoiceAvailability a, std::exception_ptr e) {
          result = a;
          error = e;
        });
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(static_cast<bool>(error), c.failed) << c.what;
    if (!c.failed) {
      EXPECT_EQ(*result, c.expected) << c.what;
    }
    EXPECT_EQ(checks->calls, c.calls) << c.what;
  }
}

VoiceAvailability prepareLive(const std::string& locale, std::filesystem::path model) {
  std::promise<VoiceAvailability> done;
  VoicePreflight::prepare(
      locale, std::make_shared<LiveVoicePreflight>(std::move(model)),
      [](const std::string&, std::function<void(bool)> answer) {
        ADD_FAILURE() << "no model download here";
        answer(false);
      },
      [&](VoiceAvailability a, std::exception_ptr) { done.set_value(a); });
  return done.get_future().get();
}

TEST(LiveVoicePreflight, NeedsARealInputAnEnglishLocaleAndTheInstalledModel) {
  test::TempFolder folder;
  const std::filesystem::path model = defaultSpeechModelFolder();
  {
    // No sound server at all.
    const char* previous = std::getenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", ("unix:" + (folder.path() / "nobody").string()).c_str(), 1);
    EXPECT_EQ(prepareLive("en_US.UTF-8", model), VoiceAvailability::microphoneDenied());
    if (previous) ::setenv("PULSE_SERVER", previous, 1);
    else ::unsetenv("PULSE_SERVER");
  }
  test::PrivatePulseServer server(folder.path());
  ASSERT_TRUE(server.ready());
  // A server without a real input: a monitor of a sink is not a microphone.
  ASSERT_EQ(server.pactl("load-module module-null-sink sink_name=speakers"), 0);
  {
    ScopedLogCapture logs;
    EXPECT_EQ(prepareLive("en_US.UTF-8", folder.path() / "hidden"),
              VoiceAvailability::microphoneDenied());
    EXPECT_EQ(logs.count(LogLevel::error, "speech model"), 0u);  // no speech check was made
  }
  ASSERT_TRUE(server.loadPipeSource());
  struct Case {
    const char* locale;
    std::filesystem::path model;
    VoiceAvailability expected;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", model, VoiceAvailability::ready()},
      {"en_GB.UTF-8", model, VoiceAvailability::ready()},
      {"en-AU", model, VoiceAvailability::ready()},
      {"de_DE.UTF-8", model, VoiceAvailability::unsupportedLocale()},
      {"fr", model, VoiceAvailability::unsupportedLocale()},
  };
  for (const Case& c : cases) EXPECT_EQ(prepareLive(c.locale, c.model), c.expected) << c.locale;
  {
    // The user's language comes from the environment.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
      saved[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(currentLocale(), "de_DE.UTF-8");
    EXPECT_EQ(prepareLive(currentLocale(), model), VoiceAvailability::unsupportedLocale());
    ::setenv("LC_MESSAGES", "en_IE.UTF-8", 1);
    EXPECT_EQ(prepareLive(currentLocale(), model), VoiceAvailability::ready());
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
}

// Without the model (no folder, or one missing a file) the check names the locale whose model
// the package brings; another language is unsupported whether or not the model is there.
TEST(LiveVoicePreflight, AMissingOrIncompleteModelIsNotInstalledForItsLocale) {
  test::TempFolder folder;
  test::PrivatePulseServer server(folder.path());
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.loadPipeSource());
  // The acoustic model and the dictionary, without the language model.
  const std::filesystem::path incomplete = folder.path() / "incomplete";
  std::filesystem::create_directories(incomplete / "en-us");
  std::ofstream(incomplete / "en-us" / "mdef") << "0.3\n";
  std::ofstream(incomplete / "cmudict-en-us.dict") << "hello HH AH L OW\n";
  ASSERT_FALSE(isSpeechModelInstalled("en-US", incomplete));
  struct Case {
    const char* locale;
    std::filesystem::path model;
    VoiceAvailability expected;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", folder.path() / "hidden", VoiceAvailability::modelNotInstalled("en-US")},
      {"en_GB.UTF-8", incomplete, VoiceAvailability::modelNotInstalled("en-US")},
      {"de_DE.UTF-8", folder.path() / "hidden", VoiceAvailability::unsupportedLocale()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ScopedLogCapture logs;
    EXPECT_EQ(prepareLive(c.locale, c.model), c.expected);
    const bool missing = c.expected.kind == VoiceAvailability::Kind::modelNotInstalled;
    EXPECT_EQ(logs.count(LogLevel::error, "speech model missing: install pocketsphinx-en-us"),
              missing ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kivo

#include "voiceui/voice_capture_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "crypto/crypto_envelope.h"
#include "tests/app/voiceui/voice_fixture.h"
#include "voice/voice_capture.h"

namespace kivo::test {
namespace {

using Kind = VoiceCaptureModel::State::Kind;
using State = VoiceCaptureModel::State;
using namespace std::chrono_literals;

// An environment with a notes password (unlocked) and an application lock that opens when
// asked; the model over a scripted engine and preflight.
class VoiceModelTest : public EnvironmentTest {
 protected:
  VoiceModelTest() {
    storeNotesPassword(openDatabase());
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = std::make_shared<YesAuthenticator>();
    environment_ = std::make_unique<AppEnvironment>(in);
    std::optional<std::exception_ptr> unlocked;
    environment_->vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    EXPECT_TRUE(unlocked && *unlocked == nullptr);

    VoiceCaptureModel::Options options;
    options.engineFactory = [this]() -> std::shared_ptr<VoiceEngine> {
      auto made = std::make_shared<ScriptedVoiceEngine>();
      made->atStart = atStart;
      made->startError = startError;
      made->startAnswers = startAnswers;
      engines.push_back(made);
      return made;
    };
    options.preflight = preflight;
    options.locale = "en-US";
    model = std::make_unique<VoiceCaptureModel>(*environment_, options);
    model->openNote = [this](const std::string& id) {
      opened.push_back(id);
      return opens;
    };
    stateToken = model->observeState([this] { states.push_back(model->state()); });
  }
  ~VoiceModelTest() override {
    stateToken.cancel();
    model.reset();
    runUntilIdle();
  }

  AppEnvironment& env() { return *environment_; }
  void tick() {
    clock_.advance(100ms);
    runUntilIdle();
  }
  void lockApp() {
    env().appLock().setEnabled(true, [](AppLock::EnableResult) {});
    runUntilIdle();
    env().appLock().lockNow();
    ASSERT_TRUE(env().appLock().isLocked());
  }
  // The model is at rest: nothing runs, nothing is held.
  void expectAtRest() {
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->isDownloading());
    EXPECT_EQ(model->capture(), nullptr);
    EXPECT_FALSE(model->pinnedNoteId());
    EXPECT_FALSE(model->isWatching());
  }
  std::string location(const std::string& id) {
    return scalar<std::string>(env().database(), "SELECT location FROM note WHERE id = ?", id)
        .value_or("<none>");
  }

  std::vector<VoiceEvent> atStart = {VoiceEvent::transcript("Hello", true)};
  std::exception_ptr startError;
  bool startAnswers = true;
  std::shared_ptr<ScriptedPreflight> preflight = std::make_shared<ScriptedPreflight>();
  std::vector<std::shared_ptr<ScriptedVoiceEngine>> engines;
  std::unique_ptr<VoiceCaptureModel> model;
  std::vector<std::string> opened;
  bool opens = true;
  std::vector<State> states;
  ObservationToken stateToken;
};

TEST_F(VoiceModelTest, ANewVoiceNoteFollowsTheLiveTextAndOpensTheNoteOnceStopped) {
  model->begin(VoiceCapture::Target::newNote());
  EXPECT_TRUE(model->isBusy()) << "busy from the first moment";
  runUntilIdle();
  ASSERT_EQ(model->state(), State::listening("Hello"));
  ASSERT_TRUE(model->capture() && model->capture()->noteId());
  const std::string id = *model->capture()->noteId();
  EXPECT_EQ(model->pinnedNoteId(), id);
  EXPECT_EQ(env().openNoteIds(), std::set<std::string>{id}) << "held open while dictating";

  // Polls with an unchanged text assign nothing; a new text is taken on the next poll.
  states.clear();
  tick();
  tick();
  EXPECT_TRUE(states.empty());
  engines[0]->stream->yield(VoiceEvent::transcript("world", false));
  runUntilIdle();
  EXPECT_EQ(model->state(), State::listening("Hello")) << "not before the poll";
  tick();
  EXPECT_EQ(model->state(), State::listening("Hello world"));
  EXPECT_EQ(states.size(), 1u);

  engines[0]->atFinish = {VoiceEvent::transcript("world.", true)};
  bool stopped = false;
  model->stop([&] { stopped = true; });
  runUntilIdle();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(model->state(), State::done());
  EXPECT_EQ(opened, std::vector<std::string>{id});
  EXPECT_TRUE(env().isUnrecordedOpen(id)) << "the editor showing it records no opening";
  expectAtRest();
  EXPECT_TRUE(env().openNoteIds().empty());
  EXPECT_EQ(storedText(id).rfind("Hello world.\n", 0), 0u) << "the text, then the recording";
  model->dismiss();
  EXPECT_EQ(model->state(), State::idle());
}

TEST_F(VoiceModelTest, WhatThePreflightFindsBecomesTheMessageAndNothingStarts) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPreflight&)> script;
    State expected;
  };
  const Case cases[] = {
      {"unsupported language",
       [](ScriptedPreflight& p) { p.answer = VoiceAvailability::unsupportedLocale(); },
       State::unavailable("Voice notes are not available for your language yet.")},
      {"no speech here", [](ScriptedPreflight& p) { p.answer = VoiceAvailability::unavailable(); },
       State::unavailable("Voice notes are not available on this computer.")},
      {"speech model not installed",
       [](ScriptedPreflight& p) { p.answer = VoiceAvailability::modelNotInstalled("en-US"); },
       State::unavailable("Voice notes need the speech model for English (United States). "
                          "Install pocketsphinx-en-us, then try again.")},
      {"microphone refused", [](ScriptedPreflight& p) { p.microphone = false; },
       State::unavailable("Kivo Notes cannot use the microphone. Allow it in the system "
                          "settings, then try again.")},
      {"download failed",
       [](ScriptedPreflight& p) {
         p.answer = VoiceAvailability::needsModelDownload("en-US");
         p.downloadError = std::make_exception_ptr(std::runtime_error("offline"));
       },
       State::unavailable(
           "The speech model could not be downloaded. Check your connection and try again.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *preflight = ScriptedPreflight{};
    c.script(*preflight);
    model->begin(VoiceCapture::Target::newNote());
    runUntilIdle();
    if (model->state().kind == Kind::askingForModel) {
      model->answerModelQuestion(true);
      runUntilIdle();
    }
    EXPECT_EQ(model->state(), c.expected);
    expectAtRest();
    EXPECT_TRUE(engines.empty());
    model->dismiss();
    EXPECT_EQ(model->state(), State::idle());
  }
}

TEST_F(VoiceModelTest, TheModelQuestionCanBeDeclinedCancelledOrAnswered) {
  EXPECT_EQ(VoiceCaptureModel::modelQuestion("en-US"),
            "Voice notes need the speech model for English (United States). Download it now?");
  preflight->answer = VoiceAvailability::needsModelDownload("en-US");
  preflight->afterDownload = VoiceAvailability::ready();

  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  EXPECT_EQ(model->state(), State::askingForModel("en-US"));
  model->answerModelQuestion(false);
  runUntilIdle();
  EXPECT_EQ(model->state(), State::idle());
  expectAtRest();

  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  bool cancelled = false;
  model->cancel([&] { cancelled = true; });
  runUntilIdle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(model->state(), State::idle());
  expectAtRest();
  EXPECT_EQ(preflight->downloads, 0);

  // Cancelled during the download: at rest at once, and the download's end changes nothing.
  preflight->downloadAnswers = false;
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  model->answerModelQuestion(true);
  runUntilIdle();
  EXPECT_TRUE(model->isDownloading());
  EXPECT_EQ(model->state().kind, Kind::askingForModel);
  model->cancel();
  EXPECT_EQ(model->state(), State::idle());
  expectAtRest();
  std::exchange(preflight->heldDownload, nullptr)();
  runUntilIdle();
  EXPECT_EQ(model->state(), State::idle());
  expectAtRest();
  EXPECT_TRUE(engines.empty());

  // Answered: the download, then the capture.
  preflight->downloadAnswers = true;
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  model->answerModelQuestion(true);
  runUntilIdle();
  EXPECT_EQ(model->state(), State::listening("Hello"));
  EXPECT_EQ(engines.size(), 1u);
}

TEST_F(VoiceModelTest, ABeginWhileLockedOrBusyChangesNothing) {
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  ASSERT_EQ(model->state().kind, Kind::listening);
  const auto generation = model->generation();
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  EXPECT_EQ(model->generation(), generation);
  EXPECT_EQ(engines.size(), 1u);

  model->cancel();
  runUntilIdle();
  EXPECT_EQ(model->state(), State::idle());
  EXPECT_EQ(engines[0]->cancels, 1);
  expectAtRest();

  lockApp();
  states.clear();
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(engines.size(), 1u);
  expectAtRest();
}

TEST_F(VoiceModelTest, TheAppLockingWhileListeningEndsEverythingAtOnceAndCancelsLater) {
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  ASSERT_EQ(model->state().kind, Kind::listening);
  const std::string id = *model->capture()->noteId();
  env().appLock().setEnabled(true, [](AppLock::EnableResult) {});
  runUntilIdle();
  env().appLock().lockNow();
  EXPECT_EQ(model->state(), State::idle());
  expectAtRest();
  EXPECT_EQ(engines[0]->cancels, 0) << "the lock does not wait for the cancellation";
  runUntilIdle();
  EXPECT_EQ(engines[0]->cancels, 1);
  EXPECT_EQ(location(id), "trash") << "a new note holding only the dictation goes";
  EXPECT_TRUE(opened.empty());
}

TEST_F(VoiceModelTest, AStartThatEndsAfterTheLockIsCancelledUnseen) {
  startAnswers = false;
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  ASSERT_EQ(engines.size(), 1u);
  lockApp();
  states.clear();
  std::exchange(engines[0]->heldStart, nullptr)();
  runUntilIdle();
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(engines[0]->cancels, 1);
  expectAtRest();
}

TEST_F(VoiceModelTest, AStartOvertakenByALaterOneLeavesTheLaterNoteHeld) {
  startAnswers = false;
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  ASSERT_EQ(engines.size(), 1u);
  model->cancel();
  EXPECT_FALSE(model->isBusy()) << "a cancelled start frees the model at once";
  startAnswers = true;
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  ASSERT_EQ(model->state().kind, Kind::listening);
  const std::string later = *model->capture()->noteId();
  ASSERT_EQ(model->pinnedNoteId(), later);

  std::exchange(engines[0]->heldStart, nullptr)();
  runUntilIdle();
  EXPECT_EQ(engines[0]->cancels, 1);
  EXPECT_EQ(model->pinnedNoteId(), later);
  EXPECT_EQ(env().openNoteIds(), std::set<std::string>{later});
  EXPECT_EQ(model->state().kind, Kind::listening);
}

TEST_F(VoiceModelTest, LockingTheDictatedNoteShowsTheDiscardedMessageUnlessDismissed) {
  for (const bool dismissFirst : {false, true}) {
    SCOPED_TRACE(dismissFirst ? "dismissed before the capture ended" : "left on screen");
    model->begin(VoiceCapture::Target::newNote());
    runUntilIdle();
    ASSERT_EQ(model->state().kind, Kind::listening);
    const std::string id = *model->capture()->noteId();
    env().flushAllSessions();
    bool locked = false;
    env().lockNotes({id}, [&](NoteLockOutcome, std::exception_ptr error) {
      EXPECT_FALSE(error);
      locked = true;
    });
    runUntilIdle();
    ASSERT_TRUE(locked);
    EXPECT_EQ(model->state(),
              State::unavailable("The note was locked, so the voice note was discarded."));
    if (dismissFirst) model->dismiss();
    tick();
    EXPECT_EQ(model->state(), dismissFirst ? State::idle()
                                           : State::unavailable("The note was locked, so the "
                                                                "voice note was discarded."));
    expectAtRest();
    EXPECT_TRUE(opened.empty());
    model->dismiss();
  }
}

TEST_F(VoiceModelTest, AnInsertGoesAtItsOffsetAndOpensNothing) {
  const std::string id = env().store().createNote("Before after", clock_.now()).id;
  atStart = {VoiceEvent::transcript("middle", true)};
  model->begin(VoiceCapture::Target::insert(id, 7));
  runUntilIdle();
  ASSERT_EQ(model->state(), State::listening("middle"));
  model->stop();
  runUntilIdle();
  EXPECT_EQ(model->state(), State::done());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(storedText(id).rfind("Before middle\n", 0), 0u) << storedText(id);
  expectAtRest();
}

TEST_F(VoiceModelTest, AFailedStartSaysWhy) {
  struct Case {
    const char* name;
    std::function<VoiceCapture::Target()> target;
    std::exception_ptr engineError;
    std::string message;
  };
  const Case cases[] = {
      {"a note that is gone", [] { return VoiceCapture::Target::insert("missing-note", 0); },
       nullptr, "That note cannot take a voice note."},
      {"the engine refused", [] { return VoiceCapture::Target::newNote(); },
       std::make_exception_ptr(std::runtime_error("no input")),
       "The voice note could not be started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startError = c.engineError;
    model->begin(c.target());
    runUntilIdle();
    EXPECT_EQ(model->state(), State::unavailable(c.message));
    expectAtRest();
    model->dismiss();
  }
}

TEST_F(VoiceModelTest, AChangedMicrophoneStopsTheNoteAndStillOpensIt) {
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  const std::string id = *model->capture()->noteId();
  engines[0]->stream->yield(VoiceEvent::inputChanged());
  for (int i = 0; i < 5 && model->capture(); ++i) tick();
  EXPECT_EQ(model->state(), State::stoppedByInput());
  EXPECT_EQ(opened, std::vector<std::string>{id});
  expectAtRest();

  // A note that could not be opened is not left marked.
  opens = false;
  model->dismiss();
  model->begin(VoiceCapture::Target::newNote());
  runUntilIdle();
  const std::string second = *model->capture()->noteId();
  model->stop();
  runUntilIdle();
  EXPECT_EQ(model->state(), State::done());
  EXPECT_FALSE(env().isUnrecordedOpen(second));
}

}  // namespace
}  // namespace kivo::test

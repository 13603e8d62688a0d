/*
 * Gives the voice tests a store, note sessions, a scripted engine and captures that all share one
 * manual loop and clock. Nothing posted to the loop runs until a test lets it, so the start and
 * stop helpers begin the work and then run the loop until idle. A capture gets its sessions from
 * the same cache the tests use, so edits by either side meet in one live session.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "session/note_session.h"
#include "session/note_store_session_store.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "tests/voice/recording_writer.h"
#include "tests/voice/scripted_engine.h"
#include "voice/usable_recording.h"
#include "voice/voice_capture.h"
#include "voice/voice_engine.h"

namespace kivo {
// GoogleTest finds this by argument-dependent lookup, so it must be in the namespace of
// VoiceCaptureError. Failed comparisons then print the message.
inline void PrintTo(const VoiceCaptureError& error, std::ostream* out) { *out << error.what(); }
}  // namespace kivo

namespace kivo::test {

// A library on disk with note sessions and voice captures on a manual main loop and clock.
class VoiceTest : public StoreTest {
 protected:
  VoiceTest() : attachments_(paths_, db_) {}
  ~VoiceTest() override {
    // Captures go first because they use the sessions. The loop runs last, to carry out what
    // releasing and closing have posted while the members are still alive.
    captures_.clear();
    for (auto& [id, session] : sessions_) session->close();
    main_.runUntilIdle();
  }

  std::shared_ptr<NoteSession> session(const std::string& id) {
    // A reference to the map's slot, so the session opened below is stored and later calls with
    // the same id return it.
    auto& open = sessions_[id];
    if (!open) {
      NoteSession::Options options;
      options.noteId = id;
      options.store = std::make_shared<NoteStoreSessionStore>(store_);
      options.journalDirectory = paths_.journalURL();
      options.clock = &clock_;
      options.mainExecutor = &main_;
      open = NoteSession::open(std::move(options));
    }
    return open;
  }

  std::shared_ptr<ScriptedEngine> engine() {
    auto made = std::make_shared<ScriptedEngine>();
    made->writeRecording = [](const std::filesystem::path& file) { writeRecording(file, 1.0); };
    made->usable = isUsableRecordingFile;
    return made;
  }

  std::shared_ptr<VoiceCapture> capture(VoiceCapture::Target target,
                                        std::shared_ptr<VoiceEngine> engine) {
    VoiceCapture::Options options{
        .target = std::move(target),
        .store = store_,
        .attachments = attachments_,
        .sessionProvider = [this](const std::string& id) { return session(id); },
        .engine = std::move(engine),
        .recordingsDirectory = paths_.recordingsURL(),
        .now = [this] { return clock_.now(); },
        .finishTimeout = std::chrono::seconds(15),
        .mainExecutor = &main_,
        .clock = &clock_,
        .timeZone = "UTC"};
    auto made = VoiceCapture::make(std::move(options));
    // Keeps the capture alive until teardown, even if the test drops its own pointer.
    captures_.push_back(made);
    return made;
  }

  // Starts and runs the loop; the start's error, if any.
  std::exception_ptr start(VoiceCapture& capture) {
    std::exception_ptr result;
    bool done = false;
    capture.start([&](std::exception_ptr error) {
      result = error;
      done = true;
    });
    main_.runUntilIdle();
    EXPECT_TRUE(done);
    return result;
  }

  struct Stopped {
    bool done = false;
    std::optional<std::string> heard;
    std::exception_ptr error;
  };
  std::shared_ptr<Stopped> stop(VoiceCapture& capture) {
    // Shared with the callback because the answer may come after this function has returned, as
    // when a test moves the clock to reach a time-out.
    auto stopped = std::make_shared<Stopped>();
    capture.stop([stopped](std::optional<std::string> heard, std::exception_ptr error) {
      stopped->done = true;
      stopped->heard = std::move(heard);
      stopped->error = error;
    });
    main_.runUntilIdle();
    return stopped;
  }

  // No error and an error of another type both give nullopt, so comparing the result with an
  // expected VoiceCaptureError fails in either case.
  static std::optional<VoiceCaptureError> captureError(const std::exception_ptr& error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const VoiceCaptureError& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }

  // The link line of the recording a capture started at the clock's time stores.
  std::string recordingLink(const std::string& suffix = "") const {
    std::string name = VoiceCapture::recordingFileName(clock_.now(), "UTC");
    // Puts the suffix before the four characters of ".m4a", so " 2" turns "09.05.m4a" into "09.05
    // 2.m4a".
    if (!suffix.empty()) name.insert(name.size() - 4, suffix);
    return AttachmentMarkdown::link(name);
  }

  // The loop and clock are declared before the sessions and captures that point to them, so they
  // are destroyed after them.
  ManualMainExecutor main_;
  ManualClock clock_{Timestamp(std::chrono::seconds(1'741'338'300))};  // 2025-03-07 09:05 UTC
  AttachmentStore attachments_;
  std::map<std::string, std::shared_ptr<NoteSession>> sessions_;
  std::vector<std::shared_ptr<VoiceCapture>> captures_;
};

}  // namespace kivo::test

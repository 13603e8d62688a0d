/*
 * Drives VoiceCapture through whole dictations against a scripted engine, a store on disk, and a
 * main loop and clock that move only when told to. Most tests script the engine, start a capture,
 * let the loop go idle, stop or disturb it, and then compare the note's text, the phase, the error
 * and the files left behind. New-note captures write into the note while the user speaks, whereas
 * insert captures write only at the stop. Text is read from the live session or from the store,
 * depending on what a test has to prove.
 */
#include "voice/voice_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto_envelope.h"
#include "crypto/symmetric_key.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_text.h"
#include "privacy/locked_note_access.h"
#include "test_support/session_test_support.h"
#include "tests/voice/voice_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Kind = VoiceCaptureError::Kind;
using PhaseKind = VoiceCapture::Phase::Kind;

// Counts the lines that are not empty. A file that cannot be opened yields no lines and so counts
// as 0.
std::size_t lineCount(const fs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines;
}

class VoiceCaptureTest : public VoiceTest {};

TEST_F(VoiceCaptureTest, ANewNoteGetsSettledTextReplacingProvisionalRunsThenTheLinkLine) {
  auto scripted = engine();
  // "Hel" gives way to the trimmed "Hello wor", which gives way to the settled "Hello world.". The
  // blank transcript adds nothing, and "Second" follows the settled sentence after one space.
  scripted->atStart = {
      VoiceEvent::transcript("Hel", false), VoiceEvent::transcript("  Hello wor ", false),
      VoiceEvent::transcript("Hello world.", true), VoiceEvent::transcript("   ", false),
      VoiceEvent::transcript("Second", false)};
  scripted->atFinish = {VoiceEvent::transcript("\nSecond one. \n", true)};
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  ASSERT_TRUE(voice->noteId());
  const std::string id = *voice->noteId();
  EXPECT_EQ(voice->phase(), VoiceCapture::Phase::of(PhaseKind::listening));
  EXPECT_EQ(voice->liveText(), "Hello world. Second");
  auto live = session(id);
  EXPECT_EQ(live->text(), "Hello world. Second");

  // Every change the listeners hear of was journaled first.
  std::size_t told = 0;
  std::vector<std::size_t> journaledWhenTold;
  // Added after the start, so it hears only the changes made by the stop: "Second" becoming
  // "Second one." and the link line.
  live->addTextListener([&](const std::string&, const ChangeSet&) {
    ++told;
    journaledWhenTold.push_back(lineCount(paths_.journalURL() / (id + ".jsonl")));
  });

  auto stopped = stop(*voice);
  ASSERT_TRUE(stopped->done);
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(stopped->heard, "Hello world. Second one.");
  EXPECT_EQ(voice->phase(), VoiceCapture::Phase::finished(id));
  EXPECT_EQ(voice->liveText(), "Hello world. Second one.");
  const std::string expected = "Hello world. Second one.\n" + recordingLink();
  EXPECT_EQ(live->text(), expected);
  EXPECT_EQ(text(id), expected);  // flushed into the store
  ASSERT_EQ(told, 2u);
  // The first change must find at least one line in the journal and the second at least two. Lines
  // written before the listener was added can only raise the count.
  for (std::size_t i = 0; i < told; ++i) EXPECT_GE(journaledWhenTold[i], i + 1);
  // The manual clock has not moved since the start, so the same file name can be computed again
  // here.
  EXPECT_TRUE(isUsableRecordingFile(paths_.attachmentsURL() / id /
                                    VoiceCapture::recordingFileName(clock_.now(), "UTC")));
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
  EXPECT_EQ(store_.captureSource(id), CaptureSource::voice);
}

TEST_F(VoiceCaptureTest, ANewNoteKeepsWhatTheUserTypedAndContinuesAtTheEnd) {
  // Steps: a transcript (provisional unless it ends with "|"), or typing ("+" and the text).
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expected;  // before the link line
    std::string liveText;
  };
  // In the first case "!" is typed behind the provisional "Hello", so the next transcript no
  // longer replaces that run but is added after it, giving "Hello! Hello there". The live text
  // holds only what was heard, so there "Hello there" simply replaces "Hello". In the second case
  // nothing is typed behind "Two", so the settled "Two." takes its place.
  const std::vector<Case> cases = {
      {"typed after a provisional run",
       {"Hello", "+!", "Hello there"},
       "Hello! Hello there",
       "Hello there"},
      {"typed after a settled sentence",
       {"One.|", "+ (typed)", "Two", "Two.|"},
       "One. (typed) Two.",
       "One. Two."},
      {"an empty final changes nothing", {"Word", "  |"}, "Word", "Word"},
      {"nothing heard", {}, "", ""},
      {"a typed line feed is not doubled", {"Line.|", "+\n"}, "Line.\n", "Line."},
  };
  // Turns a backslash followed by n into a line feed. Text that already holds real line feeds
  // passes through unchanged.
  auto unescape = [](std::string text) {
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = engine();
    auto voice = capture(VoiceCapture::Target::newNote(), scripted);
    ASSERT_FALSE(start(*voice));
    const std::string id = *voice->noteId();
    auto live = session(id);
    for (const auto& step : c.steps) {
      if (step.front() == '+') {
        // Typing goes through the same session the capture writes to, based on its current
        // revision.
        live->apply(newUUIDText(), live->revision(), appending(*live, unescape(step.substr(1))));
      } else if (step.back() == '|') {
        scripted->stream->yield(VoiceEvent::transcript(step.substr(0, step.size() - 1), true));
      } else {
        scripted->stream->yield(VoiceEvent::transcript(step, false));
      }
      // Lets the capture handle each step before the next one, so the typing falls between the
      // transcripts as the case lists it.
      main_.runUntilIdle();
    }
    auto stopped = stop(*voice);
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->error);
    const std::string before = unescape(c.expected);
    // The link must start its own line: "Word" gets a line feed before it, "Line.\n" already ends
    // with one, and an empty note starts with the link.
    const std::string separator = before.empty() || before.back() == '\n' ? "" : "\n";
    EXPECT_EQ(text(id), before + separator + recordingLink());
    EXPECT_EQ(voice->liveText(), c.liveText);
  }
}

TEST_F(VoiceCaptureTest, EngineFailuresStillFinishTheNoteAndEndTheCaptureFailed) {
  // The engine can fail in two places: in its answer to finish, or earlier by ending the stream
  // with an error while the capture is listening.
  for (bool duringFinish : {true, false}) {
    SCOPED_TRACE(duringFinish ? "finish fails" : "the stream ends with an error");
    auto scripted = engine();
    scripted->atStart = {VoiceEvent::transcript("Kept", false)};
    const auto failure = std::make_exception_ptr(std::runtime_error("recognizer failed"));
    if (duringFinish) scripted->finishError = failure;
    auto voice = capture(VoiceCapture::Target::newNote(), scripted);
    ASSERT_FALSE(start(*voice));
    const std::string id = *voice->noteId();
    std::shared_ptr<Stopped> stopped;
    if (duringFinish) {
      stopped = stop(*voice);
    } else {
      scripted->stream->end(failure);
      main_.runUntilIdle();
      // The capture cancels the engine by itself when the stream fails, before anyone asks it to
      // stop. The later stop only reports the outcome.
      EXPECT_EQ(scripted->cancels, 1);
      stopped = stop(*voice);
    }
    ASSERT_TRUE(stopped->done);
    // Comparing exception pointers checks that the engine's own exception object is passed on, not
    // a copy or a wrapper.
    EXPECT_EQ(stopped->error, failure);
    EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
    // The provisional "Kept" was never settled, yet it stays in the note together with the
    // recording.
    EXPECT_EQ(text(id), "Kept\n" + recordingLink());
    EXPECT_TRUE(voice->wroteText());
  }
}

TEST_F(VoiceCaptureTest, InsertPutsTextAndLinkAtTheOffsetWithLineFeedsOnlyWhereTheyBelong) {
  struct Case {
    const char* name;
    std::int64_t offset;
    bool usable;
    std::string expected;  // "<link>" stands for the link line
    std::optional<Kind> failure;
  };
  // Offsets outside the note are clamped, so -5 acts as 0 and 99 as 4, the length of "word". The
  // link line gets a line feed before it, and one after it only when note text follows. The
  // dictated text itself is joined without a separator, as in "wordHi there". Without a usable
  // recording there is no link and no line feed: "wo", "Hi there" and "rd" are simply joined.
  const std::vector<Case> cases = {
      {"at the start", 0, true, "Hi there\n<link>\nword", std::nullopt},
      {"negative counts as the start", -5, true, "Hi there\n<link>\nword", std::nullopt},
      {"at the end", 4, true, "wordHi there\n<link>", std::nullopt},
      {"past the end counts as the end", 99, true, "wordHi there\n<link>", std::nullopt},
      {"unusable recording: the text as it is", 2, false, "woHi thererd",
       Kind::recordingUnreadable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a note of its own. Starting at 10 keeps the number at two digits, so the
    // last group of the id has its twelve characters.
    const std::string id = "0190a8c0-0000-7000-8000-0000000001" + std::to_string(10 + n++);
    insert(id, "word");
    auto scripted = engine();
    // Overrides the fixture's real file check, so the recording is refused although the file
    // written is a valid one.
    if (!c.usable) scripted->usable = [](const fs::path&) { return false; };
    scripted->atStart = {VoiceEvent::transcript("Hi", false),
                         VoiceEvent::transcript("Hi there", true)};
    auto voice = capture(VoiceCapture::Target::insert(id, c.offset), scripted);
    ASSERT_FALSE(start(*voice));
    EXPECT_EQ(session(id)->text(), "word");  // nothing while the user speaks
    EXPECT_EQ(voice->liveText(), "Hi there");
    auto stopped = stop(*voice);
    ASSERT_TRUE(stopped->done);
    std::string expected = c.expected;
    if (auto at = expected.find("<link>"); at != std::string::npos) {
      // The link contains the recording's name, which depends on the clock, so it is filled in at
      // run time. The 6 is the length of "<link>".
      expected.replace(at, 6, recordingLink());
    }
    EXPECT_EQ(text(id), expected);
    EXPECT_TRUE(voice->wroteText());
    // An unusable recording ends the capture as failed, although the text did reach the note.
    if (c.failure) {
      EXPECT_EQ(captureError(stopped->error)->kind(), *c.failure);
      EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
    } else {
      EXPECT_EQ(stopped->heard, "Hi there");
      EXPECT_EQ(voice->phase(), VoiceCapture::Phase::finished(id));
      EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
    }
  }
}

TEST_F(VoiceCaptureTest, AnInsertThatHeardNothingIntoAnUnusableRecordingLeavesTheNoteAlone) {
  const std::string id = "0190a8c0-0000-7000-8000-000000000120";
  insert(id, "word");
  auto scripted = engine();
  // Writes a file with an audio track but no samples, which the fixture's real check rejects. No
  // transcript is scripted either, so there is nothing to insert.
  scripted->writeRecording = [](const fs::path& file) { writeRecording(file, 0); };
  auto voice = capture(VoiceCapture::Target::insert(id, 2), scripted);
  ASSERT_FALSE(start(*voice));
  auto stopped = stop(*voice);
  EXPECT_EQ(captureError(stopped->error), VoiceCaptureError::recordingUnreadable());
  EXPECT_EQ(text(id), "word");
  // The revision still being 1 shows that no change was applied at all, not even one that left the
  // text equal.
  EXPECT_EQ(revision(id), 1);
  // Nothing of the capture is in the note, so the application must not say it was kept.
  EXPECT_FALSE(voice->wroteText());
}

TEST_F(VoiceCaptureTest, InsertLandsWhereTheCaretWasAfterEditsMadeDuringTheDictation) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t offset;
    std::function<void(NoteSession&)> edit;
    std::string expected;
  };
  // The caret moves with the edits. Three characters typed at the start shift it from 4 to 7,
  // deleting the four before it brings it to 0, and typing behind it leaves it at 1. In the last
  // case the emoji takes UTF-16 units 1 and 2, so offset 2 falls between its halves and the text
  // lands at 1, before the emoji.
  const std::vector<Case> cases = {
      {"typed at the start", "word", 4,
       [](NoteSession& s) { s.apply("t1", s.revision(), insertAt(0, "ab ", 4)); }, "ab wordHi"},
      {"deleted before the caret", "one two", 4,
       [](NoteSession& s) {
         ChangeSet cut;
         // The sections cover all seven characters of "one two": the first four are replaced by
         // nothing and the last three are kept.
         cut.sections = {ChangeSet::Replace{4, ""}, ChangeSet::Retain{3}};
         s.apply("t2", s.revision(), cut);
       },
       "Hitwo"},
      {"typed after the caret", "ab", 1,
       [](NoteSession& s) { s.apply("t3", s.revision(), insertAt(2, "cd", 2)); }, "aHibcd"},
      {"inside a surrogate pair snaps before it", "x\xF0\x9F\x98\x80y", 2, [](NoteSession&) {},
       "xHi\xF0\x9F\x98\x80y"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "0190a8c0-0000-7000-8000-0000000002" + std::to_string(10 + n++);
    insert(id, c.text);
    auto scripted = engine();
    // A refused recording adds no link line, so the expected text shows only where "Hi" landed.
    scripted->usable = [](const fs::path&) { return false; };
    scripted->atStart = {VoiceEvent::transcript("Hi", true)};
    auto voice = capture(VoiceCapture::Target::insert(id, c.offset), scripted);
    ASSERT_FALSE(start(*voice));
    // The edit is made while the capture is listening, after the offset was given and before the
    // stop inserts the text.
    c.edit(*session(id));
    stop(*voice);
    EXPECT_EQ(session(id)->text(), c.expected);
    EXPECT_TRUE(TextOffsets::isScalarBoundary(0, session(id)->text()));
  }
}

TEST_F(VoiceCaptureTest,
       AFinishThatNeverAnswersIsCutOffWithinTwiceTheTimeOutKeepingTheProvisionalText) {
  auto scripted = engine();
  scripted->finishAnswers = false;
  scripted->cancelAnswers = false;
  scripted->atStart = {VoiceEvent::transcript("Half a sent", false)};
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  const std::string id = *voice->noteId();
  auto stopped = stop(*voice);
  EXPECT_FALSE(stopped->done);
  // The fixture sets finishTimeout to 15 seconds. The first advance ends the wait for finish and
  // makes the capture cancel the engine, and the second ends the wait for that cancel, so the stop
  // answers after 30 seconds.
  clock_.advance(std::chrono::seconds(15));
  main_.runUntilIdle();
  EXPECT_EQ(scripted->cancels, 1);  // the cancel after the time-out, itself bounded
  EXPECT_FALSE(stopped->done);
  clock_.advance(std::chrono::seconds(15));
  main_.runUntilIdle();
  ASSERT_TRUE(stopped->done);
  EXPECT_EQ(captureError(stopped->error), VoiceCaptureError::stopTimedOut());
  EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
  // Text that was still provisional is kept as heard, and the recording is attached although the
  // engine never answered finish.
  EXPECT_EQ(text(id), "Half a sent\n" + recordingLink());
  EXPECT_TRUE(voice->wroteText());
}

TEST_F(VoiceCaptureTest, CancelTrashesOnlyANewNoteNobodyTypedIntoAndAlwaysRemovesTheRecording) {
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed into" : "untouched");
    auto scripted = engine();
    scripted->atStart = {VoiceEvent::transcript("Hello", true),
                         VoiceEvent::transcript("wor", false)};
    auto voice = capture(VoiceCapture::Target::newNote(), scripted);
    ASSERT_FALSE(start(*voice));
    const std::string id = *voice->noteId();
    auto live = session(id);
    // This single typed character decides the outcome: with it the note stays among the notes,
    // without it the note goes to the trash.
    if (typed) live->apply("typed", live->revision(), appending(*live, "!"));
    bool cancelled = false;
    voice->cancel([&] { cancelled = true; });
    main_.runUntilIdle();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(voice->phase().kind, PhaseKind::cancelled);
    EXPECT_EQ(store_.note(id)->location, typed ? NoteLocation::notes : NoteLocation::trash);
    // Cancelling does not take the dictated text out, so a trashed note still holds "Hello wor".
    EXPECT_EQ(text(id), typed ? "Hello wor!" : "Hello wor");
    EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
    // A second cancel and a stop change nothing more.
    voice->cancel();
    auto stopped = stop(*voice);
    EXPECT_EQ(captureError(stopped->error), VoiceCaptureError::cancelled());
  }
}

TEST_F(VoiceCaptureTest, LockingTheNoteWhileListeningDropsTheTextAndTheRecording) {
  auto scripted = engine();
  scripted->atStart = {VoiceEvent::transcript("Secret words", true)};
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  const std::string id = *voice->noteId();
  ASSERT_TRUE(fs::exists(*scripted->startedWith));
  // The lock below works on the store rather than on the session, so the session's text is written
  // there first.
  session(id)->flush();

  LockedNoteAccess access(store_, SymmetricKey::random(), CryptoEnvelope{});
  access.lockNote(id);
  main_.runUntilIdle();

  EXPECT_EQ(voice->liveText(), "");
  EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
  // Checked after the loop has run but before any stop, so it is the lock itself that removes the
  // recording.
  EXPECT_FALSE(fs::exists(*scripted->startedWith));
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
  // A transcript that arrives after the lock must not bring text back into the capture.
  scripted->stream->yield(VoiceEvent::transcript("more", true));
  main_.runUntilIdle();
  EXPECT_EQ(voice->liveText(), "");
  auto stopped = stop(*voice);
  EXPECT_EQ(captureError(stopped->error), VoiceCaptureError::noteLocked(id));
}

TEST_F(VoiceCaptureTest, ALockWhileTheEngineStartsFailsTheStartAndKeepsTheNote) {
  auto scripted = engine();
  scripted->startAnswers = false;
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  std::exception_ptr error;
  bool done = false;
  // Calls start directly because the fixture's helper expects an answer by the time the loop is
  // idle, and here the engine holds it back.
  voice->start([&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  main_.runUntilIdle();
  ASSERT_FALSE(done);
  // The note already exists while the engine is still starting, which is why it can be locked at
  // this point.
  const std::string id = *voice->noteId();
  LockedNoteAccess access(store_, SymmetricKey::random(), CryptoEnvelope{});
  access.lockNote(id);
  main_.runUntilIdle();
  EXPECT_EQ(captureError(start(*voice)), VoiceCaptureError::alreadyStarted());  // still starting
  // The engine now reports a successful start. The capture has to turn that into noteLocked and
  // cancel the engine, which would otherwise go on listening.
  scripted->heldStart();
  main_.runUntilIdle();
  ASSERT_TRUE(done);
  EXPECT_EQ(captureError(error), VoiceCaptureError::noteLocked(id));
  EXPECT_EQ(scripted->cancels, 1);
  EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
  // The new note stays where it is, unlike after a failed engine start, which moves it to the
  // trash.
  EXPECT_EQ(store_.note(id)->location, NoteLocation::notes);
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
}

TEST_F(VoiceCaptureTest, ACaptureReleasedWhileListeningStopsItsEngineAndRemovesItsRecording) {
  auto scripted = engine();
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  const std::string id = *voice->noteId();
  ASSERT_TRUE(fs::exists(*scripted->startedWith));
  // The fixture holds a second reference to each capture, so both must go before the capture is
  // destroyed.
  captures_.clear();
  voice.reset();
  main_.runUntilIdle();
  EXPECT_EQ(scripted->cancels, 1);
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
  // The guard is gone: locking the note now finds no capture to stop.
  LockedNoteAccess access(store_, SymmetricKey::random(), CryptoEnvelope{});
  access.lockNote(id);
}

TEST_F(VoiceCaptureTest, AFailedStartLeavesNoNoteNoRecordingAndPassesTheErrorOn) {
  auto scripted = engine();
  scripted->startError = std::make_exception_ptr(std::runtime_error("no microphone"));
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  std::exception_ptr error = start(*voice);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  ASSERT_TRUE(voice->noteId());
  // The note is created before the engine answers, so a failed start has to put it in the trash.
  EXPECT_EQ(store_.note(*voice->noteId())->location, NoteLocation::trash);
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / *voice->noteId()));
  EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
  // A capture can be started once only; a failed start does not make it ready for another try.
  EXPECT_EQ(captureError(start(*voice)), VoiceCaptureError::alreadyStarted());
}

TEST_F(VoiceCaptureTest, InsertStartRefusesNotesThatCannotTakeText) {
  const std::string deleted = "0190a8c0-0000-7000-8000-000000000301";
  const std::string locked = "0190a8c0-0000-7000-8000-000000000302";
  insert(deleted, "gone");
  insert(locked, "secret");
  exec("UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = ?", deleted);
  lock(locked);
  // Three reasons to refuse give the same error: a note in the trash, a locked note, and an id
  // that was never stored.
  for (const std::string& id :
       {deleted, locked, std::string("0190a8c0-0000-7000-8000-000000000399")}) {
    auto voice = capture(VoiceCapture::Target::insert(id, 0), engine());
    EXPECT_EQ(captureError(start(*voice)), VoiceCaptureError::noteUnavailable(id));
    EXPECT_EQ(voice->phase().kind, PhaseKind::failed);
  }
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / deleted));

  // The switch is static and so applies to every capture in the process. It is turned back on at
  // the end for the tests that follow.
  VoiceCapture::setInsertModeAvailable(false);
  auto voice = capture(VoiceCapture::Target::insert(deleted, 0), engine());
  // The note is deleted as well, so this error shows that the mode is checked before the note.
  EXPECT_EQ(captureError(start(*voice)), VoiceCaptureError::insertModeUnavailable());
  VoiceCapture::setInsertModeAvailable(true);
}

TEST_F(VoiceCaptureTest, AnInputChangeEndsTheCaptureAsStoppedByInput) {
  auto scripted = engine();
  scripted->atStart = {VoiceEvent::transcript("Before the change", true),
                       VoiceEvent::inputChanged()};
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  main_.runUntilIdle();
  // The capture has ended by itself, with no call to stop.
  EXPECT_EQ(voice->phase(), VoiceCapture::Phase::stoppedByInput(*voice->noteId()));
  auto stopped = stop(*voice);
  EXPECT_EQ(stopped->heard, "Before the change");
  // The late stop returns what was heard without asking the engine to finish a second time.
  EXPECT_EQ(scripted->finishes, 1);
}

TEST_F(VoiceCaptureTest, AnInputChangeWhileFinishingChangesNothing) {
  auto scripted = engine();
  // These events are sent only once the engine is asked to finish, so the input change arrives
  // when the capture is already stopping. It must neither change the final phase nor hide the
  // transcript behind it.
  scripted->atFinish = {VoiceEvent::inputChanged(), VoiceEvent::transcript("Last words.", true)};
  auto voice = capture(VoiceCapture::Target::newNote(), scripted);
  ASSERT_FALSE(start(*voice));
  auto stopped = stop(*voice);
  EXPECT_EQ(stopped->heard, "Last words.");
  EXPECT_EQ(voice->phase(), VoiceCapture::Phase::finished(*voice->noteId()));
}

TEST_F(VoiceCaptureTest, RecordingNamesFollowTheStartMinuteInTheUsersZoneAndStayUnique) {
  const Timestamp date(std::chrono::seconds(1'741'338'300));  // 2025-03-07 09:05 UTC
  EXPECT_EQ(VoiceCapture::recordingFileName(date, "UTC"), "Voice Note 2025-03-07 09.05.m4a");
  // Kolkata is five and a half hours ahead of UTC, so 09:05 becomes 14:35.
  EXPECT_EQ(VoiceCapture::recordingFileName(date, "Asia/Kolkata"),
            "Voice Note 2025-03-07 14.35.m4a");
  const std::string id = "0190a8c0-0000-7000-8000-000000000401";
  const std::string name = VoiceCapture::recordingFileName(date, "UTC");
  const fs::path first = VoiceCapture::makeRecordingURL(paths_.recordingsURL(), id, name);
  EXPECT_EQ(first, paths_.recordingsURL() / id / name);
  // Putting a file at the first path takes the name, so the next request gets " 2" in front of the
  // extension.
  putBytes(first, "a");
  EXPECT_EQ(VoiceCapture::makeRecordingURL(paths_.recordingsURL(), id, name).filename(),
            "Voice Note 2025-03-07 09.05 2.m4a");
  // The id becomes a directory name, so ids that would climb out, be empty, be hidden or add a
  // level are refused.
  for (const std::string bad : {"../escape", "", ".hidden", "a/b"}) {
    EXPECT_THROW(VoiceCapture::makeRecordingURL(paths_.recordingsURL(), bad, name), StoreError);
  }
  // Only the valid id has a directory here, so the refused ones left nothing in it.
  EXPECT_EQ(namesIn(paths_.recordingsURL()), std::set<std::string>{id});
}

}  // namespace
}  // namespace kivo::test

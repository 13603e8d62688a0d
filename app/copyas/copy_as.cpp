#include "copyas/copy_as.h"

#include <QClipboard>
#include <QMimeData>
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "copyas/rich_text.h"
#include "environment/app_environment.h"
#include "export/plain_text_export.h"
#include "export/render_request_builder.h"
#include "exporting/export_job_runner.h"
#include "foundation/log.h"
#include "foundation/text_offsets.h"
#include "rendering/shared_renderer.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

// Raised by every copy at its start; a copy whose value has moved on is stale. Main thread.
std::uint64_t copyGeneration = 0;
std::shared_ptr<CopyTask> currentCopyTask;

constexpr std::string_view kMainOpen = "<main class=\"mv-export\">\n";
constexpr std::string_view kMainClose = "</main>";
constexpr std::string_view kNoteSeparator = "\n<hr>\n";

template <class Strings>
std::string joined(const Strings& parts, std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result.append(separator);
    result.append(parts[i]);
  }
  return result;
}

}  // namespace

namespace detail {

// One copy between its start and its outcome; keeps itself alive through the renders.
class CopyRun : public std::enable_shared_from_this<CopyRun> {
 public:
  CopyRun(CopyAs copy, CopyAsFormat format, CopyTarget target, std::shared_ptr<CopyTask> task,
          std::function<void(CopyAs::Outcome)> done)
      : copy_(std::move(copy)),
        format_(format),
        target_(std::move(target)),
        task_(std::move(task)),
        done_(std::move(done)) {}

  void begin() {
    token_ = ++copyGeneration;
    lockGeneration_ = copy_.environment->appLock().generation();
    if (isStale()) return finish({});
    try {
      gather();
    } catch (...) {
      return fail(std::current_exception(), 0);
    }
    if (sources_.empty()) {
      if (skippedLocked_ > 0 && copy_.notifyLocked) copy_.notifyLocked(skippedLocked_);
      if (copy_.beep) copy_.beep();
      return finish({false, skippedLocked_});
    }
    if (format_ == CopyAsFormat::markdown) return write();
    renderNext();
  }

 private:
  bool isStale() const {
    AppLock& lock = copy_.environment->appLock();
    return copyGeneration != token_ || (task_ && task_->isCancelled()) || lock.isLocked() ||
           lock.generation() != lockGeneration_;
  }

  void gather() {
    AppEnvironment& environment = *copy_.environment;
    const NoteStore& store = environment.store();
    if (const auto* selection = std::get_if<CopyTarget::Selection>(&target_.value)) {
      if (selection->text.empty()) return;
      const std::optional<Note> note = store.note(selection->noteId);
      if (!note) return;
      if (note->isLocked) {
        ++skippedLocked_;
        return;
      }
      sources_.push_back({*note, selection->text});
      return;
    }
    for (const std::string& id : std::get<CopyTarget::Notes>(target_.value).ids) {
      // Pending edits go to the store first, so the copy holds what the editor shows.
      if (auto session = environment.existingSession(id))
        if (!environment.flushSession(session)) throw Error("the open note could not be saved");
      const std::optional<Note> note = store.note(id);
      if (!note) continue;
      if (note->isLocked) {
        ++skippedLocked_;
        continue;
      }
      sources_.push_back({*note, note->text});
    }
  }

  void renderNext() {
    if (fragments_.size() == sources_.size()) {
      if (format_ == CopyAsFormat::richText) return convert();
      return write();
    }
    AppEnvironment& environment = *copy_.environment;
    const Source& source = sources_[fragments_.size()];
    const bool html = format_ == CopyAsFormat::html;
    RenderRequest request;
    try {
      Note note = source.note;
      note.text = source.text;  // a selection renders only what is selected
      const ExportLook look = environment.appearance().exportLook(std::nullopt);
      const RenderRequestBuilder builder{environment.store(), environment.paths()};
      request =
          builder.request(note, html ? RenderMode::document : RenderMode::richText, look.theme,
                          look.appearance, look.typography, AttachmentSources::none(),
                          html ? WikiLinkTargets::sameNote() : WikiLinkTargets::none(), true);
    } catch (...) {
      return fail(std::current_exception(), skippedLocked_);
    }
    auto renderTask = std::make_shared<RenderTask>();
    if (task_) task_->render_ = renderTask;
    copy_.renderer->renderer().render(
        request, renderTask,
        [self = shared_from_this(), html](NoteRenderer::Outcome<RenderResult> outcome) {
          if (self->task_) self->task_->render_.reset();
          if (self->isStale()) return self->finish({});
          if (auto* error = std::get_if<std::exception_ptr>(&outcome))
            return self->fail(*error, self->skippedLocked_);
          const std::string& page = std::get<RenderResult>(outcome).html;
          if (!html) {
            self->fragments_.push_back(page);
          } else if (auto fragment = CopyAs::documentFragment(page)) {
            self->fragments_.push_back(std::move(*fragment));
          } else {
            return self->fail(std::make_exception_ptr(RenderError::invalidResult()),
                              self->skippedLocked_);
          }
          self->renderNext();
        });
  }

  // The converter is another process: the worker waits for it, not the main thread.
  void convert() {
    MainExecutor& main = copy_.environment->main();
    copy_.environment->worker().run(
        [self = shared_from_this(), &main, html = joined(fragments_, kNoteSeparator)] {
          std::string rtf;
          std::exception_ptr error;
          try {
            rtf = RichText::rtf(html);
          } catch (...) {
            error = std::current_exception();
          }
          main.post([self, rtf = std::move(rtf), error]() mutable {
            if (error) return self->fail(error, self->skippedLocked_);
            self->rtf_ = std::move(rtf);
            self->write();
          });
        });
  }

  void write() {
    if (copy_.beforeWrite) copy_.beforeWrite();
    if (isStale()) return finish({});
    if (skippedLocked_ > 0 && copy_.notifyLocked) copy_.notifyLocked(skippedLocked_);
    auto data = std::make_unique<QMimeData>();
    std::vector<std::string> texts;
    for (const Source& source : sources_) texts.push_back(source.text);
    switch (format_) {
      case CopyAsFormat::markdown:
        data->setData("text/plain", QByteArray::fromStdString(joined(texts, "\n\n")));
        break;
      case CopyAsFormat::html: {
        const QByteArray html = QByteArray::fromStdString(joined(fragments_, kNoteSeparator));
        data->setData("text/plain", html);
        data->setData("text/html", html);
        break;
      }
      case CopyAsFormat::richText: {
        const QByteArray rtf = QByteArray::fromStdString(rtf_);
        data->setData("text/rtf", rtf);
        data->setData("application/rtf", rtf);
        std::vector<std::string> plain;
        for (const std::string& text : texts) plain.push_back(PlainTextExport::convert(text));
        data->setData("text/plain", QByteArray::fromStdString(joined(plain, "\n\n")));
        data->setData("text/html", QByteArray::fromStdString(
                                       RichText::page(joined(fragments_, kNoteSeparator))));
        break;
      }
    }
    if (copy_.clipboard) copy_.clipboard->setMimeData(data.release());
    finish({true, skippedLocked_});
  }

  // An error ends the copy; only a copy still current says so.
  void fail(std::exception_ptr error, std::int64_t skipped) {
    if (isStale()) return finish({});
    appLog().error("copy as failed: " + ExportJobRunner::errorText(error));
    if (copy_.beep) copy_.beep();
    finish({false, skipped});
  }

  void finish(CopyAs::Outcome outcome) {
    if (task_) task_->finished_ = true;
    if (done_) done_(outcome);
  }

  CopyAs copy_;
  CopyAsFormat format_;
  CopyTarget target_;
  std::shared_ptr<CopyTask> task_;
  std::function<void(CopyAs::Outcome)> done_;
  std::uint64_t token_ = 0;
  std::int64_t lockGeneration_ = 0;
  struct Source {
    Note note;
    std::string text;
  };
  std::vector<Source> sources_;
  std::int64_t skippedLocked_ = 0;
  std::vector<std::string> fragments_;
  std::string rtf_;
};

}  // namespace detail

using detail::CopyRun;

void CopyTask::cancel() {
  cancelled_ = true;
  if (auto render = std::exchange(render_, nullptr)) render->cancel();
}

void CopyAs::copy(CopyAsFormat format, CopyTarget target, std::shared_ptr<CopyTask> task,
                  std::function<void(Outcome)> done) const {
  std::make_shared<CopyRun>(*this, format, std::move(target), std::move(task), std::move(done))
      ->begin();
}

std::shared_ptr<CopyTask> CopyAs::start(CopyAsFormat format, CopyTarget target) const {
  if (currentCopyTask) currentCopyTask->cancel();
  auto task = std::make_shared<CopyTask>();
  currentCopyTask = task;
  environment->main().post([copy = *this, format, target = std::move(target), task] {
    copy.copy(format, target, task);
  });
  return task;
}

std::optional<std::string> CopyAs::documentFragment(std::string_view html) {
  const std::size_t open = html.find(kMainOpen);
  const std::size_t close = html.rfind(kMainClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + kMainOpen.size();
  if (close < begin) return std::nullopt;
  std::string_view fragment = html.substr(begin, close - begin);
  if (!fragment.empty() && fragment.back() == '\n') fragment.remove_suffix(1);
  return std::string(fragment);
}

std::optional<std::string> CopyAs::selectedText(const std::string& text,
                                                const SelectionRange& selection) {
  const std::int64_t length =
      TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
  std::int64_t lower =
      std::clamp<std::int64_t>(std::min(selection.anchor, selection.head), 0, length);
  std::int64_t upper =
      std::clamp<std::int64_t>(std::max(selection.anchor, selection.head), 0, length);
  if (lower >= upper) return std::nullopt;
  // An end between the halves of a surrogate pair takes the whole character.
  if (!TextOffsets::isScalarBoundary(lower, text)) --lower;
  if (!TextOffsets::isScalarBoundary(upper, text)) ++upper;
  const auto from = static_cast<std::size_t>(TextOffsets::utf8Offset(lower, text));
  const auto to = static_cast<std::size_t>(TextOffsets::utf8Offset(upper, text));
  return text.substr(from, to - from);
}

}  // namespace kivo

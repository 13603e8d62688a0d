#include "applock/local_authenticator.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/app_display_name.h"
#include "common/modal_open.h"
#include "common/secret_line_edit.h"
#include "foundation/log.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// What the system may say in one check, at most, so that a chatty stack cannot flood the dialog.
constexpr int maxMessages = 8;
constexpr int maxMessageLength = 300;

void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void wipe(QString& secret) {
  if (!secret.isEmpty()) secret.fill(QChar(u'\0'));
  secret.clear();
}

AuthenticationOutcome outcomeOf(int status) {
  switch (status) {
    case PAM_SUCCESS:
      return AuthenticationOutcome::success;
    case PAM_AUTH_ERR:
    case PAM_MAXTRIES:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
      return AuthenticationOutcome::failed;
    default:
      // PAM_AUTHINFO_UNAVAIL, PAM_USER_UNKNOWN, PAM_ABORT, a module that did not load: nothing
      // here can confirm the user.
      return AuthenticationOutcome::unavailable;
  }
}

const char* nameOf(AuthenticationOutcome outcome) {
  switch (outcome) {
    case AuthenticationOutcome::success:
      return "success";
    case AuthenticationOutcome::cancelled:
      return "cancelled";
    case AuthenticationOutcome::failed:
      return "failed";
    case AuthenticationOutcome::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

}  // namespace

PasswordPromptDialog::PasswordPromptDialog(const QString& reason, const QString& prompt,
                                           const QStringList& messages, QWidget* parent)
    : QDialog(parent),
      field_(new SecretLineEdit),
      messages_(new QLabel),
      whichPassword_(new QLabel) {
  setWindowTitle(QString::fromStdString(appWindowTitle({})));
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumWidth(340);
  auto* layout = new QVBoxLayout(this);
  auto* reasonLabel = new QLabel(reason);
  reasonLabel->setTextFormat(Qt::PlainText);
  reasonLabel->setWordWrap(true);
  layout->addWidget(reasonLabel);
  // The title names the application, not the password: a note password would be a guess.
  whichPassword_->setTextFormat(Qt::PlainText);
  whichPassword_->setWordWrap(true);
  whichPassword_->setText(
      QStringLiteral("Type the password you log in to this computer with, as %1.")
          .arg(QString::fromStdString(LocalAuthenticator::currentUserName())));
  layout->addWidget(whichPassword_);
  // What the system said comes from outside: shown as plain text, never as markup.
  messages_->setTextFormat(Qt::PlainText);
  messages_->setWordWrap(true);
  messages_->setText(messages.join('\n'));
  messages_->setVisible(!messages.isEmpty());
  layout->addWidget(messages_);
  field_->setPlaceholderText(prompt.trimmed().isEmpty() ? QStringLiteral("Password")
                                                        : prompt.trimmed().remove(':'));
  // The placeholder is gone once typing starts; the name stays for assistive technologies.
  field_->setAccessibleName(field_->placeholderText());
  field_->setAttribute(Qt::WA_InputMethodEnabled, false);
  layout->addWidget(field_);
  auto* buttons = new QDialogButtonBox;
  cancel_ = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  ok_ = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
  // Return in the field submits: Cancel must never become the default that Return presses.
  cancel_->setAutoDefault(false);
  ok_->setAutoDefault(true);
  ok_->setDefault(true);
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  field_->setFocus();
}

// One check, shared by the worker that runs PAM and the main thread that shows the dialog.
struct LocalAuthenticator::Request {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;  // by the lock or by the user
  bool answered = false;
  std::optional<std::string> answer;
  std::atomic<bool> finished = false;
  QString reason;
  // Worker side only.
  int prompts = 0;
  QString lastPrompt;
  bool refused = false;  // the stack asked more than a check may ask
  QStringList messages;
  // Main thread only.
  QPointer<PasswordPromptDialog> dialog;

  void finish(std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    if (answered || cancelled) {
      if (text) wipe(*text);
      return;
    }
    answered = true;
    if (text) {
      answer = std::move(text);
    } else {
      cancelled = true;
    }
    changed.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (answer) wipe(*answer);
    changed.notify_all();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

namespace {

struct Conversation {
  std::shared_ptr<LocalAuthenticator::Request> request;
  std::function<void(const QString& prompt, const QStringList& messages)> show;
};

// Waits for the user's answer to one question; none when the check was cancelled.
std::optional<std::string> ask(Conversation& conversation, const QString& prompt) {
  auto& request = *conversation.request;
  {
    std::lock_guard lock(request.mutex);
    if (request.cancelled) return std::nullopt;
    request.answered = false;
  }
  conversation.show(prompt, request.messages);
  request.messages.clear();
  std::unique_lock lock(request.mutex);
  request.changed.wait(lock, [&] { return request.answered || request.cancelled; });
  if (request.cancelled) {
    if (request.answer) wipe(*request.answer);
    request.answer.reset();
    return std::nullopt;
  }
  return std::exchange(request.answer, std::nullopt);
}

int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  auto& conversation = *static_cast<Conversation*>(data);
  auto& request = *conversation.request;
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  auto fail = [&] {
    for (int i = 0; i < count; ++i) {
      if (replies[i].resp != nullptr) {
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        std::free(replies[i].resp);
      }
    }
    std::free(replies);
    return PAM_CONV_ERR;
  };
  bool asked = false;
  for (int i = 0; i < count; ++i) {
    const pam_message* message = messages[i];
    const QString text =
        QString::fromUtf8(message->msg != nullptr ? message->msg : "").left(maxMessageLength);
    switch (message->msg_style) {
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        if (request.messages.size() < maxMessages && !text.trimmed().isEmpty())
          request.messages.push_back(text.trimmed());
        break;
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        if (++request.prompts > LocalAuthenticator::maxPrompts) {
          request.refused = true;
          return fail();
        }
        asked = true;
        // The same question again means the answer before was not taken (a stack that tries a
        // second module, or one that retries): the prompt says so instead of coming back as if
        // nothing had been typed.
        if (request.prompts > 1 && text == request.lastPrompt)
          request.messages.push_front(QString::fromUtf8(AppLock::failedNotice));
        request.lastPrompt = text;
        std::optional<std::string> answer = ask(conversation, text);
        if (!answer) return fail();
        replies[i].resp = strdup(answer->c_str());
        wipe(*answer);
        if (replies[i].resp == nullptr) return fail();
        break;
      }
      default:
        return fail();
    }
  }
  if (!asked) {
    // Nothing to answer: some modules never free a reply they did not ask for.
    std::free(replies);
    *responses = nullptr;
    return PAM_SUCCESS;
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

LocalAuthenticator::LocalAuthenticator(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

LocalAuthenticator::~LocalAuthenticator() {
  for (Worker& worker : workers_) worker.request->cancel();
  for (Worker& worker : workers_) {
    if (worker.request->dialog) worker.request->dialog->reject();
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::string LocalAuthenticator::currentUserName() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

bool LocalAuthenticator::canAuthenticate() {
  if (user_.empty()) return false;
  pam_conv conversation{
      [](int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }, nullptr};
  pam_handle_t* handle = nullptr;
  const int status = pam_start(service_.c_str(), user_.c_str(), &conversation, &handle);
  if (handle != nullptr) pam_end(handle, status);
  return status == PAM_SUCCESS;
}

void LocalAuthenticator::authenticate(const std::string& reason,
                                      std::function<void(AuthenticationOutcome)> done) {
  reap();
  auto request = std::make_shared<Request>();
  request->reason = QString::fromStdString(reason);
  auto show = [this, request](const QString& prompt, const QStringList& messages) {
    // Queued to this object: dropped if it is gone, whose destructor then cancels the wait.
    QMetaObject::invokeMethod(
        this, [this, request, prompt, messages] { this->show(request, prompt, messages); },
        Qt::QueuedConnection);
  };
  std::thread thread([service = service_, user = user_, request, show, done] {
    Conversation conversation{request, show};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    AuthenticationOutcome outcome = AuthenticationOutcome::unavailable;
    int status =
        user.empty() ? PAM_USER_UNKNOWN : pam_start(service.c_str(), user.c_str(), &conv, &handle);
    if (status == PAM_SUCCESS) {
      status = pam_authenticate(handle, 0);
      if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, 0);
      outcome = outcomeOf(status);
    }
    if (handle != nullptr) pam_end(handle, status);
    // A stack that keeps asking is one this computer cannot confirm the user with.
    if (request->refused) outcome = AuthenticationOutcome::unavailable;
    if (request->isCancelled()) outcome = AuthenticationOutcome::cancelled;
    appLog().notice(std::string("app lock authentication: ") + nameOf(outcome));
    request->finished = true;
    done(outcome);
  });
  workers_.push_back({std::move(thread), request});
}

void LocalAuthenticator::show(const std::shared_ptr<Request>& request, const QString& prompt,
                              const QStringList& messages) {
  if (request->isCancelled()) return;
  auto* dialog = new PasswordPromptDialog(request->reason, prompt, messages);
  request->dialog = dialog;
  connect(dialog, &QDialog::accepted, dialog, [request, dialog] {
    QString text = dialog->field()->text();
    dialog->field()->setSecretText({});
    std::string answer = text.toStdString();
    wipe(text);
    request->finish(std::move(answer));
  });
  connect(dialog, &QDialog::rejected, dialog, [request] { request->finish(std::nullopt); });
  emit promptShown(dialog);
  openModal(*dialog);
  // In front with the keyboard in its field, so that typing and Return reach it and not the
  // window behind.
  dialog->raise();
  dialog->activateWindow();
  dialog->field()->setFocus(Qt::ActiveWindowFocusReason);
}

void LocalAuthenticator::cancel() {
  for (Worker& worker : workers_) {
    if (worker.request->finished) continue;
    worker.request->cancel();
    if (worker.request->dialog) worker.request->dialog->reject();
  }
}

void LocalAuthenticator::reap() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.request->finished) return false;
    worker.thread.join();
    return true;
  });
}

}  // namespace kivo

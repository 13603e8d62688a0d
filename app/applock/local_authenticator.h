#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vault/app_lock.h"

class QLabel;
class QPushButton;

namespace kivo {

class SecretLineEdit;

// The password prompt of a login check: the reason, whatever the system said, and the field.
class PasswordPromptDialog final : public QDialog {
  Q_OBJECT
 public:
  PasswordPromptDialog(const QString& reason, const QString& prompt, const QStringList& messages,
                       QWidget* parent = nullptr);
  SecretLineEdit* field() const { return field_; }
  QLabel* messages() const { return messages_; }
  // Which password is asked for: the one this user logs in with.
  QLabel* whichPassword() const { return whichPassword_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  SecretLineEdit* field_;
  QLabel* messages_;
  QLabel* whichPassword_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

// Asks whether the person at the keyboard is the logged-in user, through PAM: the service's
// stack checks the login password (or a fingerprint where the administrator set one up). PAM
// runs on a worker thread; its questions are answered in an application-modal dialog on the
// main thread while the worker waits.
class LocalAuthenticator final : public QObject, public AppAuthenticator {
  Q_OBJECT
 public:
  static constexpr const char* defaultService = "kivonotes";
  // Questions one check may ask before it is refused: a stack that keeps asking never loops.
  static constexpr int maxPrompts = 3;

  explicit LocalAuthenticator(std::string service = defaultService,
                              std::string user = currentUserName());
  ~LocalAuthenticator() override;

  static std::string currentUserName();

  bool canAuthenticate() override;
  void authenticate(const std::string& reason,
                    std::function<void(AuthenticationOutcome)> done) override;
  void cancel() override;

 signals:
  void promptShown(PasswordPromptDialog* dialog);

 public:
  struct Request;

 private:
  void show(const std::shared_ptr<Request>& request, const QString& prompt,
            const QStringList& messages);
  void reap();

  std::string service_;
  std::string user_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Request> request;
  };
  std::vector<Worker> workers_;
};

}  // namespace kivo

#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <string>

namespace kivo {

class AppEnvironment;

// The environment's notices that windows listen to, as Qt signals. The sender is the
// environment the notice is about; a window of another environment ignores it.
class EnvironmentSignals final : public QObject {
  Q_OBJECT
 public:
  static EnvironmentSignals& shared();

  // Asks every main window of `environment` to show a recovered note: {"noteID": id}.
  void postRevealRecoveredNote(AppEnvironment& environment, const std::string& noteId) {
    emit revealRecoveredNote(&environment, QVariantMap{{"noteID", QString::fromStdString(noteId)}});
  }

 signals:
  void revealRecoveredNote(AppEnvironment* sender, const QVariantMap& userInfo);
};

}  // namespace kivo

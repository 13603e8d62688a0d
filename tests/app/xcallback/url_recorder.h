#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QString>
#include <QUrl>
#include <string>
#include <vector>

namespace kivo::test {

// The desktop's handler of one URL scheme for as long as it lives: records what it is asked
// to open instead of opening it.
class URLRecorder final : public QObject {
  Q_OBJECT
 public:
  explicit URLRecorder(QString scheme) : scheme_(std::move(scheme)) {
    QDesktopServices::setUrlHandler(scheme_, this, "open");
  }
  ~URLRecorder() override { QDesktopServices::unsetUrlHandler(scheme_); }

  Q_INVOKABLE void open(const QUrl& url) {
    opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  }
  std::vector<std::string> opened;

 private:
  QString scheme_;
};

}  // namespace kivo::test

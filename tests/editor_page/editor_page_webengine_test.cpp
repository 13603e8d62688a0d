// The built editor page inside Qt WebEngine, offscreen: served from its folder by a scheme
// handler, talking through a QWebChannel object "bridge", with the host's own encoders and its
// strict decoder on the other side.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTest>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "editor/editor_bridge.h"
#include "editor/editor_to_host_message.h"
#include "editor/host_to_editor_message.h"

namespace {

// A script literal of `text`: a JSON string.
QString jsLiteral(const QString& text) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
      .mid(1)
      .chopped(1);
}

// Serves the Editor folder, and Qt's qwebchannel.js the way the application does.
class FolderSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit FolderSchemeHandler(QString folder, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), folder_(std::move(folder)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QString path = job->requestUrl().path();
    if (path.isEmpty() || path == "/") path = "/index.html";
    const QString file = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                                                   : folder_ + path;
    QFile in(file);
    if (path.contains("..") || !in.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* body = new QBuffer(job);
    body->setData(in.readAll());
    body->open(QIODevice::ReadOnly);
    QByteArray type = path.endsWith(".html")  ? "text/html"
                      : path.endsWith(".js")  ? "text/javascript"
                      : path.endsWith(".css") ? "text/css"
                                              : "application/octet-stream";
    job->reply(type, body);
  }

 private:
  QString folder_;
};

// The host's half of the channel: every posted message decoded strictly, changes acked.
class Bridge : public QObject {
  Q_OBJECT
 public:
  std::vector<kivo::EditorToHostMessage> posted;
  std::vector<std::string> refused;
  std::map<QString, std::pair<bool, QString>> reports;
  std::int64_t nextRevision = 0;

  Q_INVOKABLE QJsonObject post(const QString& body) {
    try {
      posted.push_back(kivo::EditorToHostMessage::decode(body.toStdString()));
    } catch (const std::exception& error) {
      refused.push_back(error.what());
      return {{"reply", QJsonValue::Null}, {"error", "invalid bridge message"}};
    }
    if (const auto* changes =
            std::get_if<kivo::EditorToHostMessage::Changes>(&posted.back().payload)) {
      nextRevision = changes->baseRevision + 1;
      const auto reply = kivo::toJson(kivo::ChangesReply::acked(nextRevision));
      return {{"reply", QJsonDocument::fromJson(QByteArray::fromStdString(reply.dump())).object()},
              {"error", ""}};
    }
    return {{"reply", QJsonValue::Null}, {"error", ""}};
  }

  Q_INVOKABLE void report(const QString& requestId, bool ok, const QString& error) {
    reports[requestId] = {ok, error};
  }

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const auto& m : posted)
      if (const auto* p = std::get_if<T>(&m.payload)) found.push_back(*p);
    return found;
  }
};

class EditorPageWebEngineTest : public QObject {
  Q_OBJECT

 private:
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  Bridge bridge_;
  int nextRequest_ = 1;

  // Delivers one message (JSON text) as the host does and waits for the page's report.
  std::pair<bool, QString> deliverJson(const QString& json) {
    const QString id = QString("req-%1").arg(nextRequest_++);
    const QString call =
        QString("window.__morvelin.deliver(%1, %2)").arg(jsLiteral(id), jsLiteral(json));
    view_->page()->runJavaScript(call, QWebEngineScript::MainWorld);
    if (!QTest::qWaitFor([&] { return bridge_.reports.count(id) > 0; }, 10000)) {
      return {false, "no report"};
    }
    return bridge_.reports[id];
  }

  std::pair<bool, QString> deliver(const kivo::HostToEditorMessage& message) {
    return deliverJson(QString::fromStdString(kivo::toJson(message).dump()));
  }

 private slots:
  void initTestCase() {
    const QString folder = qEnvironmentVariable("KIVO_EDITOR_DIR");
    QVERIFY2(QFile::exists(folder + "/index.html"), "KIVO_EDITOR_DIR holds no built page");
    profile_ = new QWebEngineProfile(this);
    profile_->installUrlSchemeHandler("morvelin-asset", new FolderSchemeHandler(folder, profile_));
    view_ = new QWebEngineView;
    view_->setPage(new QWebEnginePage(profile_, view_));
    auto* channel = new QWebChannel(view_->page());
    channel->registerObject("bridge", &bridge_);
    view_->page()->setWebChannel(channel, QWebEngineScript::MainWorld);
    view_->resize(800, 600);
    view_->show();
    view_->load(QUrl("morvelin-asset://editor/index.html"));
  }

  void cleanupTestCase() {
    delete view_;
    view_ = nullptr;
  }

  void typingReachesTheHostAsChanges() {
    QVERIFY2(QTest::qWaitFor([&] { return !bridge_.posted.empty(); }, 30000),
             "the page never posted");
    QVERIFY(bridge_.refused.empty());
    const auto* ready =
        std::get_if<kivo::EditorToHostMessage::Ready>(&bridge_.posted.front().payload);
    QVERIFY2(ready, "the first message is not ready");
    QCOMPARE(ready->version, kivo::EditorBridge::protocolVersion);

    kivo::HostToEditorMessage::LoadNote load;
    load.noteId = "note-1";
    load.text = "Hello";
    load.revision = 3;
    load.selection = kivo::SelectionRange{5, 5};
    auto [loaded, loadError] = deliver({load});
    QVERIFY2(loaded, qPrintable(loadError));
    deliver({kivo::HostToEditorMessage::Focus{}});

    view_->setFocus();
    QWidget* input = view_->focusProxy() ? view_->focusProxy() : view_;
    QTest::keyClicks(input, "!");
    QVERIFY2(QTest::qWaitFor(
                 [&] { return !bridge_.all<kivo::EditorToHostMessage::Changes>().empty(); }, 10000),
             "typing posted no changes");
    const auto changes = bridge_.all<kivo::EditorToHostMessage::Changes>().front();
    QCOMPARE(QString::fromStdString(changes.noteId), QString("note-1"));
    QCOMPARE(changes.baseRevision, 3);
    QCOMPARE(QString::fromStdString(changes.changeSet.apply("Hello")), QString("Hello!"));
    kivo::ChangeSet expected;
    expected.sections = {kivo::ChangeSet::Retain{5}, kivo::ChangeSet::Replace{0, "!"}};
    QVERIFY(changes.changeSet == expected);

    // The ack moved the page on: the next batch builds on revision 4.
    QTest::keyClicks(input, "?");
    QVERIFY(QTest::qWaitFor(
        [&] { return bridge_.all<kivo::EditorToHostMessage::Changes>().size() == 2; }, 10000));
    QCOMPARE(bridge_.all<kivo::EditorToHostMessage::Changes>().back().baseRevision, 4);

    // A message the page does not know is a failed send.
    auto [accepted, reason] = deliverJson(R"({"type":"launchRockets"})");
    QVERIFY(!accepted);
    QVERIFY2(reason.contains("unknown host message type launchRockets"), qPrintable(reason));
    QVERIFY(bridge_.refused.empty());

    const QString out = qEnvironmentVariable("KIVO_TEST_OUTPUT");
    if (!out.isEmpty()) {
      QDir().mkpath(out);
      view_->grab().save(out + "/editor_page_webengine.png");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Tests only: Qt WebEngine under root needs its sandbox off, and no display is needed.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QWebEngineUrlScheme scheme("morvelin-asset");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  EditorPageWebEngineTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "editor_page_webengine_test.moc"

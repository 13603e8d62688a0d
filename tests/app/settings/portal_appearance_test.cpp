#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/qt_test_application.h"
#include "desktopservices/desktop_services.h"
#include "environment/appearance_controller.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

// The desktop portal's settings interface, answering from its own thread as the real one would.
class TestPortal final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Read") return false;
    const QString key = message.arguments().value(1).toString();
    if (key == "color-scheme" || key == "contrast") {
      connection.send(message.createReply(
          QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(0u))))));
    } else {
      connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", key));
    }
    return true;
  }
};

class PortalThread final : public QThread {
 public:
  explicit PortalThread(QString address) : address_(std::move(address)) {}
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(address_, "test-portal");
      TestPortal portal;
      bus.registerService("org.freedesktop.portal.Desktop");
      bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal);
      ready_.store(true);
      exec();
      bus.unregisterObject("/org/freedesktop/portal/desktop");
    }
    QDBusConnection::disconnectFromBus("test-portal");
  }
  bool ready() const { return ready_.load(); }
  void emitSetting(const QString& key, std::uint32_t value) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QString("org.freedesktop.appearance") << key
           << QVariant::fromValue(QDBusVariant(value));
    QDBusConnection::connectToBus(address_, "test-portal").send(signal);
  }

 private:
  QString address_;
  std::atomic<bool> ready_{false};
};

TEST(PortalAppearanceTest, TheDesktopTurningDarkThroughThePortalShowsTheDarkThemeSetting) {
  QtApplication qt;
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  PortalThread portal(QString::fromStdString(bus.address()));
  portal.start();
  while (!portal.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TempDir temp;
  AppDatabase db(temp.path() / "library.sqlite");
  Settings(db).setDarkTheme("oled-black");
  WaitingExecutor main;
  std::vector<std::optional<ThemeAppearance>> applied;
  {
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "test-app");
    auto live = std::make_shared<LiveSystemAppearance>(connection);
    EXPECT_TRUE(live->portalAnswered());
    EXPECT_FALSE(live->current().dark);
    AppearanceController controller(
        Settings(db), main, live, {},
        [&](std::optional<ThemeAppearance> appearance) { applied.push_back(appearance); });
    ASSERT_EQ(controller.resolved().theme.id, "morvelin-red");
    ASSERT_EQ(applied.size(), 1u);

    portal.emitSetting("color-scheme", 1);
    for (int i = 0; i < 5000 && controller.resolved().theme.id != "oled-black"; ++i) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(controller.resolved().theme.id, "oled-black");
    EXPECT_EQ(controller.editorLook().appearance, EditorAppearance::dark);
    EXPECT_EQ(applied.size(), 1u) << "the desktop's change sets no application appearance";

    // Mode light applies before applySettings returns.
    Settings::Snapshot light = controller.snapshot();
    light.appearanceMode = AppearanceMode::light;
    controller.applySettings(light);
    EXPECT_EQ(applied.back(), ThemeAppearance::light);
    EXPECT_EQ(controller.resolved().theme.id, "morvelin-red");
  }
  QDBusConnection::disconnectFromBus("test-app");
  portal.quit();
  portal.wait();
}

TEST(PortalAppearanceTest, WithoutAPortalTheDesktopReadsLightAndNormalContrast) {
  QtApplication qt;
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  {
    LiveSystemAppearance live(
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "bare"));
    EXPECT_FALSE(live.portalAnswered());
    EXPECT_EQ(live.current(), SystemAppearance{});
  }
  QDBusConnection::disconnectFromBus("bare");
}

}  // namespace
}  // namespace kivo::test

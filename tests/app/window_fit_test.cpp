// Every window on a small screen at twice the scale: a 1280 × 800 screen is 640 × 400 there, less
// than the main window's default size and its minimum (tests/app/window_fit_screens.json, with
// a larger screen beside it; QT_SCALE_FACTOR=2, both set by CMake).
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "cloudsheets/cloud_sheet_presenter.h"
#include "common/window_placement.h"
#include "exporting/export_panel_view.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/sidebar_view.h"
#include "notelist/note_list_view.h"
#include "settings/settings_view.h"
#include "syncpane/sync_server_section.h"
#include "tests/app/cloudsheets/local_cloud_services.h"
#include "tests/app/menu_test_support.h"
#include "tests/app/settings/settings_window_fixture.h"

namespace kivo::test {
namespace {

class WindowFitTest : public SettingsWindowTest {
 protected:
  QScreen* small() const { return QGuiApplication::screens().at(0); }
  QScreen* large() const { return QGuiApplication::screens().at(1); }

  // The window's frame lies within the screen's available area, and its content is not squeezed
  // below what it needs: nothing of it is cut. The picture is for a person to look at.
  static void expectFits(QWidget& window, const QScreen& screen, const std::string& name) {
    saveShot(window.grab().toImage(), "fit-" + name);
    const QRect area = screen.availableGeometry();
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " in "
        << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
    if (QLayout* layout = window.layout()) {
      const QSize needed = layout->totalMinimumSize();
      EXPECT_LE(needed.width(), window.width()) << "its content is cut";
      EXPECT_LE(needed.height(), window.height()) << "its content is cut";
    }
  }
};

TEST_F(WindowFitTest, EveryWindowOpensWithinASmallScreenAtTwiceTheScale) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  ASSERT_EQ(small()->availableGeometry().size(), QSize(640, 400)) << "twice the scale";
  const std::string id = environment().store().createNote("Fits\ntext", clock_.now()).id;

  MainWindowHost* main = scenes().openMainWindow();
  settle();
  {
    SCOPED_TRACE("main window");
    EXPECT_EQ(main->screen(), small());
    expectFits(*main, *small(), "main");
  }
  NoteWindowHost* note = scenes().openNoteWindow(id);
  settle();
  {
    SCOPED_TRACE("note window");
    expectFits(*note, *small(), "note");
  }
  for (QWidget* (KivoNotesApp::*open)() :
       {&KivoNotesApp::openAbout, &KivoNotesApp::openAcknowledgements,
        &KivoNotesApp::openSettings}) {
    QPointer<QWidget> window = (scenes().*open)();
    settle();
    SCOPED_TRACE(window->windowTitle().toStdString());
    expectFits(*window, *small(), window->windowTitle().toStdString());
    window->close();
    settle();
  }
}

// The main window on the small screen gives the editor a readable width: the note list narrows
// and the sidebar hides, and comes back where there is room. The editor had about 190 points,
// and a heading wrapped a few letters a line.
TEST_F(WindowFitTest, TheEditorKeepsAReadableWidthAndTheSidebarAndListGiveWay) {
  environment().store().createNote("# Welcome to Kivo Notes\ntext", clock_.now());
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch == 0 ? "first opened" : "opened again");
    MainWindowHost* host = scenes().openMainWindow();
    settle();
    ASSERT_EQ(host->screen(), small());
    MainWindow* main = host->mainWindow();
    ASSERT_TRUE(main);
    EXPECT_GE(main->editorPane()->width(), MainWindow::editorReadableWidth);
    EXPECT_TRUE(main->sidebar()->isHidden());
    EXPECT_GE(main->noteList()->width(), MainWindow::noteListWidths[0]);
    EXPECT_TRUE(main->noteList()->isVisible());
    saveShot(host->grab().toImage(), "fit-main-columns-" + std::to_string(launch));
    if (launch == 1) {
      // Wide enough on the large screen: all three columns, the editor widest.
      host->setGeometry(
          QRect(large()->availableGeometry().topLeft() + QPoint(40, 40), QSize(1200, 700)));
      settle();
      EXPECT_FALSE(main->sidebar()->isHidden());
      EXPECT_GE(main->sidebar()->width(), MainWindow::sidebarWidths[0]);
      EXPECT_GT(main->editorPane()->width(), main->noteList()->width());
      saveShot(host->grab().toImage(), "fit-main-columns-large");
    }
    host->close();
    settle();
  }
}

// On the small screen the sidebar gives way by itself, but View ▸ "Show Tags, Notes and Editor"
// brings it back, at its least width beside the list, until another layout is chosen. It
// changed nothing there, and the Trash, the tags and Today could not be reached.
TEST_F(WindowFitTest, ShowTagsNotesAndEditorBringsTheSidebarBackOnTheSmallScreen) {
  environment().store().createNote("# Welcome to Kivo Notes\ntext", clock_.now());
  MainWindowHost* host = scenes().openMainWindow();
  settle();
  ASSERT_EQ(host->screen(), small());
  MainWindow* main = host->mainWindow();
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->sidebar()->isHidden());
  QMenuBar* bar = host->findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  QMenu* view = menuTitled(*bar, "View");
  ASSERT_TRUE(view);
  const auto choose = [&](const char* title) {
    QAction* item = itemTitled(*view, title);
    ASSERT_TRUE(item) << title;
    ASSERT_TRUE(item->isEnabled()) << title;
    item->trigger();
    settle();
  };
  choose("Show Tags, Notes and Editor");
  EXPECT_TRUE(main->sidebar()->isVisible());
  EXPECT_GE(main->sidebar()->width(), MainWindow::sidebarWidths[0]);
  EXPECT_TRUE(main->noteList()->isVisible());
  saveShot(host->grab().toImage(), "fit-main-sidebar-asked");
  // Resizing keeps it; another layout lets it give way again, and asking brings it back.
  host->resize(host->width() - 20, host->height());
  settle();
  EXPECT_TRUE(main->sidebar()->isVisible());
  choose("Show Notes and Editor");
  EXPECT_TRUE(main->sidebar()->isHidden());
  choose("Show Tags, Notes and Editor");
  EXPECT_TRUE(main->sidebar()->isVisible());
  host->close();
  settle();
}

// The sync server's certificate chooser over the settings window: Qt's own chooser asks for more
// than the small screen has at this scale, and its bottom (the file type and Cancel) was off it.
TEST_F(WindowFitTest, TheCertificateChooserFitsTheSmallScreen) {
  QPointer<QWidget> settings = scenes().openSettings();
  settle();
  ASSERT_EQ(settings->screen(), small());
  QFileDialog* chooser = certificateChooser(settings);
  chooser->open();
  settle();
  expectFits(*chooser, *small(), "certificate-chooser");
  chooser->reject();
  settings->close();
  settle();
}

// The export panel, Qt's folder chooser with the export's options below it, over the main window
// on the small screen: its bottom, with Export and Cancel, reached past the screen's.
TEST_F(WindowFitTest, TheExportPanelFitsTheSmallScreen) {
  MainWindowHost* host = scenes().openMainWindow();
  settle();
  ASSERT_EQ(host->screen(), small());
  QPointer<QFileDialog> panel = showExportPanel(host, "Export Notes", ExportSettings{}, "", {}, {});
  settle();
  ASSERT_TRUE(panel);
  expectFits(*panel, *small(), "export-panel");
  panel->reject();
  settle();
  host->close();
  settle();
}

// The Format menu of the main window, taller than the small screen: it opened columns side by
// side, as wide as the screen, with the last column's shortcuts cut off at its edge. It scrolls
// within the screen, each item in the menu's one column.
TEST_F(WindowFitTest, TheFormatMenuScrollsWithinTheSmallScreen) {
  MainWindowHost* host = scenes().openMainWindow();
  settle();
  ASSERT_EQ(host->screen(), small());
  QMenuBar* bar = host->findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  QMenu* format = menuTitled(*bar, "Format");
  ASSERT_TRUE(format);
  bar->setActiveAction(format->menuAction());
  settle();
  ASSERT_TRUE(format->isVisible());
  saveShot(format->grab().toImage(), "fit-format-menu");
  const QRect area = small()->availableGeometry();
  const QRect frame = format->geometry();
  EXPECT_TRUE(area.contains(frame))
      << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  for (QAction* item : format->actions()) {
    if (item->isSeparator()) continue;
    const QRect place = format->actionGeometry(item);
    EXPECT_LE(place.right(), format->rect().right()) << plainText(item).toStdString();
    EXPECT_EQ(place.left(), format->actionGeometry(format->actions().first()).left())
        << plainText(item).toStdString() << " stands in a column of its own";
  }
  format->hide();
  settle();
  host->close();
  settle();
}

// The recovery words' sheet of cloud sync, its words shown, over the main window on the small
// screen: it reached 54 to 64 points below the screen with its buttons. Its content scrolls
// above the buttons, which stay in view.
TEST_F(WindowFitTest, TheRecoveryWordsSheetFitsTheSmallScreen) {
  MainWindowHost* host = scenes().openMainWindow();
  settle();
  ASSERT_EQ(host->screen(), small());
  const std::filesystem::path folder = temp_.path() / "Cloud";
  std::filesystem::create_directories(folder);
  CloudSyncController controller(
      environment(), localCloudServices(folder, std::make_shared<InMemoryCloudKeyring>(), clock_),
      true, CloudSyncScheduler::Timing{}, CloudSyncScheduler::Events{});
  {
    CloudSheetPresenter presenter(controller, host);
    controller.turnOn();
    // The first set-up makes the account's keys on the controller's own thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(presenter.recoverySheet() && !controller.isWorking())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no recovery words sheet";
      waitFor([&] { return presenter.recoverySheet() && !controller.isWorking(); });
    }
    CloudRecoveryKeySheet& sheet = *presenter.recoverySheet();
    auto* show = sheet.findChild<QPushButton*>(QStringLiteral("cloud-recovery-toggle"));
    ASSERT_TRUE(show);
    show->click();
    settle();
    ASSERT_EQ(sheet.shownWords().size(), 24);
    expectFits(sheet, *small(), "recovery-words");
    for (const char* name : {"cloud-recovery-save", "cloud-recovery-cancel"}) {
      auto* button = sheet.findChild<QPushButton*>(QString::fromUtf8(name));
      ASSERT_TRUE(button && button->isVisible()) << name;
      EXPECT_TRUE(sheet.rect().contains(QRect(button->mapTo(&sheet, QPoint()), button->size())))
          << name << " is out of view";
    }
    // The last field of the check is reached by scrolling.
    auto* scroll = sheet.findChild<QScrollArea*>(QStringLiteral("cloud-recovery-scroll"));
    ASSERT_TRUE(scroll);
    scroll->ensureWidgetVisible(sheet.checkFields().back());
    settle();
    const QWidget* last = sheet.checkFields().back();
    EXPECT_TRUE(scroll->viewport()->rect().contains(
        QRect(last->mapTo(scroll->viewport(), QPoint()), last->size())));
    saveShot(sheet.grab().toImage(), "fit-recovery-words-scrolled");
    controller.cancelRecoverySheet();
    settle();
  }
  host->close();
  settle();
}

// The Sync tab scrolls its own sections: on the small screen the window around it scrolls
// nothing, so that one scroll bar shows, not two side by side.
TEST_F(WindowFitTest, TheSyncTabShowsOneScrollBarOnTheSmallScreen) {
  adjustInputs = [](AppEnvironment::Inputs& in) { in.syncSetupAvailable = true; };
  QPointer<QWidget> window = scenes().openSettings();
  settle();
  auto* view = window->findChild<SettingsView*>();
  ASSERT_TRUE(view);
  view->select(SettingsTab::sync);
  settle();
  ASSERT_EQ(view->currentTab(), SettingsTab::sync);
  auto* page = qobject_cast<QScrollArea*>(view->tabWidget()->currentWidget());
  ASSERT_TRUE(page);
  QWidget* pane = view->pane(SettingsTab::sync);
  EXPECT_FALSE(page->verticalScrollBar()->isVisible()) << "the window scrolls the tab too";
  EXPECT_LE(pane->height(), page->viewport()->height()) << "the tab's bottom is cut";
  saveShot(window->grab().toImage(), "fit-sync-tab");
  window->close();
  settle();
}

// A window that was last on the larger screen, at a size and place that only fit there, opens
// within the small screen when it opens there.
TEST_F(WindowFitTest, AGeometryFromALargerScreenIsFittedIntoTheSmallOne) {
  MainWindowHost* main = scenes().openMainWindow();
  settle();
  const QRect there = large()->availableGeometry();
  main->setGeometry(QRect(there.topLeft() + QPoint(200, 100), QSize(1500, 900)));
  settle();
  ASSERT_EQ(main->screen(), large());
  main->hide();
  main->setScreen(small());
  main->move(small()->availableGeometry().topLeft() + QPoint(300, 200));
  placeOnScreen(*main);
  main->show();
  settle();
  EXPECT_EQ(main->screen(), small());
  expectFits(*main, *small(), "main-from-the-larger-screen");
}

}  // namespace
}  // namespace kivo::test

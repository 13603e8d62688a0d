// The desktop's side of the attachment controller: dialogs, alerts, the file manager and the
// applications that open a file.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "common/modal_open.h"
#include "desktopfiles/show_in_files.h"
#include "editorhost/attachment_controller.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

QString qPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Qt names the file's MIME type and GIO lists the applications for it, in the order GIO returns
// them. Entries without an id are left out, because gioLaunch finds an application again by that
// id.
std::vector<AttachmentController::Application> gioApplications(const fs::path& file) {
  const QByteArray type = QMimeDatabase().mimeTypeForFile(qPath(file)).name().toUtf8();
  std::vector<AttachmentController::Application> found;
  // The list and the objects in it belong to this function, so both are released at the end, after
  // the strings have been copied out.
  GList* all = g_app_info_get_all_for_type(type.constData());
  for (GList* entry = all; entry; entry = entry->next) {
    auto* info = static_cast<GAppInfo*>(entry->data);
    const char* id = g_app_info_get_id(info);
    if (!id) continue;
    AttachmentController::Application application{id, g_app_info_get_display_name(info), {}};
    // The icon is borrowed from the application, while the string made from it must be freed here.
    // With no icon, or one without a string form, the field stays empty.
    if (GIcon* icon = g_app_info_get_icon(info)) {
      if (gchar* name = g_icon_to_string(icon)) {
        application.icon = name;
        g_free(name);
      }
    }
    found.push_back(std::move(application));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

void gioLaunch(const fs::path& file, const std::string& applicationId) {
  GDesktopAppInfo* info = g_desktop_app_info_new(applicationId.c_str());
  // The application may have been removed since its id was listed; then nothing is launched.
  if (!info) return;
  GFile* target = g_file_new_for_path(file.c_str());
  GList* files = g_list_append(nullptr, target);
  GError* error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(info), files, nullptr, &error)) {
    Log::of("editor").error(std::string("open with failed: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
  }
  // The list holds no reference of its own, so its links are freed here and the file is released
  // separately.
  g_list_free(files);
  g_object_unref(target);
  g_object_unref(info);
}


}  // namespace

void AttachmentController::installDefaults() {
  // The dialogs are modal on the editor's window, when it has one.
  const auto window = [this]() -> QWidget* {
    // Looked up at each call, since the editor is a field filled after construction and may be
    // gone by then. A null result leaves the dialog without a parent.
    auto shown = editor.lock();
    if (!shown || !shown->webView()) return nullptr;
    return shown->webView()->window();
  };
  const auto alert = [window](const std::pair<std::string, std::string>& texts) {
    // Opened, not run: the page's message that led here is answered first.
    auto* box = new QMessageBox(window());
    // The box outlives this call, so it frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(QString::fromStdString(texts.first));
    box->setInformativeText(QString::fromStdString(texts.second));
    box->setStandardButtons(QMessageBox::Ok);
    openModal(*box);
  };
  chooseFiles = [window]() -> std::optional<std::vector<fs::path>> {
    QFileDialog dialog(window());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Insert"));
    // This call waits until the dialog closes. Cancelling gives no value, which is distinct from
    // an empty list.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<fs::path> files;
    for (const QString& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
    return files;
  };
  askForName = [window](const std::string& current) -> std::optional<std::string> {
    QInputDialog dialog(window());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setWindowTitle(QStringLiteral("Rename Attachment"));
    dialog.setLabelText(
        QStringLiteral("Enter a new name for “%1”.").arg(QString::fromStdString(current)));
    dialog.setTextValue(QString::fromStdString(current));
    dialog.setOkButtonText(QStringLiteral("Rename"));
    dialog.setCancelButtonText(QStringLiteral("Cancel"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // An unchanged or empty name comes back as typed; the caller has to judge it.
    return dialog.textValue().toStdString();
  };
  chooseDestination = [window](const std::string& name) -> std::optional<fs::path> {
    const QString chosen =
        QFileDialog::getSaveFileName(window(), QString(), QString::fromStdString(name));
    // An empty string is how the file dialog reports cancelling.
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
  };
  refuseOpening = [alert](const std::string& filename) { alert(refusalTexts(filename)); };
  tooLarge = [alert](const std::vector<std::string>& names) { alert(tooLargeTexts(names)); };
  popUp = [](QMenu*) {};
  // fromLocalFile takes the path literally, so a name such as "a#1.pdf" is not cut at the #.
  open = [](const fs::path& file) { QDesktopServices::openUrl(QUrl::fromLocalFile(qPath(file))); };
  openWith = gioLaunch;
  reveal = showInFiles;
  // Captures the controller itself, so a copy of this function must not outlive it.
  preview = [this](const fs::path& file) { quickLook_.show(file); };
  // The timer is tied to the application object and not to this controller, so the function passed
  // in may run with the controller already gone.
  settleHeldFiles = [](std::function<void()> settle) {
    QTimer::singleShot(500, qApp, std::move(settle));
  };
  stored = [](const std::string&, const std::vector<std::string>&) {};
  applicationsFor = gioApplications;
}

}  // namespace kivo

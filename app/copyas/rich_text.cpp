#include "copyas/rich_text.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>

#include "foundation/log.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

// pandoc's exit status for input it could not parse.
constexpr int kParseErrorStatus = 64;

const char* describe(RichText::Failure::Kind kind) {
  switch (kind) {
    case RichText::Failure::Kind::notHTML:
      return "the note could not be converted to rich text";
    case RichText::Failure::Kind::converterMissing:
      return "rich text needs pandoc, which is not installed";
    case RichText::Failure::Kind::rtfFailed:
      break;
  }
  return "the rich text could not be written as RTF";
}

}  // namespace

RichText::Failure::Failure(Kind kind) : Error(describe(kind)), kind_(kind) {}

RichText::Converter& RichText::converter() {
  static Converter converter;
  return converter;
}

bool RichText::converterInstalled() {
  const QString& program = converter().program;
  if (program.contains(QLatin1Char('/'))) return QFileInfo(program).isExecutable();
  return !QStandardPaths::findExecutable(program).isEmpty();
}

std::string RichText::page(std::string_view fragment) {
  std::string page;
  page.reserve(pageHead.size() + fragment.size() + pageTail.size());
  page.append(pageHead).append(fragment).append(pageTail);
  return page;
}

std::string RichText::rtf(const std::string& html) {
  const Converter& settings = converter();
  const std::string input = page(html);
  QDeadlineTimer deadline(settings.timeLimit);
  QProcess process;
  // Its messages may quote the note; they are never read, so never logged.
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(settings.program, settings.arguments);
  if (!process.waitForStarted(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
    appLog().error("rich text conversion could not start " + settings.program.toStdString());
    throw Failure(converterInstalled() ? Failure::Kind::rtfFailed
                                       : Failure::Kind::converterMissing);
  }
  process.write(input.data(), static_cast<qint64>(input.size()));
  process.closeWriteChannel();
  // waitForFinished keeps feeding standard input and draining standard output meanwhile.
  if (deadline.hasExpired() ||
      !process.waitForFinished(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
    process.kill();
    process.waitForFinished(-1);
    appLog().error("rich text conversion took longer than " +
                   std::to_string(settings.timeLimit.count()) + " ms");
    throw Failure(Failure::Kind::rtfFailed);
  }
  if (process.exitStatus() != QProcess::NormalExit) {
    appLog().error("rich text conversion crashed");
    throw Failure(Failure::Kind::rtfFailed);
  }
  const int status = process.exitCode();
  if (status != 0) {
    appLog().error("rich text conversion failed with exit status " + std::to_string(status));
    throw Failure(status == kParseErrorStatus ? Failure::Kind::notHTML : Failure::Kind::rtfFailed);
  }
  const QByteArray output = process.readAllStandardOutput();
  return std::string(output.constData(), static_cast<std::size_t>(output.size()));
}

}  // namespace kivo

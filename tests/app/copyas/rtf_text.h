#pragma once

#include <QProcess>
#include <string>

namespace kivo::testing {

// What a reader of the RTF sees: pandoc's plain-text reading of it.
inline std::string rtfAsPlainText(const std::string& rtf) {
  QProcess process;
  process.start("pandoc", {"-f", "rtf", "-t", "plain", "--wrap=none"});
  if (!process.waitForStarted(10000)) return "<pandoc did not start>";
  process.write(rtf.data(), static_cast<qint64>(rtf.size()));
  process.closeWriteChannel();
  if (!process.waitForFinished(60000)) return "<pandoc did not finish>";
  return process.readAllStandardOutput().toStdString();
}

// The same reading as Markdown, where bold shows as **word**.
inline std::string rtfAsMarkdown(const std::string& rtf) {
  QProcess process;
  process.start("pandoc", {"-f", "rtf", "-t", "markdown", "--wrap=none"});
  if (!process.waitForStarted(10000)) return "<pandoc did not start>";
  process.write(rtf.data(), static_cast<qint64>(rtf.size()));
  process.closeWriteChannel();
  if (!process.waitForFinished(60000)) return "<pandoc did not finish>";
  return process.readAllStandardOutput().toStdString();
}

}  // namespace kivo::testing

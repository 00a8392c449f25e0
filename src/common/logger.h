// Logger: the program's log, a file of "LEVEL | message" lines.
//
// Every part logs through the one Logger that the front end makes at start.
// Lines below the threshold are dropped. Each kept line opens the file for
// appending (created 0644), writes and closes it, so the file appears only
// with its first line and survives any crash. A line that cannot be written
// is fatal unless the logger was made to carry on, as the terminal exporter's
// is; a fatal line once written ends the process. Lines never hold a URL's
// query (which may carry a token) and never a control character: those are
// escaped as \xNN, so that one message stays one line. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace pixmora {

enum class LogLevel { Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5, Fatal = 6 };

class Logger {
 public:
  enum class OnWriteFailure { Fatal, CarryOn };
  explicit Logger(std::string path, LogLevel threshold = LogLevel::Error,
                  OnWriteFailure onWriteFailure = OnWriteFailure::Fatal);

  void log(LogLevel level, std::string_view message);
  void trace(std::string_view message) { log(LogLevel::Trace, message); }
  void debug(std::string_view message) { log(LogLevel::Debug, message); }
  void info(std::string_view message) { log(LogLevel::Info, message); }
  void warning(std::string_view message) { log(LogLevel::Warning, message); }
  void error(std::string_view message) { log(LogLevel::Error, message); }
  [[noreturn]] void fatal(std::string_view message);

  const std::string& path() const { return path_; }

  // Hands the message of every line kept from now on (sanitised, without
  // its level word) to `echo` as well, on the thread that logs it: for a
  // front end that shows some of them as they happen. Set it before other
  // threads log.
  void setEcho(std::function<void(LogLevel, std::string_view)> echo) { echo_ = std::move(echo); }

  // "TRACE | ", ..., "FATAL | ".
  static std::string_view prefix(LogLevel level);
  // `message` as a log line holds it: queries of URLs cut, control
  // characters escaped.
  static std::string sanitize(std::string_view message);

 private:
  std::string path_;
  LogLevel threshold_;
  OnWriteFailure onWriteFailure_;
  std::mutex writeMutex_;  // keeps lines of concurrent writers whole
  std::function<void(LogLevel, std::string_view)> echo_;
};

}  // namespace pixmora

/*
 * Turns each kept message into one escaped line and appends it to the log file. log() filters by
 * level and builds the line before taking writeMutex_, then opens, writes, closes and echoes while
 * holding it. fatal() goes through log() and ends the process even when the threshold dropped the
 * line.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/fatal.h"
#include "common/text.h"

namespace pixmora {

Logger::Logger(std::string path, LogLevel threshold, OnWriteFailure onWriteFailure)
    : path_(std::move(path)), threshold_(threshold), onWriteFailure_(onWriteFailure) {}

std::string Logger::sanitize(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool inQuery = false;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (inQuery) {
      // A query ends where the URL does.
      if (c == ' ' || c == '"' || c == '\'' || c == '>' || static_cast<unsigned char>(c) < 0x20) {
        // The character that ends the query is not dropped: it falls through to be copied, or
        // escaped if it is a control character.
        inQuery = false;
      } else {
        continue;
      }
    }
    if (c == '?' && (message.rfind("http://", i) != std::string_view::npos ||
                     message.rfind("https://", i) != std::string_view::npos)) {
      // Only inside a URL: the last "://" before here with no space between.
      size_t scheme = message.rfind("://", i);
      if (scheme != std::string_view::npos && message.substr(scheme, i - scheme).find(' ') == std::string_view::npos) {
        inQuery = true;
        continue;
      }
    }
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as below 0x20 and be escaped
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      appendHex(out, byte);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string_view Logger::prefix(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE | ";
    case LogLevel::Debug:
      return "DEBUG | ";
    case LogLevel::Info:
      return "INFO  | ";
    case LogLevel::Warning:
      return "WARN  | ";
    case LogLevel::Error:
      return "ERROR | ";
    case LogLevel::Fatal:
      return "FATAL | ";
  }
  return "ERROR | ";
}

void Logger::log(LogLevel level, std::string_view message) {
  if (level < threshold_) return;
  std::string line(prefix(level));
  line.append(sanitize(message));
  line.push_back('\n');

  std::lock_guard lock(writeMutex_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Carrying on loses the line, but a fatal one still ends the process, with the failure
    // reported on standard error.
    if (onWriteFailure_ == OnWriteFailure::CarryOn && level != LogLevel::Fatal) return;
    pixmora::fatal("open " + path_ + ": " + std::strerror(errno));
  }
  size_t written = 0;
  // write may take only part of the line, so each round resumes after the bytes already written.
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int saved = errno;
      ::close(fd);
      if (onWriteFailure_ == OnWriteFailure::CarryOn && level != LogLevel::Fatal) return;
      pixmora::fatal("write " + path_ + ": " + std::strerror(saved));
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the level word and the newline: "INFO  | ready" with its newline is 14 characters, so 5
  // are taken from position 8. The lock is still held, so echo_ must not log through this logger.
  if (echo_) echo_(level, std::string_view(line).substr(prefix(level).size(), line.size() - prefix(level).size() - 1));
  if (level == LogLevel::Fatal) _exit(1);
}

void Logger::fatal(std::string_view message) {
  log(LogLevel::Fatal, message);
  _exit(1);  // reached only when the threshold is above fatal
}

}  // namespace pixmora

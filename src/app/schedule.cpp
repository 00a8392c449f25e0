/*
 * Schedules an export per destination as a systemd user service and timer that share a name made
 * from the destination's path. Adding turns the request into unit texts, writes them as files,
 * then has systemctl reload and enable the timer. Lookups work backwards, taking the destination
 * from the file name and the interval from OnCalendar, so the escaping and calendar functions must
 * stay inverses of their readers. The operations that add, list, find and remove hold mutex_
 * throughout; the helpers they call take no lock. For cron, the same export can be given as a
 * crontab line instead.
 */
#include "app/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/command.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/utf8.h"

namespace pixmora {

// Tags the errors where the runtime directory is unset, systemd's socket is missing, systemctl
// cannot be run, or the reload in add fails.
const Error ErrNoUserInstance("no systemd user instance runs here");
// Tags the error of remove when the destination has no timer file.
const Error ErrNotScheduled("no scheduled export");

namespace fs = std::filesystem;

namespace {

// A unit's name, suffix included, is at most this long.
constexpr size_t kUnitNameMax = 255;

// Both calendar forms restart at midnight, so only a divisor of 24 gives even gaps: 6 runs at 0,
// 6, 12 and 18, while 5 would run at 20 and again four hours later. The test for hours > 0 comes
// first to keep zero out of the remainder.
bool isHourDivisor(int hours) { return hours > 0 && 24 % hours == 0; }

// One value of a unit file's line, where systemd reads C escapes inside
// double quotes and expands specifiers (%) everywhere; in ExecStart's
// arguments it also expands variables ($). A control character would end
// the line; bytes that are not UTF-8 go as escapes too.
std::string quotedForUnit(std::string_view text, bool variables) {
  // Judged over the whole text: a single malformed sequence makes every byte from 0x80 up an
  // escape, including those of valid characters.
  bool wellFormed = utf8::isWellFormed(text);
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // For example, a"b 5% becomes "a\"b 5%%", and a tab becomes \x09.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && variables) {
      out += "$$";
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !wellFormed)) {
      out += "\\x";
      appendHex(out, byte, HexCase::Lower);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Text for a Description= or a comment: one line, specifiers escaped.
std::string plainForUnit(std::string_view text) {
  std::string out;
  // The result stands outside quotes, where a line break would begin a new line of the unit, so
  // control characters become question marks. The text is for reading and cannot be turned back
  // into the original.
  for (char c : utf8::repaired(text)) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      out += "%%";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// One word for a POSIX shell: single-quoted unless plainly safe.
std::string quotedForShell(std::string_view text) {
  // An empty word is not plain, since without its quotes it would vanish from the command; it
  // comes out as ''.
  bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=:,+@").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quote reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A variable name systemd and a shell take as it is.
bool isPlainVariableName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(systemError("open", path.string(), errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to `path` through a file beside it, so that a reader never
// sees half of it; the file has `mode` from its first byte.
Result<void> writeFile(const fs::path& path, std::string_view text, mode_t mode) {
  // The new file lies in the same directory, hence on the same file system, which rename needs to
  // replace the old one in a single step.
  std::string temporary = path.string() + ".new";
  // O_NOFOLLOW makes the open fail when a symbolic link has the temporary name, instead of writing
  // through it.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(systemError("open", temporary, errno));
  // An older file of the same name may have had looser permissions.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was taken. An
    // interrupted call is repeated; a return of zero counts as failure, or the loop might never
    // end.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Saved before close and unlink, which may overwrite errno. A failed close counts as a failed
  // write too, but does not replace an earlier error.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(systemError("write", temporary, error));
  }
  // Until this succeeds the old file at path is untouched; each failure before or here removes the
  // temporary file.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(systemError("rename", path.string(), error));
  }
  return {};
}

Result<void> removeIfThere(const fs::path& path) {
  // A file already gone counts as removed, so a removal that stopped halfway can be repeated, and
  // add can clear a secrets file that may not exist.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("remove", path.string(), errno));
  return {};
}

// The first line of a program's complaint, for a message of one line.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  // Also covers a text that starts with a line break, whose first line is empty.
  return line.empty() ? "no message" : line;
}

// The value of `key=` in a unit's text, or nothing.
std::optional<std::string> unitValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The '=' must follow the key directly, so a longer key with the same beginning does not
    // match. Sections are ignored and the first match wins; an empty value is returned as empty
    // text, not as nothing.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ScheduleInterval> ScheduleInterval::everyHours(int hours) {
  if (!isHourDivisor(hours)) {
    return std::unexpected(
        Error("--every takes a number of hours that divides a day (1, 2, 3, 4, 6, 8, 12 or 24), not " +
              std::to_string(hours)));
  }
  return ScheduleInterval(hours);
}

// Reads back what calendar() writes; an OnCalendar value in another form gives nothing, and the
// schedule is then listed without an interval.
std::optional<ScheduleInterval> ScheduleInterval::fromCalendar(std::string_view calendar) {
  if (calendar == "daily") return daily();
  if (calendar == "weekly") return weekly();
  if (calendar == "hourly") return ScheduleInterval(1);
  constexpr std::string_view kStart = "*-*-* 00/";
  constexpr std::string_view kEnd = ":00:00";
  if (!calendar.starts_with(kStart) || !calendar.ends_with(kEnd)) return std::nullopt;
  // The start holds no colon and the end begins with one, so the two cannot overlap and the length
  // cannot go below zero. "*-*-* 00/6:00:00" leaves "6".
  std::string_view number = calendar.substr(kStart.size(), calendar.size() - kStart.size() - kEnd.size());
  int hours = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), hours);
  // The whole number must be used up: "6x" stops before its end, and an empty number is an error
  // of from_chars.
  if (error != std::errc() || end != number.data() + number.size() || !isHourDivisor(hours)) return std::nullopt;
  return ScheduleInterval(hours);
}

std::string ScheduleInterval::describe() const {
  if (hours_ == kDay) return "daily";
  if (hours_ == kWeek) return "weekly";
  if (hours_ == 1) return "every hour";
  return "every " + std::to_string(hours_) + " hours";
}

// Every form returned here must be one that fromCalendar accepts, or a schedule just written would
// be listed without its interval.
std::string ScheduleInterval::calendar() const {
  if (hours_ == kDay) return "daily";
  if (hours_ == kWeek) return "weekly";
  if (hours_ == 1) return "hourly";
  return "*-*-* 00/" + std::to_string(hours_) + ":00:00";
}

std::string ScheduleInterval::cronTime() const {
  // The same times as the timer's calendar: midnight, Monday's for a week.
  if (hours_ == kDay) return "0 0 * * *";
  if (hours_ == kWeek) return "0 0 * * 1";
  if (hours_ == 1) return "0 * * * *";
  return "0 */" + std::to_string(hours_) + " * * *";
}

Scheduler::Scheduler(const Settings& settings, std::string exportProgram)
    : settings_(settings), exportProgram_(std::move(exportProgram)) {}

// "/home/ann//My Photos/" is first simplified to "home/ann/My Photos" and then becomes
// "home-ann-My\x20Photos". Spellings that differ only in such slashes share one schedule.
std::string Scheduler::escapePath(std::string_view path) {
  // As systemd simplifies it first: no empty, "." or trailing components.
  std::string simplified;
  size_t at = 0;
  // The last part ends at path.size(), which puts at one past it and ends the loop; a trailing
  // slash only adds an empty part, which is skipped.
  while (at <= path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!simplified.empty()) simplified += '/';
      simplified += part;
    }
    at = end + 1;
  }
  // The root has no components left; unescapePath turns this "-" back into "/".
  if (simplified.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < simplified.size(); ++i) {
    char c = simplified[i];
    // A dash is not plain because it stands for the slash: "a-b" becomes "a\x2db", which keeps it
    // apart from "a/b". A dot is escaped only as the very first character.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
                 (c == '.' && i > 0);
    if (c == '/') {
      out += '-';
    } else if (plain) {
      out += c;
    } else {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(c), HexCase::Lower);
    }
  }
  return out;
}

// Undoes escapePath and puts back the leading slash; a name with a broken escape gives nothing.
std::optional<std::string> Scheduler::unescapePath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name == "-") return "/";
  std::string path = "/";
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '-') {
      path += '/';
    } else if (c == '\\') {
      // An escape takes four characters, so "\x20" needs all of them present; its digits give 2 *
      // 16 + 0 = 32, a space.
      if (name.size() - i < 4 || name[i + 1] != 'x') return std::nullopt;
      int high = hexDigitValue(name[i + 2]);
      int low = hexDigitValue(name[i + 3]);
      if (high < 0 || low < 0) return std::nullopt;
      path += static_cast<char>(high * 16 + low);
      // Skips the x and the two digits; the loop's own step passes the last of the four.
      i += 3;
    } else {
      path += c;
    }
  }
  return path;
}

Result<std::string> Scheduler::thisProgram() {
  std::error_code error;
  // The link names the running executable whatever the working directory or the name it was
  // started by.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error("cannot find this program: /proc/self/exe: " + error.message()));
  return self.string();
}

Result<std::string> Scheduler::exportProgramBeside(const std::string& program) {
  fs::path self(program);
  if (self.filename() == "pixmora-export") return program;
  // For /build/app/pixmora the candidates are /build/app/pixmora-export, then
  // /build/cli/pixmora-export; the first that may be executed wins.
  for (const fs::path& candidate :
       {self.parent_path() / "pixmora-export", self.parent_path().parent_path() / "cli" / "pixmora-export"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
  }
  return std::unexpected(Error("pixmora-export is not installed beside " + program));
}

std::string Scheduler::unitDirectory() const { return (fs::path(settings_.configHome) / "systemd" / "user").string(); }

// Named after the unit, so that removeFiles can find it from the name alone.
std::string Scheduler::secretsPath(const std::string& name) const {
  return (fs::path(settings_.configHome) / "pixmora-export" / (name + ".env")).string();
}

Result<Scheduler::Units> Scheduler::unitsFor(const ScheduleRequest& request) const {
  // escapePath drops the leading slash, so a relative "photos" would otherwise take the same unit
  // name as "/photos".
  if (!request.destination.starts_with('/')) {
    return std::unexpected(Error("the destination must be an absolute path, not \"" + request.destination + "\""));
  }
  PIXMORA_CHECK(knowsUnitDirectory());
  // systemd runs no program whose path holds one of these.
  if (exportProgram_.find_first_of("\\\"'") != std::string::npos ||
      std::ranges::any_of(exportProgram_, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::unexpected(
        Error("systemd cannot run a program whose path holds a quote, a backslash or a control character: " +
              exportProgram_));
  }
  Units units;
  units.name = kUnitPrefix + escapePath(request.destination);
  // The name must fit with the longer of the two suffixes, ".service"; ".timer" then fits as well.
  if (units.name.size() + std::string_view(".service").size() > kUnitNameMax) {
    return std::unexpected(Error("the path of " + request.destination + " is too long to name a schedule after it"));
  }
  std::string shown = plainForUnit(request.destination);
  std::string secret;
  std::string environment;
  for (const auto& [name, value] : settings_.programVariables) {
    // The unit files are written with mode 0644, so the secret is kept out of them and goes to a
    // file of its own with mode 0600.
    if (name == kSecretVariable) {
      secret = value;
    } else if (isPlainVariableName(name)) {
      // Environment= expands no variables, so a dollar sign in the value stays single here, unlike
      // in the command's arguments below.
      environment += "Environment=" + quotedForUnit(name + "=" + value, /*variables=*/false) + "\n";
    }
  }
  if (!secret.empty()) {
    // Single quotes keep every other character as it is, for systemd and a shell alike.
    if (secret.find_first_of("'\n\r") != std::string::npos) {
      return std::unexpected(Error(std::string(kSecretVariable) + " holds a quote or a line break: it cannot be kept"));
    }
    units.secrets = std::string("# The client secret of the scheduled export into ") + shown + "\n" + kSecretVariable +
                    "='" + secret + "'\n";
    // The service holds only the path of the secrets file; systemd reads the secret from there at
    // each start.
    environment += "EnvironmentFile=" + plainForUnit(secretsPath(units.name)) + "\n";
  }
  // "@" gives the program's name apart from its path: systemd expands
  // variables in the arguments but not in the path it runs.
  std::string command = "@" + quotedForUnit(exportProgram_, /*variables=*/false) + " \"pixmora-export\" \"export\"";
  command += " \"--scheduled\"";
  // Options and destination are arguments of ExecStart, where $ would be expanded, hence the
  // doubling asked for with true.
  for (const std::string& option : request.exportOptions) command += " " + quotedForUnit(option, true);
  command += " " + quotedForUnit(request.destination, true);

  units.service =
      "# Written by pixmora-export schedule; \"pixmora-export schedule --remove DEST\" removes it.\n"
      "[Unit]\n"
      "Description=Pixmora export into " +
      shown +
      "\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n" +
      environment + "ExecStart=" + command +
      "\n"
      "# 75: another export was using the store; the timer's next run tries again.\n"
      "SuccessExitStatus=75\n"
      "Nice=10\n";
  // No Unit= line is needed: a timer starts the service of the same name.
  units.timer =
      "# Written by pixmora-export schedule; \"pixmora-export schedule --remove DEST\" removes it.\n"
      "[Unit]\n"
      "Description=Pixmora export into " +
      shown + ", " + request.interval.describe() +
      "\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=" +
      request.interval.calendar() +
      "\n"
      "# A run missed while the machine was off happens when it is back.\n"
      "Persistent=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n";
  return units;
}

Result<void> Scheduler::knowsUnitDirectory() const {
  // With an empty configHome the unit directory would become the relative path "systemd/user", so
  // callers check this before they build any path.
  if (settings_.configHome.empty()) {
    return std::unexpected(Error("cannot tell where the units are: neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return {};
}

// Looks only for the instance's socket and starts no program; a path that cannot be examined
// counts as missing.
Result<void> Scheduler::userInstance() const {
  if (settings_.runtimeDirectory.empty()) {
    return std::unexpected(
        Error::tagged(ErrNoUserInstance.message() + " (XDG_RUNTIME_DIR is not set)", ErrNoUserInstance));
  }
  std::string socket = (fs::path(settings_.runtimeDirectory) / "systemd" / "private").string();
  std::error_code error;
  if (!fs::exists(socket, error)) {
    return std::unexpected(
        Error::tagged(ErrNoUserInstance.message() + " (" + socket + " is missing)", ErrNoUserInstance));
  }
  return {};
}

// args must not be empty, as its first element names the action in errors. A program that could
// not be run gives ErrNoUserInstance, while one that ran and failed gives a plain error with the
// first line of its complaint.
Result<std::string> Scheduler::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string shown = "systemctl --user " + args.front();
  auto ran = runCommand(argv);
  if (!ran) return std::unexpected(Error::tagged(ran.error().message(), ErrNoUserInstance));
  if (ran->status != 0) return std::unexpected(Error(shown + " failed: " + firstLine(ran->err)));
  return ran->out;
}

std::string Scheduler::nextRunOf(const std::string& timer) const {
  auto shown = systemctl({"show", "--property=NextElapseUSecRealtime", timer});
  // A failed query gives the empty text rather than an error, because the schedule stands whether
  // or not its next run can be told.
  if (!shown) return "";
  std::string value = unitValue(*shown, "NextElapseUSecRealtime").value_or("");
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value == "n/a" || value == "0" ? "" : value;
}

Result<std::string> Scheduler::add(const ScheduleRequest& request) {
  std::lock_guard lock(mutex_);
  // The texts are built and the user instance is looked for before anything is written, so a
  // refused request leaves the files as they were.
  Units units = PIXMORA_TRY(unitsFor(request));
  PIXMORA_CHECK(userInstance());
  fs::path directory = unitDirectory();
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(Error("create " + directory.string() + ": " + error.message()));
  std::string timer = units.name + ".timer";
  // Called when a step from the service file onwards fails. Its own results are dropped so that
  // the caller gets the error that led to it.
  auto undo = [&] {
    (void)removeFiles(units.name);
    (void)systemctl({"daemon-reload"});
  };
  // The secrets file is in place before the service that refers to it is written and its timer
  // enabled.
  if (!units.secrets.empty()) {
    fs::path secrets = secretsPath(units.name);
    fs::create_directories(secrets.parent_path(), error);
    if (error) return std::unexpected(Error("create " + secrets.parent_path().string() + ": " + error.message()));
    ::chmod(secrets.parent_path().c_str(), 0700);
    PIXMORA_CHECK(writeFile(secrets, units.secrets, 0600));
  } else {
    // A schedule that is replaced may have had a secret; without one now, the old file must not
    // stay behind.
    PIXMORA_CHECK(removeIfThere(secretsPath(units.name)));
  }
  if (auto written = writeFile(directory / (units.name + ".service"), units.service, 0644); !written) {
    undo();
    return std::unexpected(written.error());
  }
  if (auto written = writeFile(directory / timer, units.timer, 0644); !written) {
    undo();
    return std::unexpected(written.error());
  }
  // systemd sees new or changed unit files only after a reload, so this comes before enable. A
  // failure here is tagged ErrNoUserInstance even when systemctl itself ran.
  if (auto reloaded = systemctl({"daemon-reload"}); !reloaded) {
    undo();
    return std::unexpected(Error::tagged(reloaded.error().message(), ErrNoUserInstance));
  }
  // A schedule replaced takes its new calendar with the reload.
  if (auto enabled = systemctl({"enable", "--now", timer}); !enabled) {
    undo();
    return std::unexpected(enabled.error());
  }
  return nextRunOf(timer);
}

// The caller holds mutex_ and passes a name that begins with kUnitPrefix, since substr throws when
// the name is shorter than that. An undecodable name or a missing timer gives an empty optional,
// not an error.
Result<std::optional<ScheduledExport>> Scheduler::read(const std::string& name) const {
  auto destination = unescapePath(std::string_view(name).substr(std::string_view(kUnitPrefix).size()));
  if (!destination) return std::optional<ScheduledExport>();
  fs::path timer = fs::path(unitDirectory()) / (name + ".timer");
  std::error_code error;
  if (!fs::exists(timer, error)) return std::optional<ScheduledExport>();
  auto text = PIXMORA_TRY(readFile(timer));
  ScheduledExport found{.destination = *destination, .timer = name + ".timer", .interval = std::nullopt, .nextRun = ""};
  if (auto calendar = unitValue(text, "OnCalendar")) found.interval = ScheduleInterval::fromCalendar(*calendar);
  // The files can be read without a user instance; only the next run has to be asked of it, and
  // stays empty otherwise.
  if (userInstance()) found.nextRun = nextRunOf(found.timer);
  return std::optional<ScheduledExport>(std::move(found));
}

Result<std::vector<ScheduledExport>> Scheduler::list() {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(knowsUnitDirectory());
  std::vector<ScheduledExport> found;
  fs::path directory = unitDirectory();
  std::error_code error;
  // No directory means that nothing was scheduled yet, which is an empty list and not an error.
  if (!fs::is_directory(directory, error)) return found;
  std::vector<std::string> names;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string file = it->path().filename().string();
    // Cuts the six characters of ".timer", leaving the name shared with the service.
    if (file.starts_with(kUnitPrefix) && file.ends_with(".timer")) names.push_back(file.substr(0, file.size() - 6));
  }
  if (error) return std::unexpected(Error("read " + directory.string() + ": " + error.message()));
  for (const std::string& name : names) {
    // Names that read finds no export for are passed over, but a timer file that cannot be read
    // ends the listing with its error.
    if (auto one = PIXMORA_TRY(read(name))) found.push_back(std::move(*one));
  }
  // A directory is read in no particular order.
  std::ranges::sort(found, {}, &ScheduledExport::destination);
  return found;
}

Result<std::optional<ScheduledExport>> Scheduler::find(const std::string& destination) {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(knowsUnitDirectory());
  // The destination is escaped as add does it, so "/photos/" finds the schedule of "/photos".
  return read(kUnitPrefix + escapePath(destination));
}

Result<void> Scheduler::removeFiles(const std::string& name) const {
  fs::path directory = unitDirectory();
  // This is the link that enabling makes for WantedBy=timers.target. Removing it here as well lets
  // a schedule be taken away where systemctl cannot be used.
  PIXMORA_CHECK(removeIfThere(directory / "timers.target.wants" / (name + ".timer")));
  PIXMORA_CHECK(removeIfThere(directory / (name + ".timer")));
  PIXMORA_CHECK(removeIfThere(directory / (name + ".service")));
  return removeIfThere(secretsPath(name));
}

Result<void> Scheduler::remove(const std::string& destination) {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(knowsUnitDirectory());
  std::string name = kUnitPrefix + escapePath(destination);
  std::error_code error;
  // The timer file alone decides whether a schedule exists, as it does in read.
  if (!fs::exists(fs::path(unitDirectory()) / (name + ".timer"), error)) {
    return std::unexpected(Error::tagged("no scheduled export into " + destination, ErrNotScheduled));
  }
  bool running = static_cast<bool>(userInstance());
  // The timer is stopped and disabled while its unit file still exists; if that fails, the files
  // stay and the removal can be tried again.
  if (running) PIXMORA_TRY(systemctl({"disable", "--now", name + ".timer"}));
  PIXMORA_CHECK(removeFiles(name));
  // Makes systemd drop the units whose files are now gone.
  if (running) PIXMORA_TRY(systemctl({"daemon-reload"}));
  return {};
}

// crontabLine leaves the secret out, so this tells a caller that the line alone does not carry
// everything.
bool Scheduler::crontabNeedsSecret() const {
  return std::ranges::any_of(settings_.programVariables,
                             [](const auto& variable) { return variable.first == kSecretVariable; });
}

std::string Scheduler::crontabLine(const ScheduleRequest& request) const {
  std::string command;
  for (const auto& [name, value] : settings_.programVariables) {
    // The variables stand before the program as shell assignments, which apply to that one
    // command.
    if (name != kSecretVariable && isPlainVariableName(name)) command += name + "=" + quotedForShell(value) + " ";
  }
  command += quotedForShell(exportProgram_) + " export --scheduled";
  for (const std::string& option : request.exportOptions) command += " " + quotedForShell(option);
  command += " " + quotedForShell(request.destination);
  // cron makes a bare % a line break.
  std::string line = request.interval.cronTime() + " ";
  // Done after the shell quoting, because cron treats a % before the shell runs and quotes do not
  // protect it: '/data/50% off' is written as '/data/50\% off'.
  for (char c : command) {
    if (c == '%') line += '\\';
    line += c;
  }
  return line;
}

}  // namespace pixmora

// pixmora-devserver: runs the stand-in Pixmora service until SIGINT or SIGTERM.
// The first line of standard output is its base URL.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devserver/devserver.h"
#include "devserver/option_table.h"

namespace {

using namespace pixmora::devserver;

// Empty parts in the middle are kept and one after a final separator is not: "a::b" gives three
// parts, "a:" gives one and an empty text gives none. The callers' checks on the number of parts
// rest on this.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// "8x64MiB,4000x24KiB,10x1KiB-2MiB"
std::optional<std::vector<SizeClass>> parseSizes(const std::string& text) {
  std::vector<SizeClass> classes;
  for (const std::string& item : split(text, ',')) {
    // The first x parts count from size. "10x1KiB-2MiB" becomes count 10, minBytes 1024 and
    // maxBytes 2097152.
    std::size_t x = item.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto count = parseSize(item.substr(0, x));
    std::vector<std::string> range = split(item.substr(x + 1), '-');
    // The range is empty when nothing follows the x, so this test must come before range[0] is
    // read.
    if (!count || range.empty() || range.size() > 2) return std::nullopt;
    auto lo = parseSize(range[0]);
    // A single size serves as both bounds, which makes every file of the class exactly that long.
    auto hi = range.size() == 2 ? parseSize(range[1]) : lo;
    if (!lo || !hi) return std::nullopt;
    classes.push_back(SizeClass{.count = *count, .minBytes = *lo, .maxBytes = *hi});
  }
  return classes;
}

// "media:503[:SKIP[:TIMES]]" or "media:no_end_marker[:SKIP[:TIMES]]"
std::optional<EndpointFault> parseEndpointFault(const std::string& text, bool withStatus) {
  std::vector<std::string> parts = split(text, ':');
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  auto endpoint = endpointFromName(parts[0]);
  if (!endpoint) return std::nullopt;
  EndpointFault fault;
  fault.endpoint = *endpoint;
  if (withStatus) {
    auto status = parseSize(parts[1]);
    // The range is tested on the 64-bit value, before the cast to int could change it.
    if (!status || *status < 100 || *status > 599) return std::nullopt;
    fault.action = FaultAction::Status;
    fault.status = static_cast<int>(*status);
  } else {
    auto action = actionFromName(parts[1]);
    // Status is reached through --fail, which carries the number it needs; neither Status nor Raw
    // can be asked for by name here.
    if (!action || *action == FaultAction::Status || *action == FaultAction::Raw) return std::nullopt;
    fault.action = *action;
  }
  // A part left out keeps the default of EndpointFault. "media:503:1:1" sets skip and times to 1,
  // so only the second media request is answered 503.
  if (parts.size() >= 3) {
    auto skip = parseSize(parts[2]);
    if (!skip) return std::nullopt;
    fault.skip = *skip;
  }
  if (parts.size() == 4) {
    auto times = parseSize(parts[3]);
    if (!times) return std::nullopt;
    fault.times = *times;
  }
  return fault;
}

std::string sizeValidator(const std::string& text) {
  // CLI11 takes an empty string from a validator as a pass and anything else as the error message.
  return parseSize(text) ? std::string() : "not a size (e.g. 1024, 24KiB, 64MiB): " + text;
}

// What --help shows as the flag's value.
std::string typeName(OptionKind kind) {
  switch (kind) {
    case OptionKind::Whole:
      return "UINT";
    case OptionKind::Size:
      return "SIZE";
    case OptionKind::Number:
      return "FLOAT";
    case OptionKind::MediaIds:
      return "IDS";
    case OptionKind::Folder:
      return "DIR";
    case OptionKind::Text:
    case OptionKind::Switch:
      break;
  }
  return "TEXT";
}

// A flag of the option table, as the command line gave it.
struct TableFlag {
  const OptionSpec* spec = nullptr;
  CLI::Option* option = nullptr;
  std::string text;
  bool on = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "pixmora-devserver: a stand-in Pixmora cloud service on loopback, for tests, benchmarks and the demo.\n"
      "Prints its base URL (both the authorisation and the API host) on the first line of standard output\n"
      "and serves until SIGINT or SIGTERM. GET /_devserver/log answers the request log as JSON lines."};
  app.get_formatter()->column_width(36);
  auto* faultFlags = app.add_option_group("Faults");

  // Most flags come from the option table, which the scenario file reads too.
  std::deque<TableFlag> tableFlags;
  for (const OptionSpec& spec : optionTable()) {
    if (spec.flag.empty()) continue;
    // CLI11 keeps references to text and on and writes to them during parsing. A deque leaves its
    // elements in place as it grows at the end; a vector could move them and leave those
    // references dangling.
    TableFlag& given = tableFlags.emplace_back();
    given.spec = &spec;
    CLI::App& group = spec.section == "faults" ? *faultFlags : app;
    const std::string name(spec.flag), help(spec.help);
    if (spec.kind == OptionKind::Switch) {
      given.option = group.add_flag(name, given.on, help);
    } else {
      given.option = group.add_option(name, given.text, help)->type_name(typeName(spec.kind));
      // A value found in the environment counts as given, so it also overrides the scenario file.
      // The flag itself wins over the environment.
      if (!spec.env.empty()) given.option->envname(std::string(spec.env));
    }
  }

  std::string tlsCert, tlsKey, scenario, sizes, cutAfter, cutMedia = "*";
  bool plain = false;
  std::vector<std::string> fail, mangle;
  auto* oCert =
      app.add_option("--tls-cert", tlsCert, "Serve HTTPS with this PEM certificate (chain)")->check(CLI::ExistingFile);
  auto* oKey = app.add_option("--tls-key", tlsKey, "The PEM private key of --tls-cert")->check(CLI::ExistingFile);
  // Each needs the other, so a certificate without a key, or a key without a certificate, ends in
  // a parse error.
  oCert->needs(oKey);
  oKey->needs(oCert);
  auto* oScenario = app.add_option("--scenario", scenario, "JSON scenario file (other options override it)")
                        ->check(CLI::ExistingFile);
  auto* oSizes = app.add_option("--sizes", sizes, "Exact size classes, e.g. 8x64MiB,4000x24KiB,10x1KiB-2MiB");
  auto* oPlain = app.add_flag("--plain", plain, "No hard names, directory ids or markers");
  auto* oCut =
      faultFlags->add_option("--cut-after", cutAfter, "Downloads stop after this many bytes")->check(sizeValidator);
  faultFlags->add_option("--cut-media", cutMedia, "Media ids that --cut-after applies to (default *)");
  faultFlags->add_option("--fail", fail, "ENDPOINT:STATUS[:SKIP[:TIMES]], e.g. media:503:1:1 (repeatable)");
  faultFlags->add_option("--mangle", mangle,
                         "ENDPOINT:ACTION[:SKIP[:TIMES]] with ACTION malformed_json, wrong_types, "
                         "empty_body, null_body, no_end_marker or no_total (repeatable)");

  // The macro returns from main on --help or a parse error, so the code below sees only arguments
  // that passed their validators.
  CLI11_PARSE(app, argc, argv);

  Options options;
  // The scenario is read first because it replaces the whole of options; the flags are then
  // applied on top of it.
  if (*oScenario) {
    std::ifstream in(scenario);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parseScenario(text.str());
    if (!parsed) {
      std::cerr << "pixmora-devserver: " << scenario << ": " << parsed.error() << "\n";
      return 2;
    }
    options = std::move(*parsed);
  }
  for (const TableFlag& given : tableFlags) {
    // A flag not given must be skipped, or its empty text or false would overwrite what the
    // scenario set.
    if (!*given.option) continue;
    auto value =
        given.spec->kind == OptionKind::Switch ? OptionValue(given.on) : parseFlagValue(*given.spec, given.text);
    // A failed parse and a value out of range end up in the same message, and apply runs only when
    // neither occurred.
    std::optional<std::string> wrong = value ? checkOption(*given.spec, *value) : value.error();
    if (wrong) {
      std::cerr << "pixmora-devserver: " << given.spec->flag << ": " << *wrong << "\n";
      return 2;
    }
    given.spec->apply(options, *value);
  }
  GenerateRecipe& gen = options.account.generate;
  Faults& faults = options.faults;
  if (*oCert) options.tls = TlsOptions{.cert = tlsCert, .key = tlsKey};
  if (*oSizes) {
    auto classes = parseSizes(sizes);
    if (!classes) {
      std::cerr << "pixmora-devserver: --sizes: expected COUNTxSIZE[-SIZE],... e.g. 8x64MiB,4000x24KiB\n";
      return 2;
    }
    gen.sizes = *classes;
  }
  if (*oPlain) gen.hardNames = gen.hardIds = false;
  if (*oCut) {
    // The dereference relies on sizeValidator, which has already accepted this text during
    // parsing.
    faults.cutAfter = *parseSize(cutAfter);
    faults.cutMedia = parseIdList(cutMedia);
  }
  // Faults from --fail come before those from --mangle, whatever their order on the command line,
  // and both follow the scenario's. The order matters because FaultPlan::strike takes the first
  // active fault.
  for (const auto& [list, with_status] : {std::pair{&fail, true}, std::pair{&mangle, false}}) {
    for (const std::string& item : *list) {
      auto fault = parseEndpointFault(item, with_status);
      if (!fault) {
        std::cerr << "pixmora-devserver: " << (with_status ? "--fail" : "--mangle") << ": cannot read \"" << item
                  << "\"\n";
        return 2;
      }
      faults.endpoints.push_back(*fault);
    }
  }

  // SIGINT and SIGTERM are taken by sigwait below, never by a worker thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the signal mask, so this must come before the server starts any. sigwait
  // also needs the signals blocked, or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Server server(options);
  // Failure to start exits with 1, while unusable options exit with 2.
  if (auto started = server.start(); !started) {
    std::cerr << "pixmora-devserver: " << started.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading a pipe gets the URL at once, and only after
  // start() succeeded. Everything else goes to standard error to keep this output to one line.
  std::cout << server.baseUrl() << std::endl;
  std::cerr << "pixmora-devserver: " << server.account().media().size() << " media, "
            << server.account().directories().size() << " directories, " << server.account().totalBytes()
            << " bytes; user " << server.userId() << " <" << server.email() << ">\n";
  if (options.clientSecret.empty())
    std::cerr << "pixmora-devserver: no --client-secret given: token requests are refused: pass "
                 "--client-secret or set PIXMORA_CLIENT_SECRET\n";

  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  return 0;
}

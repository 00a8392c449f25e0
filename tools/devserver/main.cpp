// pixmora-devserver: runs the stand-in Pixmora service until SIGINT or SIGTERM.
// The first line of standard output is its base URL.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devserver/devserver.h"

namespace {

using namespace pixmora::devserver;

// "1234", "24KiB", "64M", "2GiB": binary multiples.
std::optional<std::uint64_t> parseSize(std::string text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  std::uint64_t value = std::stoull(text.substr(0, digits));
  std::string unit = text.substr(digits);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "b") return value;
  if (unit == "k" || unit == "kb" || unit == "kib") return value << 10;
  if (unit == "m" || unit == "mb" || unit == "mib") return value << 20;
  if (unit == "g" || unit == "gb" || unit == "gib") return value << 30;
  return std::nullopt;
}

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
    std::size_t x = item.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto count = parseSize(item.substr(0, x));
    std::vector<std::string> range = split(item.substr(x + 1), '-');
    if (!count || range.empty() || range.size() > 2) return std::nullopt;
    auto lo = parseSize(range[0]);
    auto hi = range.size() == 2 ? parseSize(range[1]) : lo;
    if (!lo || !hi) return std::nullopt;
    classes.push_back(SizeClass{.count = *count, .min_bytes = *lo, .max_bytes = *hi});
  }
  return classes;
}

MediaSet parseIds(const std::string& text) {
  if (text == "*") return MediaSet::everything();
  MediaSet set;
  for (const std::string& id : split(text, ','))
    if (!id.empty()) set.ids.insert(id);
  return set;
}

// "media:503[:SKIP[:TIMES]]" or "media:no_end_marker[:SKIP[:TIMES]]"
std::optional<EndpointFault> parseEndpointFault(const std::string& text, bool with_status) {
  std::vector<std::string> parts = split(text, ':');
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  auto endpoint = endpointFromName(parts[0]);
  if (!endpoint) return std::nullopt;
  EndpointFault fault;
  fault.endpoint = *endpoint;
  if (with_status) {
    auto status = parseSize(parts[1]);
    if (!status || *status < 100 || *status > 599) return std::nullopt;
    fault.action = FaultAction::Status;
    fault.status = static_cast<int>(*status);
  } else {
    auto action = actionFromName(parts[1]);
    if (!action || *action == FaultAction::Status || *action == FaultAction::Raw) return std::nullopt;
    fault.action = *action;
  }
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
  return parseSize(text) ? std::string() : "not a size (e.g. 1024, 24KiB, 64MiB): " + text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "pixmora-devserver: a stand-in Pixmora cloud service on loopback, for tests, benchmarks and the demo.\n"
      "Prints its base URL (both the authorisation and the API host) on the first line of standard output\n"
      "and serves until SIGINT or SIGTERM. GET /_devserver/log answers the request log as JSON lines."};
  app.get_formatter()->column_width(36);

  std::string host = "127.0.0.1", public_host, tls_cert, tls_key, scenario, from_dir, client_secret, user_id, email, sizes, min_size, max_size;
  int port = 0;
  std::uint64_t files = 0, dirs = 0, seed = 0, page_size = 0;
  std::uint32_t depth = 0;
  std::size_t threads = 0;
  double video_fraction = 0;
  bool plain = false;
  auto* o_host = app.add_option("--host", host, "Address to listen on")->capture_default_str();
  auto* o_port = app.add_option("--port", port, "Port to listen on, 0 for a free one")->capture_default_str();
  auto* o_public = app.add_option("--public-host", public_host,
                                  "Host name clients reach it by, in the URLs it hands out (default: --host)");
  auto* o_cert = app.add_option("--tls-cert", tls_cert, "Serve HTTPS with this PEM certificate (chain)")
                     ->check(CLI::ExistingFile);
  auto* o_key = app.add_option("--tls-key", tls_key, "The PEM private key of --tls-cert")->check(CLI::ExistingFile);
  o_cert->needs(o_key);
  o_key->needs(o_cert);
  auto* o_scenario = app.add_option("--scenario", scenario, "JSON scenario file (other options override it)")
                         ->check(CLI::ExistingFile);
  auto* o_files = app.add_option("--files", files, "Number of generated media (default 100)");
  auto* o_dirs = app.add_option("--dirs", dirs, "Number of generated directories below root (default 10)");
  auto* o_depth = app.add_option("--depth", depth, "Deepest directory level below root (default 3)");
  auto* o_seed = app.add_option("--seed", seed, "Seed of names, sizes and bytes (default 1)");
  auto* o_min = app.add_option("--min-size", min_size, "Smallest generated file (default 0)")->check(sizeValidator);
  auto* o_max = app.add_option("--max-size", max_size, "Largest generated file (default 256KiB)")->check(sizeValidator);
  auto* o_sizes = app.add_option("--sizes", sizes, "Exact size classes, e.g. 8x64MiB,4000x24KiB,10x1KiB-2MiB");
  auto* o_video = app.add_option("--video-fraction", video_fraction, "Share of videos (default 0.1)");
  auto* o_plain = app.add_flag("--plain", plain, "No hard names, directory ids or markers");
  auto* o_from = app.add_option("--from-dir", from_dir, "Serve this folder as the account")->check(CLI::ExistingDirectory);
  auto* o_page = app.add_option("--page-size", page_size, "Media per listing page (default 100)");
  auto* o_secret = app.add_option("--client-secret", client_secret,
                                  "OAuth client secret the token endpoint expects (default: random per run)")
                       ->envname("PIXMORA_CLIENT_SECRET");
  auto* o_user = app.add_option("--user-id", user_id, "The account's user id");
  auto* o_email = app.add_option("--email", email, "The account's e-mail address");
  auto* o_threads = app.add_option("--threads", threads, "Worker threads, i.e. connections served at once (default 16)");

  bool deny = false, refuse = false, redirect = false;
  std::uint64_t max_uses = 0, lifetime_ms = 0;
  int refuse_status = 400;
  std::string missing, md5_wrong, md5_upper, md5_absent, rate, cut_after, cut_media = "*", cycle;
  std::vector<std::string> fail, mangle;
  auto* g = app.add_option_group("Faults");
  auto* o_deny = g->add_flag("--deny-authorization", deny, "The user refuses: redirect with error=access_denied");
  auto* o_uses = g->add_option("--token-max-uses", max_uses, "Access tokens answer 401 after N requests");
  auto* o_life = g->add_option("--token-lifetime-ms", lifetime_ms, "Access tokens answer 401 after this long");
  auto* o_refuse = g->add_flag("--refuse-refresh", refuse, "Refresh grants are refused");
  auto* o_refuse_status = g->add_option("--refuse-refresh-status", refuse_status, "Status of a refused refresh (400)")
                              ->check(CLI::Range(400, 499));
  auto* o_missing = g->add_option("--missing", missing, "Media ids (comma list, or *) whose downloads answer 404");
  auto* o_md5_wrong = g->add_option("--md5-wrong", md5_wrong, "Media ids listed with a wrong md5sum");
  auto* o_md5_upper = g->add_option("--md5-upper", md5_upper, "Media ids listed with an upper-case md5sum");
  auto* o_md5_absent = g->add_option("--md5-absent", md5_absent, "Media ids listed without md5sum");
  auto* o_rate = g->add_option("--rate-limit", rate, "Download rate per transfer, bytes per second (e.g. 1MiB)")
                     ->check(sizeValidator);
  auto* o_cut = g->add_option("--cut-after", cut_after, "Downloads stop after this many bytes")->check(sizeValidator);
  auto* o_cut_media = g->add_option("--cut-media", cut_media, "Media ids that --cut-after applies to (default *)");
  auto* o_cycle = g->add_option("--directory-cycle", cycle, "Media ids listed in a directory cycle");
  auto* o_redirect = g->add_flag("--download-redirect", redirect, "Downloads redirect to http://localhost:PORT/cdn/");
  auto* o_fail = g->add_option("--fail", fail, "ENDPOINT:STATUS[:SKIP[:TIMES]], e.g. media:503:1:1 (repeatable)");
  auto* o_mangle = g->add_option("--mangle", mangle,
                                 "ENDPOINT:ACTION[:SKIP[:TIMES]] with ACTION malformed_json, wrong_types, "
                                 "empty_body, null_body, no_end_marker or no_total (repeatable)");
  (void)o_cut_media;

  CLI11_PARSE(app, argc, argv);

  Options options;
  if (*o_scenario) {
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
  GenerateRecipe& gen = options.account.generate;
  Faults& faults = options.faults;
  if (*o_host) options.host = host;
  if (*o_port) options.port = port;
  if (*o_public) options.public_host = public_host;
  if (*o_cert) options.tls = TlsOptions{.cert = tls_cert, .key = tls_key};
  if (*o_files) gen.files = files;
  if (*o_dirs) gen.dirs = dirs;
  if (*o_depth) gen.depth = depth;
  if (*o_seed) gen.seed = seed;
  if (*o_min) gen.min_size = *parseSize(min_size);
  if (*o_max) gen.max_size = *parseSize(max_size);
  if (*o_sizes) {
    auto classes = parseSizes(sizes);
    if (!classes) {
      std::cerr << "pixmora-devserver: --sizes: expected COUNTxSIZE[-SIZE],... e.g. 8x64MiB,4000x24KiB\n";
      return 2;
    }
    gen.sizes = *classes;
  }
  if (*o_video) gen.video_fraction = video_fraction;
  if (*o_plain) gen.hard_names = gen.hard_ids = false;
  if (*o_from) options.account.from_dir = from_dir;
  if (*o_page) {
    if (page_size == 0) {
      std::cerr << "pixmora-devserver: --page-size: at least 1\n";
      return 2;
    }
    options.page_size = page_size;
  }
  if (*o_secret) options.client_secret = client_secret;
  if (*o_user) options.user_id = user_id;
  if (*o_email) options.email = email;
  if (*o_threads) options.threads = threads;
  if (*o_deny) faults.deny_authorization = deny;
  if (*o_uses) faults.token_max_uses = max_uses;
  if (*o_life) faults.token_lifetime = std::chrono::milliseconds(lifetime_ms);
  if (*o_refuse) faults.refuse_refresh = refuse;
  if (*o_refuse_status) faults.refuse_refresh_status = refuse_status;
  if (*o_missing) faults.missing = parseIds(missing);
  if (*o_md5_wrong) faults.md5_wrong = parseIds(md5_wrong);
  if (*o_md5_upper) faults.md5_upper = parseIds(md5_upper);
  if (*o_md5_absent) faults.md5_absent = parseIds(md5_absent);
  if (*o_rate) faults.rate_limit = *parseSize(rate);
  if (*o_cut) {
    faults.cut_after = *parseSize(cut_after);
    faults.cut_media = parseIds(cut_media);
  }
  if (*o_cycle) faults.directory_cycle = parseIds(cycle);
  if (*o_redirect) faults.download_redirect = redirect;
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
  (void)o_fail;
  (void)o_mangle;

  // SIGINT and SIGTERM are taken by sigwait below, never by a worker thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Server server(options);
  if (auto started = server.start(); !started) {
    std::cerr << "pixmora-devserver: " << started.error() << "\n";
    return 1;
  }
  std::cout << server.baseUrl() << std::endl;
  std::cerr << "pixmora-devserver: " << server.account().media().size() << " media, "
            << server.account().directories().size() << " directories, " << server.account().totalBytes()
            << " bytes; user " << server.userId() << " <" << server.email() << ">\n";
  if (options.client_secret.empty())
    std::cerr << "pixmora-devserver: no --client-secret given: token requests are refused: pass "
                 "--client-secret or set PIXMORA_CLIENT_SECRET\n";

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}

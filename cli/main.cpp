// cargolane-cli: the front end for terminals and scripts, on the same mail store and settings as
// the desktop client. The command line is read by CLI11: global options go before or after the
// command's name, "--" ends the options, every command takes --help.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <string>

#include "cli/cli.h"
#include "cli/help_format.h"
#include "frontend/settings.h"
#include "model/job.h"
#include "store/protected_storage.h"

namespace {

constexpr const char* kShortUsage =
    "usage: cargolane-cli [--mail-root DIR] [--control HOST:PORT] [--trust-anchor FILE] ... COMMAND [ARGS]\n"
    "       (cargolane-cli --help lists the commands; cargolane-cli COMMAND --help explains one)";

constexpr const char* kFooter =
    "Exit codes: 0 success, 1 failure (one line on standard error naming the cause), 2 usage error, 130 ended\n"
    "by Ctrl-C.\n"
    "Passwords are read from CARGOLANE_PASSWORD (or standard input), never from the command line.\n"
    "Settings: cargolane.conf in the settings directory, shared with the desktop client.";

// The usage line of the command sub (the program's own for the application).
std::string UsageOf(const CLI::App& app, const CLI::App* sub) {
  if (sub == &app) return kShortUsage;
  std::string path;
  for (const CLI::App* p = sub; p != nullptr && p != &app; p = p->get_parent()) path = p->get_name() + " " + path;
  std::string usage = cli::HelpFormatter().make_usage(sub, sub->get_name());
  while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return usage + "\n       (cargolane-cli " + path + "--help explains it)";
}

const CLI::App* Chosen(const CLI::App& app) {
  const CLI::App* sub = &app;
  while (!sub->get_subcommands().empty()) sub = sub->get_subcommands().back();
  return sub;
}

// The edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidate nearest to word: a few edits away (one for short words), or the only one word
// begins; "" when none is near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = word.size() <= 4 ? 2 : 3;
  std::vector<std::string> prefixed;
  for (const std::string& c : candidates) {
    if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) prefixed.push_back(c);
    const size_t d = EditDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  if (best.empty() && prefixed.size() == 1) best = prefixed[0];
  return best;
}

// The long options ("--name") that the command sub and the commands above it take.
std::vector<std::string> LongOptions(const CLI::App* sub) {
  std::vector<std::string> out = {"--help"};
  for (const CLI::App* p = sub; p != nullptr; p = p->get_parent()) {
    for (const CLI::Option* o : p->get_options()) {
      for (const std::string& name : o->get_lnames()) out.push_back("--" + name);
    }
  }
  return out;
}

std::vector<std::string> CommandNames(const CLI::App* app) {
  std::vector<std::string> out;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) out.push_back(sub->get_name());
  return out;
}

// The first "--word" of the command line that the chosen command does not take, as the one line
// naming it and the nearest option; "" when every option is known.
std::string UnknownOptionText(const CLI::App* chosen, int argc, char** argv) {
  const std::vector<std::string> known = LongOptions(chosen);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.rfind("--", 0) != 0) continue;
    const std::string name = a.substr(0, a.find('='));
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string text = "unknown option " + name;
    const std::string near = Nearest(name, known);
    return text + (near.empty() ? "; see the command's --help" : "; did you mean " + near + "?");
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sends and receives files and folders through a Cargolane service.", "cargolane-cli"};
  auto formatter = std::make_shared<cli::HelpFormatter>();
  formatter->label("Subcommands", "Commands");
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("Positionals", "Arguments");
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "print this help and exit");
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("cargolane-cli ") + kClientVersion, "print the version and exit");
  app.require_subcommand(1);
  app.fallthrough();  // global options are also taken after the command's name
  app.option_defaults()->always_capture_default(false);
  cli::GlobalOptions& g = cli::gGlobal;
  app.add_option("--config-dir", g.configDir, "settings directory (default $XDG_CONFIG_HOME/Cargolane)")->type_name("DIR");
  app.add_option("--mail-root", g.mailRoot, "mail root for this run (set-root stores one)")->type_name("DIR");
  app.add_option("--control", g.control, "control server for this run")->type_name("HOST:PORT");
  app.add_option("--trust-anchor", g.trustAnchor, "PEM trust anchor of the control server for this run")->type_name("FILE");
  app.add_option("--web", g.web, "web host for this run")->type_name("HOST:PORT");
  app.add_option("--machine-id", g.machineId, "machine id for this run")->type_name("ID");

  cli::AddSettingsCommands(app);
  cli::AddAccountCommands(app);
  cli::AddMessageCommands(app);
  cli::AddEngineCommands(app);
  cli::AddContactsCommands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the command named (or of the program).
    const CLI::App* shown = &app;
    while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().back();
    std::fputs(shown->help().c_str(), stdout);
    return cli::kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return cli::kExitOk;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    const CLI::App* chosen = Chosen(app);
    // A word where the command belongs that names none.
    if (app.get_subcommands().empty()) {
      for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
          if (a.find('=') == std::string::npos && a != "--help" && a != "--version") ++i;  // its value
          continue;
        }
        const std::string near = Nearest(a, CommandNames(&app));
        what = "unknown command \"" + a + "\"; " +
               (near.empty() ? "cargolane-cli --help lists the commands" : "did you mean " + near + "?");
        break;
      }
      if (what.find("subcommand is required") != std::string::npos) {
        what = "no command given; cargolane-cli --help lists the commands";
      }
    } else if (chosen->get_subcommands([](const CLI::App*) { return true; }).size() > 0 &&
               what.find("subcommand is required") != std::string::npos) {
      // "config" or "map" without what to do with it.
      std::string names;
      for (const std::string& n : CommandNames(chosen)) names += (names.empty() ? "" : ", ") + n;
      what = chosen->get_name() + " needs one of: " + names;
    } else if (std::string unknown = UnknownOptionText(chosen, argc, argv); !unknown.empty()) {
      // A mistyped option is the cause, whatever else the parse tripped over first.
      what = unknown;
    } else if (what.find("is required") != std::string::npos) {
      what += "; see " + std::string("cargolane-cli ") + chosen->get_name() + " --help";
    }
    const std::string usage = UsageOf(app, Chosen(app));
    std::fprintf(stderr, "cargolane-cli: %s\n%s\n", what.c_str(), usage.c_str());
    return cli::kExitUsage;
  }
  // Paths are taken relative to the starting directory: the front end later makes the mail root
  // the current directory.
  if (!g.configDir.empty()) {
    gSettingsDir = cli::AbsolutePath(g.configDir);
    gPasswordKeyFile = gSettingsDir + "/passwords.key";
  }
  if (!g.mailRoot.empty()) g.mailRoot = cli::AbsolutePath(g.mailRoot);
  if (!g.trustAnchor.empty()) g.trustAnchor = cli::AbsolutePath(g.trustAnchor);
  cli::gUsageLine = UsageOf(app, Chosen(app));
  if (!cli::gRun) {
    std::fprintf(stderr, "cargolane-cli: no command given\n%s\n", kShortUsage);
    return cli::kExitUsage;
  }
  return cli::gRun();
}

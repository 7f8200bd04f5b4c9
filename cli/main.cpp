// cargolane-cli: the front end for terminals and scripts, on the same mail store and settings as
// the desktop client. The command line is read by CLI11: global options go before or after the
// command's name, "--" ends the options, every command takes --help.
#include <CLI/CLI.hpp>

#include <cstdio>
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
    "Exit codes: 0 success, 1 failure (one line on standard error naming the cause), 2 usage error.\n"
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
    // A word where the command belongs that names none.
    if (app.get_subcommands().empty()) {
      for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
          if (a.find('=') == std::string::npos && a != "--help" && a != "--version") ++i;  // its value
          continue;
        }
        what = "unknown command \"" + a + "\"";
        break;
      }
      if (what.find("subcommand is required") != std::string::npos) what = "no command given";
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

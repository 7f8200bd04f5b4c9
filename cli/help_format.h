// The help layout of every cargolane-cli command: the usage line first, with the whole command
// path ("usage: cargolane-cli config set [OPTIONS] GROUP/KEY VALUE"), then the description, the
// arguments, the options, the subcommands and the footer.
#pragma once

#include <CLI/CLI.hpp>

#include <sstream>
#include <string>

namespace cli {

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string path;
    for (const CLI::App* p = app; p != nullptr; p = p->get_parent()) path = p->get_name() + (path.empty() ? "" : " ") + path;
    std::string line = CLI::Formatter::make_usage(app, name);
    const std::string prefix = "Usage: " + name;
    if (line.rfind(prefix, 0) == 0) line = "usage: " + path + line.substr(prefix.size());
    return line;
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::stringstream out;
    std::string usage = make_usage(app, name);
    while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
    out << usage << "\n" << make_description(app) << make_positionals(app) << make_groups(app, mode)
        << make_subcommands(app, mode) << '\n'
        << make_footer(app);
    return out.str();
  }
};

}  // namespace cli

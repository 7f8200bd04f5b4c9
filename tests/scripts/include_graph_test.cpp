// scripts/include_graph.py against hand-made trees (tests/data/include_graph/<tree>): a clean tree
// with a folder left out of the product, a circle of folders, a circle of units.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Report {
  // Stays -1 when the pipe cannot be opened or a signal ends the command, so neither can pass for
  // an expected 0 or 1.
  int exitCode = -1;
  std::string output;  // every run of blanks squeezed to one space
};

// Runs the script through the shell with stderr merged into the captured text. The arguments are
// pasted in unquoted, so the shell splits "--max-share 0.75" into two words and an empty string
// adds none.
Report RunIncludeGraph(const std::string& tree, const std::string& arguments) {
  const std::string data = CARGOLANE_TEST_DATA;
  const std::string command = "python3 " + data + "/../../scripts/include_graph.py --root " + data +
                              "/include_graph/" + tree + " " + arguments + " 2>&1";
  Report run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::string raw;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    raw.append(buffer, got);
  }
  const int status = pclose(pipe);
  // pclose gives a wait status, not the exit code itself, which has to be unpacked from it.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(raw);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream parts(line);
    std::string word;
    std::string squeezed;
    // Extraction skips leading and repeated blanks, so "  a    5  71.43%" becomes "a 5 71.43%" and
    // the expected lines need not follow the column widths.
    while (parts >> word) {
      squeezed += (squeezed.empty() ? "" : " ") + word;
    }
    run.output += squeezed + "\n";
  }
  return run;
}

TEST(IncludeGraphTest, ReportsCirclesAndSharesAndFailsOnThem) {
  struct Case {
    const char* name;
    const char* tree;
    const char* arguments;
    int exitCode;
    std::vector<std::string> lines;  // lines the report holds
  };
  // Folder a holds 5 of 7 lines (71.43%), which passes under 0.75 but not under the default. The
  // circle cases allow a share of 1, which no folder can exceed, so their exit code 1 comes from
  // the circle.
  const Case cases[] = {
      {"clean tree within the share",
       "clean",
       "--max-share 0.75",
       0,
       {"Product lines: 7 in 3 files, 2 folders (largest share allowed 75.0%)", "a 5 71.43%", "b 2 28.57%",
        "Circles of folders: none", "Circles of units: none"}},
      {"clean tree, folders above the default share",
       "clean",
       "",
       1,
       {"a 5 71.43% ABOVE THE LIMIT", "b 2 28.57% ABOVE THE LIMIT", "Circles of folders: none"}},
      {"circle of folders",
       "folder_circle",
       "--max-share 1",
       1,
       {"circle of folders: a -> b -> a", "a/one.h -> b/two.h", "b/two.h -> a/three.h",
        "Circles of units: none"}},
      {"circle of units through a header and its source, one include relative",
       "unit_circle",
       "--max-share 1",
       1,
       {"Circles of folders: none", "circle of units: a/one -> a/two -> a/one", "a/one.h -> a/two.h",
        "a/two.cpp -> a/one.h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report run = RunIncludeGraph(c.tree, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const std::string& line : c.lines) {
      // The line feeds on both sides demand a whole line: "a 5 71.43%" does not match when "ABOVE
      // THE LIMIT" follows. The one put before the output lets its first line match too.
      EXPECT_NE(("\n" + run.output).find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                                 << run.output;
    }
  }
}

}  // namespace

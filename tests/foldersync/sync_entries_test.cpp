/*
 * Runs the folder visitor over a real temporary folder, then over one that does not exist, and
 * checks what the callback received, the return value and the log. The fixture adds nothing to
 * LoggedTest, which supplies the sandbox and the captured log text.
 */
#include "foldersync/sync_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/logged_test.h"

using testing_support::LoggedTest;
using testing_support::WriteFile;

namespace {

class SyncEntriesTest : public LoggedTest {};

TEST_F(SyncEntriesTest, VisitsEveryEntryWithItsPathAndKind) {
  const std::string folder = sandbox_.Path("drop");
  std::filesystem::create_directories(folder + "/sub dir");
  WriteFile(folder + "/a file.txt", "abc");
  // The link points at a regular file, so a visitor that followed links would report it as "file"
  // and fail the comparison.
  std::filesystem::create_symlink(folder + "/a file.txt", folder + "/link");

  // A map makes the result independent of visiting order, which a directory listing does not
  // promise.
  std::map<std::string, std::string> seen;  // name -> kind and path
  EXPECT_EQ(VisitSyncEntries(folder,
                             [&](const std::string& name, const std::string& path, const KTStatInfo& info) {
                               const char* kind = info.isLink ? "link" : info.isDir ? "dir" : "file";
                               seen[name] = std::string(kind) + " " + path;
                             }),
            0);
  const std::map<std::string, std::string> want = {
      {"a file.txt", "file " + folder + "/a file.txt"},
      {"sub dir", "dir " + folder + "/sub dir"},
      {"link", "link " + folder + "/link"},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(SyncEntriesTest, MissingFolderIsLoggedAndVisitsNothing) {
  const std::string folder = sandbox_.Path("gone");
  int calls = 0;
  EXPECT_EQ(
      VisitSyncEntries(folder, [&](const std::string&, const std::string&, const KTStatInfo&) { ++calls; }),
      -1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Logged("no dir [" + folder + "] found\n")) << LogText();
}

}  // namespace

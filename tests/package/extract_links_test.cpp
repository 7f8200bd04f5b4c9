// Extraction into a folder the user chose, on both paths (the copy of an unpacked "files" tree and
// the unpacking of a kept package): a symbolic link already standing in the target, as a file or
// as a folder, is never written through. The entry is refused and named, the rest is written, and
// what the link points to stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/codes.h"
#include "package/package_reader.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/copy.h"
#include "store/extract_report.h"
#include "support/logged_test.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Every entry below root: a folder maps to "<dir>", a link to "<link>", a file to its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

class ExtractLinksTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The attachments: a.txt, b.txt and the folder D with D/x and D/sub/y.
    fs::create_directories(sandbox_.Path("files/D/sub"));
    WriteFile(sandbox_.Path("files/a.txt"), "A");
    WriteFile(sandbox_.Path("files/b.txt"), "B");
    WriteFile(sandbox_.Path("files/D/x"), "X");
    WriteFile(sandbox_.Path("files/D/sub/y"), "Y");
    WriteFile(sandbox_.Path("letter"), "Hello");
    std::vector<std::string> paths = {sandbox_.Path("letter"), sandbox_.Path("files/a.txt"),
                                      sandbox_.Path("files/b.txt"), sandbox_.Path("files/D")};
    std::vector<int32_t> sizes = {5, 1, 1, static_cast<int32_t>(GetDirSize(sandbox_.Path("files/D"), 1))};
    ASSERT_GT(PackFiles(sandbox_.Path("data"), 4, paths.data(), sizes.data(), nullptr, nullptr, nullptr), 0);
  }
};

TEST_F(ExtractLinksTest, LinkAtTheTargetIsRefusedOnBothPaths) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target, const std::string& outside)> plant;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"link as a file",
       [](const std::string& t, const std::string& o) { fs::create_symlink(o + "/victim", t + "/a.txt"); },
       {"a.txt"}},
      {"dangling link as a file",
       [](const std::string& t, const std::string& o) { fs::create_symlink(o + "/new", t + "/b.txt"); },
       {"b.txt"}},
      {"link as a folder",
       [](const std::string& t, const std::string& o) { fs::create_directory_symlink(o, t + "/D"); },
       {"D"}},
      {"link as a folder deeper down",
       [](const std::string& t, const std::string& o) {
         fs::create_directory(t + "/D");
         fs::create_directory_symlink(o, t + "/D/sub");
       },
       {"D/sub"}},
      {"link as a file in a folder",
       [](const std::string& t, const std::string& o) {
         fs::create_directory(t + "/D");
         fs::create_symlink(o + "/victim", t + "/D/x");
       },
       {"D/x"}},
  };
  const std::map<std::string, std::string> whole = {{"a.txt", "A"}, {"b.txt", "B"}, {"D", "<dir>"},
                                                    {"D/x", "X"},   {"D/sub", "<dir>"}, {"D/sub/y", "Y"}};
  for (const char* path : {"copy from files", "unpack from the package"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const std::string target = sandbox_.Path("target");
      const std::string outside = sandbox_.Path("outside");
      fs::remove_all(target);
      fs::remove_all(outside);
      fs::create_directories(target);
      fs::create_directories(outside);
      WriteFile(outside + "/victim", "precious");
      c.plant(target, outside);

      ExtractReport report;
      int64_t rc = 0;
      if (std::string(path) == "copy from files") {
        rc = CopyDir(sandbox_.Path("files"), target, 4, 0, nullptr, nullptr, &report);
      } else {
        rc = UnpackFilesEx(target, sandbox_.Path("data"), nullptr, nullptr, &report);
      }
      EXPECT_EQ(rc, KT_ERROR_LINK_REFUSED);
      EXPECT_EQ(report.refused, c.refused);
      // What the link points to is unchanged, nothing new appeared there.
      EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"victim", "precious"}}));
      // Everything else arrived; the link itself is still a link; no temporary file is left.
      std::map<std::string, std::string> expected = whole;
      for (const std::string& refused : c.refused) {
        for (auto it = expected.begin(); it != expected.end();) {
          it = (it->first == refused || it->first.rfind(refused + "/", 0) == 0) ? expected.erase(it) : ++it;
        }
        expected[refused] = "<link>";
      }
      EXPECT_EQ(Tree(target), expected);
      EXPECT_TRUE(Logged("refused to write through a symbolic link [" + target + "/" + c.refused[0] + "]"))
          << LogText();
    }
  }
}

TEST_F(ExtractLinksTest, WithoutLinksBothPathsWriteEverythingAndReplaceFiles) {
  for (const char* path : {"copy from files", "unpack from the package"}) {
    SCOPED_TRACE(path);
    const std::string target = sandbox_.Path(std::string("target ") + path);
    fs::create_directories(target + "/D");
    WriteFile(target + "/a.txt", "old content, longer than the new");
    // A hard link to a file in the target is replaced, not written through.
    WriteFile(sandbox_.Path("other"), "other");
    fs::create_hard_link(sandbox_.Path("other"), target + "/D/x");
    ExtractReport report;
    int64_t rc = std::string(path) == "copy from files"
                     ? CopyDir(sandbox_.Path("files"), target, 4, 0, nullptr, nullptr, &report)
                     : UnpackFilesEx(target, sandbox_.Path("data"), nullptr, nullptr, &report);
    EXPECT_EQ(rc, std::string(path) == "copy from files" ? 4 : 0);
    EXPECT_TRUE(report.refused.empty());
    EXPECT_EQ(report.bytes, 4);
    EXPECT_EQ(Tree(target), (std::map<std::string, std::string>{{"a.txt", "A"},
                                                                 {"b.txt", "B"},
                                                                 {"D", "<dir>"},
                                                                 {"D/x", "X"},
                                                                 {"D/sub", "<dir>"},
                                                                 {"D/sub/y", "Y"}}));
    EXPECT_EQ(ReadFile(sandbox_.Path("other")), "other");
  }
}

TEST_F(ExtractLinksTest, CopyOneFileRefusesALinkAtItsTarget) {
  const std::string outside = sandbox_.Path("victim");
  WriteFile(outside, "precious");
  fs::create_symlink(outside, sandbox_.Path("to"));
  EXPECT_EQ(copyOneFile(sandbox_.Path("files/a.txt"), sandbox_.Path("to"), 1, 0, nullptr, nullptr),
            KT_ERROR_LINK_REFUSED);
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_TRUE(fs::is_symlink(sandbox_.Path("to")));
}

}  // namespace

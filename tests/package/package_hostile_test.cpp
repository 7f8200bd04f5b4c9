// Hostile packages: each is refused with the code for a bad header or a bad stream, and the disk
// is checked afterwards: nothing was written outside the target directory, and no link was
// written through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/job.h"
#include "package/package_reader.h"
#include "support/big_endian.h"
#include "support/sandbox.h"

using testing_support::BigEndianWord;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

namespace fs = std::filesystem;

// Builds malformed packages byte by byte and checks that the readers refuse them without touching
// anything beyond the target folder. Small builders nest: records form a folder stream, a stream
// becomes the body of an entry, and entries become a package whose header may lie about sizes. The
// main test runs a table of such packages, comparing snapshots of the disk from before and after
// and searching the log for the refused item. The remaining tests cover the functions that read
// just the header or the letter, and what stays on disk when a failure or a refused name comes in
// mid-stream.
std::string LE(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A package made by hand: entries of (header name, body bytes), the header sizes taken from the
// bodies unless given.
struct Entry {
  std::string name;
  std::string body;
  // A value that differs from the body's length makes the header lie, which is how the truncated
  // and overlong cases are built.
  int64_t size = -1;  // header size; -1: the body's length
};

// All headers come first and then all bodies in the same order, so a reader finds a body by adding
// up the sizes before it. One wrong size therefore shifts every later body.
std::string Package(const std::vector<Entry>& entries, int count = -1) {
  std::string header =
      LE(count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count), 2);
  std::string body;
  for (const Entry& e : entries) {
    // The length includes the closing zero byte: "letter" gives 7, and an empty name gives 1.
    header += LE(static_cast<uint32_t>(e.name.size() + 1), 2) + e.name + std::string(1, '\0');
    header += LE(static_cast<uint32_t>(e.size < 0 ? e.body.size() : e.size), 4);
    body += e.body;
  }
  return header + body;
}

// A record is a type byte, the path length with the high byte first, and the path without a
// closing zero. Rec('d', "D") takes 1 + 4 + 1 = 6 bytes.
std::string Rec(char type, const std::string& path) {
  return std::string(1, type) + BigEndianWord(static_cast<uint32_t>(path.size())) + path;
}

// The content length sits between the path and the content, so FileRec("D\\x", "hi") takes 1 + 4 +
// 3 + 4 + 2 = 14 bytes.
std::string FileRec(const std::string& path, const std::string& content) {
  return Rec('f', path) + BigEndianWord(static_cast<uint32_t>(content.size())) + content;
}

// A folder stream for the folder D holding the given records.
std::string Stream(const std::string& records, const std::string& name = "D") {
  // The stream begins with the record of the folder itself, ahead of whatever it holds, and "e"
  // marks the end. With the file record of D\x it is 2 + 6 + 14 + 1 = 23 bytes.
  return std::string("QZ") + Rec('d', name) + records + "e";
}

const Entry kLetter{"letter", "Hello"};

// Every entry below root (links not followed): a folder maps to "<dir>", a link to "<link>",
// a file to its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links have to be tested first, since is_directory follows them and would report a link to a
    // folder as "<dir>".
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

// One row of the table: the package, the code that unpacking must return and the text that must
// appear in the log. Paths in that text are written relative to the sandbox and completed before
// the search.
struct Case {
  const char* name;
  std::string package;
  int expected;
  // Log text naming the refused entry (empty: not checked).
  std::string logged;
  // Prepares the target (links planted by the attacker's accomplice, say); gets the sandbox.
  std::function<void(const Sandbox&)> setup = nullptr;
};

class PackageHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Enter();
    LogResetForTest(0, 0);
    LogInit();
  }
  void TearDown() override { LogResetForTest(0, 0); }

  Sandbox box_;
};

TEST_F(PackageHostileTest, RefusedAndNothingWrittenOutsideTheTarget) {
  // A bad name, count or size in the header gives KT_PKG_BAD_HEADER, a bad path inside a stream
  // KT_PKG_NAME_REFUSED, a malformed stream KT_PKG_FOLDER, and a link in the way
  // KT_ERROR_LINK_REFUSED. Boundary rows sit just past the limit: 0x7FFFFFFE + 1 makes 2147483647,
  // and "D\" with 2047 letters makes a path of 2049. In the overlong stream row the entry claims
  // 12 of its 23 bytes, and the padding after it ensures that the entry's end, not the file's,
  // stops the reader. Zero bytes in names are logged as "?".
  const std::vector<Case> cases = {
      {"traversal in a header name", Package({kLetter, {"..\\evil", "x"}}), KT_PKG_BAD_HEADER, "[..\\evil]"},
      {"slash traversal in a header name", Package({kLetter, {"../evil", "x"}}), KT_PKG_BAD_HEADER, "[../evil]"},
      {"header name with a folder part", Package({kLetter, {"sub\\evil", "x"}}), KT_PKG_BAD_HEADER, "[sub\\evil]"},
      {"absolute header name", Package({kLetter, {"/tmp/evil", "x"}}), KT_PKG_BAD_HEADER, "[/tmp/evil]"},
      {"absolute folder entry", Package({kLetter, {"\\\\evil", Stream("", "evil")}}), KT_PKG_BAD_HEADER, "[\\\\evil]"},
      {"drive letter in a header name", Package({kLetter, {"C:evil", "x"}}), KT_PKG_BAD_HEADER, "[C:evil]"},
      {"zero byte in a header name", Package({kLetter, {std::string("ev\0il", 5), "x"}}), KT_PKG_BAD_HEADER, "[ev?il]"},
      {"dot dot header name", Package({kLetter, {"..", "x"}}), KT_PKG_BAD_HEADER, "[..]"},
      {"dot header name", Package({kLetter, {".", "x"}}), KT_PKG_BAD_HEADER, "[.]"},
      {"empty header name", Package({kLetter, {"", "x"}}), KT_PKG_BAD_HEADER, "[]"},
      {"count of 52", Package(std::vector<Entry>(52, kLetter)), KT_PKG_BAD_HEADER, "52 entries"},
      {"count of 0", Package({}), KT_PKG_BAD_HEADER, "0 entries"},
      {"nameLen above 2049", LE(2, 2) + LE(7, 2) + "letter" + std::string(1, '\0') + LE(5, 4) + LE(2050, 2),
       KT_PKG_BAD_HEADER, "name length 2050"},
      {"sizes adding up to the limit", Package({{"letter", "Hello", 0x7FFFFFFE}, {"a", "x"}}), KT_PKG_BAD_HEADER,
       "add up to 2147483647"},
      {"header cut short", Package({kLetter, {"a.txt", "abc"}}).substr(0, 20), KT_PKG_BAD_HEADER, "headers"},
      {"traversal in a stream path", Package({kLetter, {"\\D", Stream(FileRec("D\\..\\..\\evil", "x"))}}),
       KT_PKG_NAME_REFUSED, "[D\\..\\..\\evil]"},
      {"slash traversal in a stream path", Package({kLetter, {"\\D", Stream(FileRec("D/../../evil", "x"))}}),
       KT_PKG_NAME_REFUSED, "[D/../../evil]"},
      {"absolute stream path", Package({kLetter, {"\\D", Stream(FileRec("\\evil", "x"))}}), KT_PKG_NAME_REFUSED, "[\\evil]"},
      {"absolute slash stream path", Package({kLetter, {"\\D", Stream(FileRec("/evil", "x"))}}), KT_PKG_NAME_REFUSED,
       "[/evil]"},
      {"drive letter in a stream path", Package({kLetter, {"\\D", Stream(FileRec("C:\\evil", "x"))}}), KT_PKG_NAME_REFUSED,
       "[C:\\evil]"},
      {"zero byte in a stream path",
       Package({kLetter, {"\\D", Stream(FileRec(std::string("D\\e\0vil", 7), "x"))}}), KT_PKG_NAME_REFUSED, "[D\\e?vil]"},
      {"empty component in a stream path", Package({kLetter, {"\\D", Stream(FileRec("D\\\\x", "x"))}}), KT_PKG_NAME_REFUSED,
       "[D\\\\x]"},
      {"traversal in a folder record", Package({kLetter, {"\\D", Stream(Rec('d', "D\\..\\..\\up"))}}), KT_PKG_NAME_REFUSED,
       "[D\\..\\..\\up]"},
      {"stream path length above 2048",
       Package({kLetter, {"\\D", Stream(Rec('f', "D\\" + std::string(2047, 'x')))}}), KT_PKG_FOLDER, "len error 2049"},
      {"truncated body", Package({kLetter, {"a.txt", "abc", 10}}), KT_PKG_SHORT, "shorter than its header"},
      {"file size past the end of the stream",
       Package({kLetter, {"\\D", Stream(Rec('f', "D\\x") + BigEndianWord(1000) + "hi")}}), KT_PKG_FOLDER,
       "[target/D/x]"},
      {"stream longer than its entry",
       Package({kLetter, {"\\D", Stream(FileRec("D\\x", "hi")), 12}, {"pad", std::string(20, 'p')}}), KT_PKG_FOLDER,
       "EOF of fp"},
      {"stream without an end", Package({kLetter, {"\\D", std::string("QZ") + Rec('d', "D")}}), KT_PKG_FOLDER,
       "file type error ?"},
      {"bad magic", Package({kLetter, {"\\D", "QQ" + Rec('d', "D") + "e"}}), KT_PKG_FOLDER, "file magic error"},
      {"bad record type", Package({kLetter, {"\\D", "QZ" + Rec('x', "D") + "e"}}), KT_PKG_FOLDER, "file type error x"},
      {"link planted where a file goes", Package({kLetter, {"victim", "evil"}}), KT_ERROR_LINK_REFUSED, "[target/victim]",
       [](const Sandbox& b) { fs::create_symlink(b.Path("outside/victim"), b.Path("target/victim")); }},
      {"dangling link planted where a file goes", Package({kLetter, {"new", "evil"}}), KT_ERROR_LINK_REFUSED, "[target/new]",
       [](const Sandbox& b) { fs::create_symlink(b.Path("outside/new"), b.Path("target/new")); }},
      {"link planted where a folder goes", Package({kLetter, {"\\D", Stream(FileRec("D\\x", "evil"))}}), KT_ERROR_LINK_REFUSED,
       "[target/D]",
       [](const Sandbox& b) { fs::create_directory_symlink(b.Path("outside"), b.Path("target/D")); }},
      {"link planted deeper in a folder",
       Package({kLetter, {"\\D", Stream(FileRec("D\\sub\\victim", "evil"))}}), KT_ERROR_LINK_REFUSED, "[target/D/sub/victim]",
       [](const Sandbox& b) {
         // D is a real folder here, so the refusal has to come from checking the next component,
         // sub. Following it would overwrite outside/victim.
         fs::create_directory(b.Path("target/D"));
         fs::create_directory_symlink(b.Path("outside"), b.Path("target/D/sub"));
       }},
      {"link planted where a stream file goes",
       Package({kLetter, {"\\D", Stream(FileRec("D\\victim", "e"))}}), KT_ERROR_LINK_REFUSED, "[target/D/victim]",
       [](const Sandbox& b) {
         // Now the folder is real and the last component is the link, which opening the file for
         // writing would otherwise follow.
         fs::create_directory(b.Path("target/D"));
         fs::create_symlink(b.Path("outside/victim"), b.Path("target/D/victim"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh disk. Removing the tree deletes links from the previous row
    // without following them.
    fs::remove_all(box_.Path("target"));
    fs::remove_all(box_.Path("outside"));
    // The old log goes before logging starts again, so that a match below cannot come from an
    // earlier row.
    fs::remove(box_.Path("log1.dat"));
    LogResetForTest(0, 0);
    LogInit();
    fs::create_directory(box_.Path("target"));
    fs::create_directory(box_.Path("outside"));
    WriteFile(box_.Path("outside/victim"), "precious");
    // The links are planted after the outside file exists and before the snapshot, so the snapshot
    // includes them.
    if (c.setup) c.setup(box_);
    const auto targetBefore = Tree(box_.Path("target"));
    WriteFile(box_.Path("data"), c.package);

    EXPECT_EQ(UnpackFiles(box_.Path("target"), box_.Path("data"), nullptr, nullptr), c.expected);

    // Outside the target: exactly what was there before.
    EXPECT_EQ(Tree(box_.Path("outside")), (std::map<std::string, std::string>{{"victim", "precious"}}));
    std::vector<std::string> top;
    // A name with ".." may land beside the target rather than in "outside", so the top of the
    // sandbox is checked as well. The iterator gives no fixed order, hence the sort.
    for (const auto& e : fs::directory_iterator(box_.path())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"data", "log1.dat", "outside", "target"}));
    // Inside: no file of the refused entry, and every planted link unchanged.
    auto targetAfter = Tree(box_.Path("target"));
    // A planted link that was replaced by a file or removed no longer compares equal to "<link>".
    for (const auto& [path, content] : targetBefore) EXPECT_EQ(targetAfter[path], content) << path;
    for (const auto& [path, content] : targetAfter) {
      // These strings are the contents given to refused entries, so finding one in the target
      // means that a refused file was written.
      EXPECT_NE(content, "evil") << path;
      EXPECT_NE(content, "x") << path;
    }
    std::string log = ReadFile(box_.Path("log1.dat"));
    std::string logged = c.logged;
    const std::string prefix = box_.path() + "/";
    // The log holds full paths. With the prefix "/box/", "[target/D/x]" becomes
    // "[/box/target/D/x]", and the search resumes at 1 + 5 + 7 = 13, past the inserted prefix and
    // the 7 characters of "target/". Resuming any earlier would find the same "target/" again and
    // never finish.
    for (size_t pos = 0; (pos = logged.find("target/", pos)) != std::string::npos; pos += prefix.size() + 7)
      logged.insert(pos, prefix);
    EXPECT_NE(log.find(logged), std::string::npos) << log;
  }
}

TEST_F(PackageHostileTest, HeaderReadersRefuseTheSameNames) {
  struct HeaderCase {
    const char* name;
    std::string package;
  } cases[] = {
      {"traversal", Package({kLetter, {"..\\evil", "x"}})},
      {"absolute folder", Package({kLetter, {"\\/etc", Stream("", "etc")}})},
      {"count of 52", Package(std::vector<Entry>(52, kLetter))},
      {"no letter", Package({})},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(box_.Path("data"), c.package);
    Job job;
    InitJob(&job);
    EXPECT_EQ(LoadAttachmentList(box_.Path("data"), &job), KT_PKG_BAD_HEADER);
    // A refused header must leave the list unset, which differs from a letter without attachments,
    // where the list exists with count 0.
    EXPECT_FALSE(job.attachments.has_value());
    FreeJob(&job);
    EXPECT_EQ(ExtractLetter(box_.Path("data"), box_.Path("letter")), KT_PKG_BAD_HEADER);
    // The letter itself is intact in three of the rows, yet it is not written when another part of
    // the header is refused.
    EXPECT_FALSE(testing_support::Exists(box_.Path("letter")));
  }
}

TEST_F(PackageHostileTest, FilesBeforeTheFailureStayAndTheRestIsNotWritten) {
  // The bad name comes last, so a reader that wrote entries while still reading the header would
  // leave first.txt behind.
  const std::string package = Package({kLetter, {"first.txt", "one"}, {"..", "x"}});
  WriteFile(box_.Path("data"), package);
  fs::create_directory(box_.Path("target"));
  // The header is checked as a whole before anything is written.
  EXPECT_EQ(UnpackFiles(box_.Path("target"), box_.Path("data"), nullptr, nullptr), KT_PKG_BAD_HEADER);
  EXPECT_TRUE(fs::is_empty(box_.Path("target")));

  // D\bad claims 1000 bytes while only "x" and the end mark follow. The file completed before it
  // stays, and no partial D/bad may remain.
  const std::string stream = Stream(FileRec("D\\ok", "fine") + Rec('f', "D\\bad") + BigEndianWord(1000) + "x");
  WriteFile(box_.Path("data"), Package({kLetter, {"\\D", stream}}));
  EXPECT_EQ(UnpackFiles(box_.Path("target"), box_.Path("data"), nullptr, nullptr), KT_PKG_FOLDER);
  EXPECT_EQ(Tree(box_.Path("target")),
            (std::map<std::string, std::string>{{"D", "<dir>"}, {"D/ok", "fine"}}));
}

// A record whose name is refused costs only that record (a folder's, what it holds): it is named,
// and every other entry of the folder, and every attachment after it, is written.
TEST_F(PackageHostileTest, ARefusedNameIsNamedAndTheRestIsUnpacked) {
  const std::string stream = Stream(FileRec("D\\before", "one") + FileRec("D\\..\\..\\escape.txt", "x") +
                                    Rec('d', "D\\..\\up") + FileRec("D\\..\\up\\inner", "x") +
                                    FileRec("D/../slash", "x") + FileRec("D\\after", "two"));
  WriteFile(box_.Path("data"), Package({kLetter, {"\\D", stream}, {"next.txt", "three"}}));
  fs::create_directory(box_.Path("target"));
  ExtractReport report;
  EXPECT_EQ(UnpackFilesEx(box_.Path("target"), box_.Path("data"), nullptr, nullptr, &report), KT_PKG_NAME_REFUSED);
  EXPECT_EQ(Tree(box_.Path("target")),
            (std::map<std::string, std::string>{
                {"D", "<dir>"}, {"D/before", "one"}, {"D/after", "two"}, {"next.txt", "three"}}));
  EXPECT_EQ(report.badNames, (std::vector<std::string>{"D\\..\\..\\escape.txt", "D\\..\\up", "D/../slash"}));
  EXPECT_TRUE(report.refused.empty());
  // Counts the contents written, "one", "two" and "three": 3 + 3 + 5 = 11. The letter and the
  // skipped files add nothing.
  EXPECT_EQ(report.bytes, 11);
  const std::string log = ReadFile(box_.Path("log1.dat"));
  EXPECT_NE(log.find("[D\\..\\..\\escape.txt]"), std::string::npos) << log;
}

}  // namespace

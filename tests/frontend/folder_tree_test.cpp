/*
 * Checks how the folder tree is built from the account file and the job directories on disk, and
 * how two sets of unread counts turn into arrival notices. BuildFolderTree fills a flat list of
 * nodes linked by parent index and sets the selected index; SelectionOf then translates an index
 * into account, folder and counts. Since ids follow the position of an account, a rebuild can find
 * the selected folder again. The arrival tests need no disk.
 */
#include "frontend/folder_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/file_layer.h"
#include "support/mail_store_builder.h"
#include "support/sandbox.h"

using namespace testing_support;

namespace {

class FolderTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    root_ = sandbox_.Path("root");
  }
  void TearDown() override { LogResetForTest(0, 0); }

  // Turns the tree into lines such as "  InBox (2)#101", so that one comparison covers order,
  // depth, label and id.
  std::vector<std::string> Labels(const FolderTree& tree) {
    std::vector<std::string> out;
    for (const FolderNode& n : tree.nodes) {
      // Depth comes from the parent links: no parent is 0, a parent without a parent is 1,
      // anything deeper 2. The parent is tested first because -1 is no index into nodes.
      std::string indent(n.parent < 0 ? 0 : (tree.nodes[n.parent].parent < 0 ? 1 : 2), ' ');
      out.push_back(indent + n.label + "#" + std::to_string(n.id));
    }
    return out;
  }

  Sandbox sandbox_;
  std::string root_;
};

TEST(FolderLabelTest, CountOnlyWhenNotZero) {
  EXPECT_EQ(FolderLabel("InBox", 2), "InBox (2)");
  EXPECT_EQ(FolderLabel("InBox", 0), "InBox");
  EXPECT_EQ(FolderLabel("Drafts", 1), "Drafts (1)");
}

TEST_F(FolderTreeTest, NoAccountsShowsRootAndDrafts) {
  WriteAccountFile(root_, {});
  FolderTree tree;
  // -1 asks for no particular node, and the selection falls on the root.
  ASSERT_EQ(BuildFolderTree(root_, -1, &tree), 0);
  // Drafts takes the hundred after the last account: 100 with no accounts, 300 with two.
  EXPECT_EQ(Labels(tree), (std::vector<std::string>{"Cargo Lane#0", " Drafts#100"}));
  EXPECT_EQ(tree.selected, 0);
}

TEST_F(FolderTreeTest, TwoAccountsWithUnreadAndSelectionKeptAcrossRebuild) {
  WriteAccountFile(root_, {{"ann@example.net"}, {"bob@example.org", "2"}});
  MakeTestJob(root_, {"ann@example.net", "Inbox", "J1", "x@example.com", {"ann@example.net"}, "Hi", 0});
  MakeTestJob(root_, {"ann@example.net", "Inbox", "J2", "x@example.com", {"ann@example.net"}, "Ho", 0});
  MakeTestJob(root_, {"ann@example.net", "Inbox", "J3", "x@example.com", {"ann@example.net"}, "Read", 1});
  MakeTestJob(root_, {"bob@example.org", "Outgoing", "Q1", "bob@example.org", {"ann@example.net"}, nullptr, 0});
  // A job directory without an info file is not counted.
  KTMkDir(root_ + "/bob@example.org/Outgoing/broken", 0755);
  FolderTree tree;
  // 204 is an id, not an index: the second account has the 200s and its "Sending" is the fourth
  // folder. In the list below that node stands at index 11.
  ASSERT_EQ(BuildFolderTree(root_, 204, &tree), 0);
  EXPECT_EQ(Labels(tree), (std::vector<std::string>{
                              "Cargo Lane#0", " Drafts#300", " ann@example.net#100", "  InBox (2)#101",
                              "  Sent#102", "  Receiving#103", "  Sending#104", " bob@example.org#200",
                              "  InBox#201", "  Sent#202", "  Receiving#203", "  Sending#204"}));
  ASSERT_EQ(tree.selected, 11);
  FolderSelection s = SelectionOf(tree, tree.selected);
  EXPECT_EQ(s.email, "bob@example.org");
  EXPECT_EQ(s.folder, "Outgoing");
  // One, not two: the "broken" directory has no info file.
  EXPECT_EQ(s.messages, 1);
  EXPECT_EQ(s.unread, 0);  // one's own outgoing message is never unread

  // Both messages opened: the label loses its count; the rebuild keeps "Sending" of bob.
  MakeTestJob(root_, {"ann@example.net", "Inbox", "J1", "x@example.com", {"ann@example.net"}, "Hi", 1});
  MakeTestJob(root_, {"ann@example.net", "Inbox", "J2", "x@example.com", {"ann@example.net"}, "Ho", 1});
  ASSERT_EQ(BuildFolderTree(root_, 204, &tree), 0);
  // Index 3 is ann's InBox. Its three messages are still there, but the last two unread ones are
  // now read, so the count goes from the label.
  EXPECT_EQ(tree.nodes[3].label, "InBox");
  EXPECT_EQ(tree.selected, 11);
  s = SelectionOf(tree, 3);
  EXPECT_EQ(s.messages, 3);
  EXPECT_EQ(s.unread, 0);
}

TEST_F(FolderTreeTest, SelectionTable) {
  WriteAccountFile(root_, {{"ann@example.net"}});
  MakeTestJob(root_, {"", "Drafts", "T1", "ann@example.net", {}, "Draft", 1});
  FolderTree tree;
  ASSERT_EQ(BuildFolderTree(root_, -1, &tree), 0);
  struct Case {
    const char* name;
    int index;
    std::string email, folder;
    int messages, unread;
  } cases[] = {
      {"root", 0, "", "", -1, -1},
      {"drafts", 1, "", "Drafts", 1, 0},
      {"account node empties the counts", 2, "ann@example.net", "", -1, -1},
      {"folder", 3, "ann@example.net", "Inbox", 0, 0},
      {"past the end", 99, "", "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderSelection s = SelectionOf(tree, c.index);
    EXPECT_EQ(s.email, c.email);
    EXPECT_EQ(s.folder, c.folder);
    EXPECT_EQ(s.messages, c.messages);
    EXPECT_EQ(s.unread, c.unread);
  }
}

TEST_F(FolderTreeTest, UnreadableAccountFileGivesEmptyTree) {
  KTMkDir(root_, 0700);
  KTMkDir(root_ + "/ktaccounts.info", 0700);  // a directory where the file should be
  FolderTree tree;
  // The failure must be told apart from having no accounts, which returns 0 and still shows the
  // root and Drafts.
  EXPECT_EQ(BuildFolderTree(root_, 0, &tree), -1);
  EXPECT_TRUE(tree.nodes.empty());
  EXPECT_EQ(tree.selected, -1);
}

}  // namespace

namespace {

TEST(ArrivalTextsTest, Table) {
  using Counts = std::map<std::string, int>;
  struct Case {
    const char* name;
    Counts before, after;
    // Notices come from the rise per account: 0 to 3 and 4 to 5 give "3 new messages" and "1 new
    // message", and a fall gives none. An empty "before" is the first build and announces nothing,
    // yet an account missing from a filled "before" counts from 0.
    std::vector<std::string> want;
  } cases[] = {
      {"first build announces nothing", {}, {{"a@x.net", 3}}, {}},
      {"one arrived", {{"a@x.net", 1}}, {{"a@x.net", 2}}, {"1 new message for a@x.net"}},
      {"several, two accounts",
       {{"a@x.net", 0}, {"b@x.net", 4}},
       {{"a@x.net", 3}, {"b@x.net", 5}},
       {"3 new messages for a@x.net", "1 new message for b@x.net"}},
      {"read messages are no arrivals", {{"a@x.net", 2}}, {{"a@x.net", 0}}, {}},
      {"an account added later counts from 0", {{"a@x.net", 0}}, {{"a@x.net", 0}, {"c@x.net", 1}},
       {"1 new message for c@x.net"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArrivalTexts(c.before, c.after), c.want);
  }
}

}  // namespace

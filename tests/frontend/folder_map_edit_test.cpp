/*
 * Checks the rules for editing folder maps: what the editor accepts, how an old map is replaced or
 * removed, and how a closed dialog's changes are merged into the map file. An edit goes through
 * ApplyMapEdit or RemoveMapRow into a list in memory, and CloseFolderMapList then writes the
 * difference between two lists to the file. The fixture works on process-wide state (the root
 * folder, the signed-in users and the message box handler), so SetUp and TearDown have to stay
 * paired. Boxes are captured as text and answered from answer_.
 */
#include "frontend/folder_map_edit.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/folder_maps.h"
#include "support/logged_test.h"

using testing_support::WriteFile;

namespace {

class FolderMapEditTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KTRootDir = sandbox_.Path("root");
    KTMkDir(KTRootDir, 0700);
    LoadUsers(nullptr);
    // The mixed case is deliberate: a validation row below types this address in other letters and
    // must still be stopped, with the box quoting it as it was added here.
    ASSERT_EQ(AddUser("Ann@Example.net", "Ann@Example.net/PC", "pw", "1"), 0);
    list_ = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
    // No map file exists yet, and loading must still give a usable empty list rather than null.
    ASSERT_TRUE(list_);
    KTMkDir(sandbox_.Path("empty"), 0755);
    KTMkDir(sandbox_.Path("full"), 0755);
    WriteFile(sandbox_.Path("full/a.txt"), "a");
    WriteFile(sandbox_.Path("file"), "f");
    // The handler records "caption: text" and returns answer_ at the time of the call, so a test
    // can change the answer between edits. It captures this, which is why TearDown must remove it
    // before the fixture is destroyed.
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back(caption + ": " + text);
      return answer_;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    LoadUsers(nullptr);
    LoggedTest::TearDown();
  }
  FolderMapListPtr list_;
  std::vector<std::string> boxes_;
  int answer_ = KT_IDYES;
};

TEST_F(FolderMapEditTest, EditorValidation) {
  struct Case {
    const char* name;
    int direction;
    std::string folder;
    const char* accounts;
    int users;  // signed-in accounts the engine holds
    int answer;
    int result;
    const char* box;  // the last box shown
  };
  const std::string empty = sandbox_.Path("empty");
  const std::string full = sandbox_.Path("full");
  const Case cases[] = {
      {"no accounts", kMapOutgoing, empty, "", 1, KT_IDYES, 0, "Validate Mapping: Please input account information!"},
      {"no folder", kMapOutgoing, "", "bob@x.org", 1, KT_IDYES, 0, "Validate Mapping: Please input path information!"},
      {"missing folder", kMapIncoming, sandbox_.Path("gone"), "bob@x.org", 1, KT_IDYES, 0,
       "Validate Mapping: This path is invalid!"},
      {"a file", kMapIncoming, sandbox_.Path("file"), "bob@x.org", 1, KT_IDYES, 0,
       "Validate Mapping: This path is not a directory!"},
      {"no account signed in", kMapIncoming, empty, "bob@x.org", 0, KT_IDYES, 0,
       "Validate Mapping: Sorry, you need to set up a Cargolane account first!"},
      {"first account in other case", kMapOutgoing, empty, "bob@x.org, ann@example.NET", 1, KT_IDYES, 0,
       "Validate Mapping: Ann@Example.net can not appear in an outgoing map, please try again."},
      {"an address that only holds the first account's passes", kMapOutgoing, empty, "joann@example.net", 1,
       KT_IDYES, 1, ""},
      {"the first account may send into an incoming map", kMapIncoming, empty, "ann@example.net", 1, KT_IDYES, 1,
       ""},
      {"non-empty outgoing folder, No", kMapOutgoing, full, "bob@x.org", 1, KT_IDNO, 0,
       "Validate Mapping: There are files in the directory. In this version files will be removed after "
       "delivering. Do you want to continue?"},
      {"non-empty outgoing folder, Yes", kMapOutgoing, full, "carol@x.org", 1, KT_IDYES, 1,
       "Validate Mapping: There are files in the directory. In this version files will be removed after "
       "delivering. Do you want to continue?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    answer_ = c.answer;
    // Setting the count to 0 makes the engine look signed out without removing the user; it is put
    // back to 1 after the loop.
    gUserCount = c.users;
    const int before = list_->count;
    EXPECT_EQ(ApplyMapEdit(list_.get(), c.direction, c.folder, c.accounts, nullptr, nullptr), c.result);
    // The result doubles as the number of maps added: 1 on success, 0 on refusal.
    EXPECT_EQ(list_->count, before + c.result);
    if (*c.box) {
      ASSERT_FALSE(boxes_.empty());
      EXPECT_EQ(boxes_.back(), c.box);
    } else {
      EXPECT_TRUE(boxes_.empty());
    }
  }
  gUserCount = 1;
}

TEST_F(FolderMapEditTest, EditingIntoAMissingFolderKeepsTheOldMap) {
  // The two old values passed to ApplyMapEdit name the map being edited; null in their place means
  // a new one. The replacement must be validated before the old map goes, or the failed edit into
  // "gone" would lose it.
  ASSERT_EQ(AddFolderMap(list_.get(), "bob@x.org", sandbox_.Path("empty").c_str()), 0);
  const std::string oldFolder = sandbox_.Path("empty");
  const std::string oldAccounts = "bob@x.org";
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, sandbox_.Path("gone"), "bob@x.org", &oldFolder, &oldAccounts),
            0);
  ASSERT_EQ(list_->count, 1);
  EXPECT_EQ(list_->maps[0]->folder, oldFolder);
  // A good edit replaces it.
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, oldFolder, "dan@x.org", &oldFolder, &oldAccounts), 1);
  // Still one map: the folder is the same and its accounts were swapped, not added beside the old
  // ones.
  ASSERT_EQ(list_->count, 1);
  EXPECT_EQ(list_->maps[0]->accounts, "dan@x.org");
}

TEST_F(FolderMapEditTest, FortyFirstMapIsRefused) {
  // Distinct addresses and folders, so that nothing but the limit can refuse the next one. The
  // folders d0, d1 and so on are never created: AddFolderMap takes them without looking at the
  // disk, unlike the editor.
  for (int i = 0; i < kMaxFolderMaps; ++i) {
    ASSERT_EQ(AddFolderMap(list_.get(), ("p" + std::to_string(i) + "@x.org").c_str(),
                           sandbox_.Path("d" + std::to_string(i)).c_str()),
              0);
  }
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, sandbox_.Path("empty"), "q@x.org", nullptr, nullptr), 0);
  EXPECT_EQ(boxes_.back(), "Validate Mapping: Failed to add new item!");
  EXPECT_EQ(list_->count, kMaxFolderMaps);
}

TEST_F(FolderMapEditTest, RemoveNeedsARowAndCloseSaves) {
  // Empty folder and accounts mean that no row was selected.
  EXPECT_EQ(RemoveMapRow(list_.get(), "", ""), 0);
  EXPECT_EQ(boxes_.back(), "Information: Please select an item first!");
  ASSERT_EQ(AddFolderMap(list_.get(), "bob@x.org", sandbox_.Path("empty").c_str()), 0);
  // An empty base makes bob's map count as added by the user, so it is written out. Loading the
  // file again shows that it was saved and not just held in list_.
  EXPECT_EQ(CloseFolderMapList(kMapOutgoing, FolderMapList{}, *list_, false), 0);
  FolderMapListPtr again = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
  ASSERT_EQ(again->count, 1);
  EXPECT_EQ(RemoveMapRow(list_.get(), sandbox_.Path("empty"), "bob@x.org"), 1);
  EXPECT_EQ(list_->count, 0);
}

// The maps of a list as "folder ==> accounts" lines, in list order.
std::vector<std::string> Lines(const FolderMapList* list) {
  std::vector<std::string> out;
  // A null list gives no lines, since it is tested before count is read.
  for (int i = 0; list && i < list->count; ++i) out.push_back(list->maps[i]->folder + " ==> " + list->maps[i]->accounts);
  return out;
}

// The dialog's save applies its edit (from base to edited) to the map file as another program
// left it meanwhile, and the engine's list follows.
TEST_F(FolderMapEditTest, SaveAppliesTheEditToTheMapsAsTheyAreNow) {
  using Maps = std::vector<std::pair<const char*, const char*>>;  // folder, accounts
  struct Case {
    const char* name;
    Maps base, edited, now;  // the dialog's copy when opened, after the user's edit, the file by then
    int result;
    std::vector<std::string> file;  // the file's lines afterwards
    const char* box;                // "" when none
  };
  // What counts is the step from base to edited, not the edited list as a whole. In the first row
  // that step is "add /c", so the other program's /b survives beside it. A map already there with
  // the same folder and accounts is no conflict. If the folder or the address is taken by a
  // different map, the other program's entry stays, the result is 1 and the box names the folder
  // that was left out.
  const Case cases[] = {
      {"an add beside another program's add", {{"/a", "a@x"}}, {{"/a", "a@x"}, {"/c", "c@x"}},
       {{"/a", "a@x"}, {"/b", "b@x"}}, 0, {"/a ==> a@x", "/b ==> b@x", "/c ==> c@x"}, ""},
      {"a removal beside another program's add", {{"/a", "a@x"}}, {}, {{"/a", "a@x"}, {"/b", "b@x"}}, 0,
       {"/b ==> b@x"}, ""},
      {"an edit of a map removed elsewhere", {{"/a", "a@x"}}, {{"/a", "z@x"}}, {}, 0, {"/a ==> z@x"}, ""},
      {"the same add made twice", {}, {{"/c", "c@x"}}, {{"/c", "c@x"}}, 0, {"/c ==> c@x"}, ""},
      {"an add whose folder was mapped elsewhere meanwhile", {{"/a", "a@x"}}, {{"/a", "a@x"}, {"/b", "c@x"}},
       {{"/a", "a@x"}, {"/b", "b@x"}}, 1, {"/a ==> a@x", "/b ==> b@x"},
       "Folder Maps: The folder maps were changed elsewhere meanwhile; these folders were not mapped:\n/b"},
      {"an add whose addresses were mapped elsewhere meanwhile", {}, {{"/c", "b@x"}}, {{"/b", "b@x"}}, 1,
       {"/b ==> b@x"},
       "Folder Maps: The folder maps were changed elsewhere meanwhile; these folders were not mapped:\n/c"},
  };
  auto make = [](const Maps& maps) {
    auto list = std::make_unique<FolderMapList>();
    for (const auto& [folder, accounts] : maps) {
      // count is the index of the next free slot and rises after the slot is filled.
      list->maps[list->count] = std::make_unique<FolderMap>();
      list->maps[list->count]->folder = folder;
      list->maps[list->count]->accounts = accounts;
      ++list->count;
    }
    return list;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    std::string text;
    for (const auto& [folder, accounts] : c.now) text += std::string(folder) + " ==> " + accounts + "\n";
    // Writing the file by hand plays the other program; the reload then brings the engine's list
    // to the same state before the dialog is closed.
    WriteFile(KTRootDir + "/" + kOutgoingMapFileName, text);
    ASSERT_EQ(ReloadFolderMaps(), 0);
    // A marker on the first map, to see whether the save keeps the engine's own data for maps it
    // did not touch.
    if (gOutgoingFolderMaps->count > 0) gOutgoingFolderMaps->maps[0]->lastScan = 1234;
    const std::string kept = gOutgoingFolderMaps->count > 0 ? gOutgoingFolderMaps->maps[0]->folder : "";
    EXPECT_EQ(CloseFolderMapList(kMapOutgoing, *make(c.base), *make(c.edited), true), c.result);
    FolderMapListPtr saved = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
    EXPECT_EQ(Lines(saved.get()), c.file);
    EXPECT_EQ(Lines(gOutgoingFolderMaps.get()), c.file) << "the engine's list follows";
    for (int i = 0; i < gOutgoingFolderMaps->count; ++i) {
      const FolderMap& m = *gOutgoingFolderMaps->maps[i];
      // The scan time carries over when folder and accounts are both unchanged. In the first row
      // /a keeps 1234 while /b and /c have 0; in the second /a is removed, so no map has the
      // marker.
      const bool known = m.folder == kept && text.find(m.folder + " ==> " + m.accounts + "\n") != std::string::npos;
      EXPECT_EQ(m.lastScan, known ? 1234u : 0u) << m.folder;
    }
    EXPECT_EQ(boxes_, c.box[0] ? std::vector<std::string>{c.box} : std::vector<std::string>{});
  }
}

}  // namespace

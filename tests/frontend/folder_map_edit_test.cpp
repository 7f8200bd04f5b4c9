/*
 * Exercises the helpers behind the folder map editor and list: validating an entry, replacing one,
 * the limit on their number, removing a row and saving on close. The fixture loads an empty list,
 * signs in one user, and records message boxes while answering them with answer_. ApplyMapEdit and
 * RemoveMapRow return 1 when the list was changed and 0 when it was not, so the tests compare the
 * result with the list and the last box.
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
    // The mixed case is deliberate: the validation cases spell this address differently to check
    // how it is compared.
    ASSERT_EQ(AddUser("Ann@Example.net", "Ann@Example.net/PC", "pw", "1"), 0);
    // This one list serves both directions in the tests; each ApplyMapEdit call states the
    // direction, and the validation depends on it.
    list_ = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
    ASSERT_TRUE(list_);
    // One path for each folder rule: an empty folder, a folder with a file in it, and a plain
    // file. The missing folder is simply never created.
    KTMkDir(sandbox_.Path("empty"), 0755);
    KTMkDir(sandbox_.Path("full"), 0755);
    WriteFile(sandbox_.Path("full/a.txt"), "a");
    WriteFile(sandbox_.Path("file"), "f");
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
  // Yes by default, so a question stops an edit only where a test chooses No.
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
    // Setting the count to 0 hides the signed-in user without removing it, and the next case can
    // bring it back.
    gUserCount = c.users;
    const int before = list_->count;
    // Null for the old folder and accounts means a new map, not a replacement.
    EXPECT_EQ(ApplyMapEdit(list_.get(), c.direction, c.folder, c.accounts, nullptr, nullptr), c.result);
    // The result doubles as the expected growth: an accepted map adds one, a refused one adds
    // none.
    EXPECT_EQ(list_->count, before + c.result);
    // An empty string stands for a case that must pass without any box.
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
  ASSERT_EQ(AddFolderMap(list_.get(), "bob@x.org", sandbox_.Path("empty").c_str()), 0);
  const std::string oldFolder = sandbox_.Path("empty");
  const std::string oldAccounts = "bob@x.org";
  // The old folder and accounts identify the map to replace. The new folder has to be checked
  // before that map is dropped, or a mistyped path would lose it.
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, sandbox_.Path("gone"), "bob@x.org", &oldFolder, &oldAccounts),
            0);
  ASSERT_EQ(list_->count, 1);
  EXPECT_EQ(list_->maps[0]->folder, oldFolder);
  // A good edit replaces it.
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, oldFolder, "dan@x.org", &oldFolder, &oldAccounts), 1);
  // The count stays at 1, so the edit replaced the map instead of adding a second one.
  ASSERT_EQ(list_->count, 1);
  EXPECT_EQ(list_->maps[0]->accounts, "dan@x.org");
}

TEST_F(FolderMapEditTest, FortyFirstMapIsRefused) {
  // Fills the list directly, without the editor's validation, so the folders need not exist. Each
  // map gets its own address and folder.
  for (int i = 0; i < kMaxFolderMaps; ++i) {
    ASSERT_EQ(AddFolderMap(list_.get(), ("p" + std::to_string(i) + "@x.org").c_str(),
                           sandbox_.Path("d" + std::to_string(i)).c_str()),
              0);
  }
  // This folder and address would pass validation, so the refusal comes from the full list.
  EXPECT_EQ(ApplyMapEdit(list_.get(), kMapIncoming, sandbox_.Path("empty"), "q@x.org", nullptr, nullptr), 0);
  EXPECT_EQ(boxes_.back(), "Validate Mapping: Failed to add new item!");
  EXPECT_EQ(list_->count, kMaxFolderMaps);
}

TEST_F(FolderMapEditTest, RemoveNeedsARowAndCloseSaves) {
  // Empty strings mean that no row is selected.
  EXPECT_EQ(RemoveMapRow(list_.get(), "", ""), 0);
  EXPECT_EQ(boxes_.back(), "Information: Please select an item first!");
  ASSERT_EQ(AddFolderMap(list_.get(), "bob@x.org", sandbox_.Path("empty").c_str()), 0);
  EXPECT_EQ(CloseFolderMapList(list_.get(), false), 0);
  // A second list read from disk proves that closing saved the map. The first list stays usable,
  // and the removal below works on it.
  FolderMapListPtr again = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
  ASSERT_EQ(again->count, 1);
  EXPECT_EQ(RemoveMapRow(list_.get(), sandbox_.Path("empty"), "bob@x.org"), 1);
  EXPECT_EQ(list_->count, 0);
}

}  // namespace

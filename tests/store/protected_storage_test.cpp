/*
 * Checks that passwords are sealed for storage and opened again with a key kept in a private file.
 * ProtectPassword makes the key file on first use and returns 0 or -1; UnprotectPassword separates
 * a field that was never sealed (-1) from a sealed one that can't be opened (-2). Both find the
 * key through the global gPasswordKeyFile, so the fixture points it into a sandbox before each
 * test and clears it afterwards. The tests then alter the field, the key file or the environment,
 * and look at results, file modes and the log.
 */
#include "store/protected_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "store/base64.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class ProtectedStorageTest : public LoggedTest {
 protected:
  // The base class is set up first and torn down last, so the sandbox path is ready when the key
  // path is built from it.
  void SetUp() override {
    LoggedTest::SetUp();
    keyFile_ = sandbox_.Path("config/Cargolane/passwords.key");
    gPasswordKeyFile = keyFile_;
  }
  void TearDown() override {
    gPasswordKeyFile.clear();
    LoggedTest::TearDown();
  }
  uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and leaves the nine permission bits.
    return st.st_mode & 0777;
  }

  std::string keyFile_;
};

TEST_F(ProtectedStorageTest, SealsAndOpensWithAKeyMadeOnFirstUse) {
  std::string stored;
  ASSERT_EQ(ProtectPassword("s3cret pass", &stored), 0);
  ASSERT_TRUE(Exists(keyFile_));
  EXPECT_EQ(Mode(keyFile_), 0600u);
  EXPECT_EQ(Mode(sandbox_.Path("config/Cargolane")), 0700u);
  EXPECT_EQ(ReadFile(keyFile_).size(), kProtectedKeySize);

  // Base64 of version, nonce, ciphertext and tag on one line.
  EXPECT_EQ(stored.find_first_of("\r\n\t"), std::string::npos);
  std::string sealed;
  ASSERT_EQ(Base64DecodeText(stored, 1024, &sealed), 1);
  // The ciphertext is as long as the password, 11 bytes for "s3cret pass"; the rest is the version
  // byte, the nonce and the tag.
  ASSERT_EQ(sealed.size(), 1 + kProtectedNonceSize + 11 + kProtectedTagSize);
  EXPECT_EQ(static_cast<unsigned char>(sealed[0]), kProtectedVersion);
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);

  std::string clear;
  ASSERT_EQ(UnprotectPassword(stored, &clear), 0);
  EXPECT_EQ(clear, "s3cret pass");

  // A second seal uses the same key and a fresh nonce.
  const std::string key = ReadFile(keyFile_);
  std::string again;
  ASSERT_EQ(ProtectPassword("s3cret pass", &again), 0);
  // Equal passwords give different fields because of the new nonce, so stored fields can't be
  // compared to find out whether two passwords match.
  EXPECT_NE(again, stored);
  EXPECT_EQ(ReadFile(keyFile_), key);
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

TEST_F(ProtectedStorageTest, EmptyPasswordRoundTrips) {
  std::string stored, clear = "x";
  ASSERT_EQ(ProtectPassword("", &stored), 0);
  ASSERT_EQ(UnprotectPassword(stored, &clear), 0);
  EXPECT_EQ(clear, "");
}

// A caller can treat -1 as an older or foreign field, while -2 means that the field has the sealed
// form but fails to open. In both cases the output string keeps its previous value.
TEST_F(ProtectedStorageTest, FieldsThatAreNotSealedAreToldApart) {
  std::string stored;
  ASSERT_EQ(ProtectPassword("pw", &stored), 0);
  std::string flipped = stored;
  // Change one ciphertext character (index 20 lies in the nonce/ciphertext area, not padding).
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string otherVersion;
  {
    std::string sealed;
    ASSERT_EQ(Base64DecodeText(stored, 1024, &sealed), 1);
    sealed[0] = 2;
    otherVersion = Base64EncodeText(sealed, kBase64NoLineBreaks);
  }
  struct Case {
    const char* name;
    std::string field;
    int result;
  };
  const std::vector<Case> cases = {
      {"legacy Base64 of a clear password", Base64EncodeText("hunter2", kBase64NoLineBreaks), -1},
      {"not Base64 at all", "pass word!", -1},
      {"empty field", "", -1},
      {"unknown version byte", otherVersion, -1},
      {"altered sealed field", flipped, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clear = "untouched";
    EXPECT_EQ(UnprotectPassword(c.field, &clear), c.result);
    EXPECT_EQ(clear, "untouched");
  }
}

TEST_F(ProtectedStorageTest, AnotherUsersKeyDoesNotOpenTheField) {
  std::string stored;
  ASSERT_EQ(ProtectPassword("pw", &stored), 0);
  gPasswordKeyFile = sandbox_.Path("config/Cargolane/other.key");
  std::string other;
  // Sealing something here creates the second key. Without it the open below would fail for lack
  // of a key file, not because the key is the wrong one.
  ASSERT_EQ(ProtectPassword("x", &other), 0);
  std::string clear;
  EXPECT_EQ(UnprotectPassword(stored, &clear), -2);
  EXPECT_NE(LogText().find("does not open"), std::string::npos);
}

// One extra permission bit for group or others is enough to stop both directions, with -2 for
// opening and -1 for sealing. The key must stay as it was, since a new one would make the fields
// already sealed unreadable; the last step shows that mode 0600 makes the old field open again.
TEST_F(ProtectedStorageTest, UnsafeKeyFilesAreRefusedAndNeverReplaced) {
  std::string stored;
  ASSERT_EQ(ProtectPassword("pw", &stored), 0);
  const std::string key = ReadFile(keyFile_);
  struct Case {
    const char* name;
    mode_t mode;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"others may read", 0604, "mode 604 lets others in"},
      {"group may read", 0640, "mode 640 lets others in"},
      {"group may write", 0620, "mode 620 lets others in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(keyFile_.c_str(), c.mode), 0);
    std::string clear, sealed;
    EXPECT_EQ(UnprotectPassword(stored, &clear), -2);
    EXPECT_EQ(ProtectPassword("pw", &sealed), -1);
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    EXPECT_EQ(ReadFile(keyFile_), key);
  }
  ASSERT_EQ(chmod(keyFile_.c_str(), 0600), 0);
  std::string clear;
  EXPECT_EQ(UnprotectPassword(stored, &clear), 0);
}

TEST_F(ProtectedStorageTest, KeyFilesOfWrongShapeAreRefused) {
  std::filesystem::create_directories(sandbox_.Path("config/Cargolane"));
  // A short key file.
  WriteFile(keyFile_, "short");
  chmod(keyFile_.c_str(), 0600);
  std::string stored;
  EXPECT_EQ(ProtectPassword("pw", &stored), -1);
  EXPECT_EQ(ReadFile(keyFile_), "short");
  // A symbolic link in the key file's place, even to a good key.
  std::string real = sandbox_.Path("real.key");
  // This key has the right size and mode, so the link is the sole reason for the refusal.
  WriteFile(real, std::string(kProtectedKeySize, 'k'));
  chmod(real.c_str(), 0600);
  std::filesystem::remove(keyFile_);
  std::filesystem::create_symlink(real, keyFile_);
  EXPECT_EQ(ProtectPassword("pw", &stored), -1);
  EXPECT_NE(LogText().find("can't open key file [" + keyFile_ + "]"), std::string::npos) << LogText();
  // A directory.
  std::filesystem::remove(keyFile_);
  std::filesystem::create_directory(keyFile_);
  EXPECT_EQ(ProtectPassword("pw", &stored), -1);
}

TEST_F(ProtectedStorageTest, KeyFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::string stored;
  ASSERT_EQ(ProtectPassword("pw", &stored), 0);
  // The mode stays 0600, so ownership alone decides. Root could read the file anyway, which shows
  // that the owner is checked explicitly.
  ASSERT_EQ(chown(keyFile_.c_str(), 65534, 65534), 0);
  std::string clear;
  EXPECT_EQ(UnprotectPassword(stored, &clear), -2);
  EXPECT_NE(LogText().find("refused: owned by user 65534"), std::string::npos) << LogText();
}

TEST_F(ProtectedStorageTest, DefaultKeyFileIsMadeInAPrivateConfigDirectory) {
  gPasswordKeyFile.clear();
  const char* savedEnv = std::getenv("CARGOLANE_KEY_FILE");
  // The values are copied because changing the environment may invalidate the pointers from
  // getenv. Afterwards the pointers serve just to tell whether a variable was set.
  std::string env = savedEnv ? savedEnv : "";
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg = savedXdg ? savedXdg : "";
  // This variable takes precedence over the config directory and would hide the default being
  // tested.
  unsetenv("CARGOLANE_KEY_FILE");
  setenv("XDG_CONFIG_HOME", sandbox_.Path("xdg").c_str(), 1);
  std::string stored, clear;
  EXPECT_EQ(ProtectPassword("pw", &stored), 0);
  EXPECT_EQ(UnprotectPassword(stored, &clear), 0);
  const std::string key = sandbox_.Path("xdg/Cargolane/passwords.key");
  EXPECT_EQ(PasswordKeyFilePath(), key);
  EXPECT_TRUE(Exists(key));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(sandbox_.Path("xdg")), 0700u);
  EXPECT_EQ(Mode(sandbox_.Path("xdg/Cargolane")), 0700u);
  // Only the key file itself is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sandbox_.Path("xdg/Cargolane"))) {
    names.push_back(e.path().filename().string());
  }
  // A temporary file left over from making the key would show up here.
  EXPECT_EQ(names, std::vector<std::string>{"passwords.key"});
  if (savedEnv) setenv("CARGOLANE_KEY_FILE", env.c_str(), 1);
  if (savedXdg) {
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(ProtectedStorageTest, UnprotectNeverCreatesAKey) {
  std::string clear;
  // A leading version byte and 40 filler bytes look sealed, so the call gets past the -1 checks
  // and needs the key. Opening must then fail without making one, because a fresh key could not
  // open an existing field.
  std::string sealedLooking =
      Base64EncodeText(std::string(1, '\x01') + std::string(40, 'z'), kBase64NoLineBreaks);
  EXPECT_EQ(UnprotectPassword(sealedLooking, &clear), -2);
  EXPECT_FALSE(Exists(keyFile_));
}

// The path is worked out anew on each call, so changes take effect at once. The steps climb the
// order of precedence: the environment variable beats the config directory, and at the end the
// global setting beats the config directory too.
TEST_F(ProtectedStorageTest, KeyFileLocationFollowsSettingThenEnvironmentThenConfigDir) {
  gPasswordKeyFile.clear();
  const char* savedEnv = std::getenv("CARGOLANE_KEY_FILE");
  std::string saved = savedEnv ? savedEnv : "";
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg = savedXdg ? savedXdg : "";
  setenv("CARGOLANE_KEY_FILE", "/k/from/env", 1);
  EXPECT_EQ(PasswordKeyFilePath(), "/k/from/env");
  unsetenv("CARGOLANE_KEY_FILE");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(PasswordKeyFilePath(), "/xdg/Cargolane/passwords.key");
  gPasswordKeyFile = "/k/set";
  EXPECT_EQ(PasswordKeyFilePath(), "/k/set");
  if (savedEnv) setenv("CARGOLANE_KEY_FILE", saved.c_str(), 1);
  if (savedXdg) {
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace

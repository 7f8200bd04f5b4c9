/*
 * Runs the KT file functions against a real scratch directory, which a Sandbox supplies to each
 * test that touches the disk, and checks the return values together with what is left on disk.
 * Most calls answer 0 for success and -1 for failure. KTFileSize instead gives 0 for a missing
 * file, and a directory listing gives 1 for an entry and 0 at the end. The tests depend on no
 * order among themselves.
 */
#include "platform/file_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

TEST(FileLayerTest, AccessTranslatesPermissionBits) {
  Sandbox sandbox;
  std::string readOnly = sandbox.Path("ro");
  WriteFile(readOnly, "r");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  struct Case {
    const char* name;
    int mode;
    bool allowed;  // for a read-only file and a caller bound by permissions
  };
  // The masks are permission bits in hex: 0x100 is octal 0400 and 0x80 is 0200. A read bit asks
  // for reading and a write bit for writing, so 0x6 fails on a 0444 file through its write half.
  // 0x40 must succeed although the file has no execute bit, so it may not become an execute check.
  const Case cases[] = {
      {"exists", 0, true},         {"owner read", 0x100, true},    {"group read", 0x20, true},
      {"other read", 0x4, true},   {"owner write", 0x80, false},   {"group write", 0x10, false},
      {"other write", 0x2, false}, {"read and write", 0x6, false}, {"execute only", 0x40, true},
  };
  // Root passes read and write checks whatever the mode bits say, so under root every row expects
  // success. A missing file must fail even then.
  bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KTAccess(readOnly, c.mode) == 0, c.allowed || root);
    EXPECT_EQ(KTAccess(sandbox.Path("missing"), c.mode), -1);
  }
}

TEST(FileLayerTest, StatAndLstatAndSizes) {
  Sandbox sandbox;
  std::string file = sandbox.Path("f");
  WriteFile(file, "12345");
  std::string link = sandbox.Path("l");
  std::filesystem::create_symlink(file, link);
  std::filesystem::create_directory(sandbox.Path("d"));

  KTStatInfo info;
  ASSERT_EQ(KTStat(link, &info), 0);
  EXPECT_TRUE(info.isRegular);
  EXPECT_FALSE(info.isLink);
  EXPECT_EQ(info.size, 5);
  EXPECT_GT(info.mtime, 0);
  EXPECT_GT(info.ctime, 0);
  // The same info is filled again, so the call has to clear the isRegular left by KTStat as well
  // as set isLink.
  ASSERT_EQ(KTLstat(link, &info), 0);
  EXPECT_TRUE(info.isLink);
  EXPECT_FALSE(info.isRegular);
  ASSERT_EQ(KTLstat(sandbox.Path("d"), &info), 0);
  EXPECT_TRUE(info.isDir);
  EXPECT_EQ(KTStat(sandbox.Path("missing"), &info), -1);

  EXPECT_EQ(KTFileSize(file), 5);
  // A missing file and an empty one give the same size, so a caller cannot use 0 to tell them
  // apart.
  EXPECT_EQ(KTFileSize(sandbox.Path("missing")), 0);
}

TEST(FileLayerTest, SeekAndTellBeyondFourGigabytes) {
  Sandbox sandbox;
  std::string path = sandbox.Path("sparse");
  KTFile f(KTFopen(path, "wb+"));
  ASSERT_TRUE(f);
  // This is 4294967313. An offset cut to 32 bits would come back as 17, which the comparison after
  // KTFtell would catch.
  const int64_t far = (int64_t{1} << 32) + 17;
  ASSERT_EQ(KTSeek(f.get(), far, SEEK_SET), 0);
  EXPECT_EQ(KTFtell(f.get()), far);
  ASSERT_EQ(KTFwrite("z", 1, 1, f.get()), 1u);
  // The byte still sits in the stdio buffer. Without the flush, neither KTFsync on the descriptor
  // nor the size taken by path would cover it.
  ASSERT_EQ(fflush(f.get()), 0);
  EXPECT_EQ(KTFsync(KTFileno(f.get())), 0);
  EXPECT_EQ(KTFileSize(path), far + 1);
  ASSERT_EQ(KTSeek(f.get(), -1, SEEK_END), 0);
  char c = 0;
  EXPECT_EQ(KTFread(&c, 1, 1, f.get()), 1u);
  EXPECT_EQ(c, 'z');
}

TEST(FileLayerTest, BaseName) {
  struct Case {
    const char* path;
    const char* base;
  };
  // Only a forward slash separates: the backslash stays part of the name, and a trailing slash
  // leaves an empty base.
  const Case cases[] = {{"a/b/c.txt", "c.txt"}, {"c", "c"}, {"dir/", ""},
                        {"/top", "top"},        {"", ""},   {"a\\b", "a\\b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KTBaseName(c.path), c.base);
  }
}

TEST(FileLayerTest, DirectoriesAndRenames) {
  Sandbox sandbox;
  std::string priv = sandbox.Path("private");
  // With no umask the resulting modes come from the calls alone. A umask of 077 would turn even
  // 0755 into 0700 and hide a private directory created too open. It is process-wide, hence the
  // restore below.
  mode_t old = umask(0);
  EXPECT_EQ(KTMkDirPrivate(priv), 0);
  EXPECT_EQ(KTMkDir(sandbox.Path("open"), 0755), 0);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(sandbox.Path("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(KTMkDir(priv, 0755), -1);

  WriteFile(sandbox.Path("a"), "a");
  WriteFile(sandbox.Path("b"), "b");
  EXPECT_EQ(KTRenameNoReplace(sandbox.Path("a"), sandbox.Path("b")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(sandbox.Path("b")), "b");
  // This also shows that the refused rename left its source in place.
  EXPECT_EQ(KTRenameNoReplace(sandbox.Path("a"), sandbox.Path("c")), 0);
  EXPECT_EQ(ReadFile(sandbox.Path("c")), "a");
  EXPECT_EQ(KTRename(sandbox.Path("c"), sandbox.Path("b")), 0);
  EXPECT_EQ(ReadFile(sandbox.Path("b")), "a");
  EXPECT_EQ(KTUnlink(sandbox.Path("b")), 0);
  EXPECT_FALSE(Exists(sandbox.Path("b")));

  WriteFile(priv + "/x", "x");
  EXPECT_EQ(KTRmDir(priv), -1);
  EXPECT_EQ(KTUnlink(priv + "/x"), 0);
  EXPECT_EQ(KTRmDir(priv), 0);
}

TEST(FileLayerTest, ListingSkipsDotEntriesAndEndsCleanly) {
  Sandbox sandbox;
  std::string dir = sandbox.Path("d");
  std::filesystem::create_directories(dir + "/sub");
  WriteFile(dir + "/.hidden", "");
  WriteFile(dir + "/f", "");
  std::filesystem::create_symlink("nowhere", dir + "/link");

  KTDir listing;
  std::string name;
  EXPECT_EQ(listing.Next(&name), -1);  // not open yet
  ASSERT_EQ(listing.Open(dir), 0);
  std::set<std::string> names;
  int more;
  while ((more = listing.Next(&name)) == 1) names.insert(name);
  EXPECT_EQ(more, 0);
  // Directory order is unspecified, so the names are compared as a set. The dangling link must be
  // listed too, which means an entry may not depend on its target existing.
  EXPECT_EQ(names, (std::set<std::string>{".hidden", "f", "link", "sub"}));
  EXPECT_EQ(listing.Next(&name), 0);
  listing.Close();
  EXPECT_EQ(listing.Next(&name), -1);
  EXPECT_EQ(listing.Open(sandbox.Path("missing")), -1);
  EXPECT_EQ(listing.Open(dir + "/f"), -1);
}

TEST(FileLayerTest, ChDirAndTime) {
  Sandbox sandbox;
  sandbox.Enter();
  std::filesystem::create_directory(sandbox.Path("here"));
  EXPECT_EQ(KTChDir(sandbox.Path("here")), 0);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(sandbox.Path("here")));
  EXPECT_EQ(KTChDir(sandbox.Path("missing")), -1);
  time_t before = time(nullptr);
  time_t now = 0;
  EXPECT_EQ(KTGetTime(&now), 0);
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace

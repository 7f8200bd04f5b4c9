// The router's package files: names, positioned writes and reads, removal.
#include "server/router/package_store.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

// Checks ValidJobId, PathOf and Open against one table, since the id becomes a file name: 1 to 40
// digits pass, and a refused id has an empty path and cannot be opened even for writing.
TEST(PackageStore, JobIdsNameFilesOnly) {
  struct Case {
    const char* name;
    std::string jobId;
    bool valid;
  };
  std::vector<Case> cases = {
      {"20 digits", "12345678901234567890", true},
      {"one digit", "7", true},
      {"40 digits", std::string(40, '9'), true},
      {"41 digits", std::string(41, '9'), false},
      {"empty", "", false},
      {"parent", "..", false},
      {"path", "12/34", false},
      {"letters", "12a", false},
      {"space", "12 ", false},
  };
  PackageStore store("/srv/p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackageStore::ValidJobId(c.jobId), c.valid);
    EXPECT_EQ(store.PathOf(c.jobId), c.valid ? "/srv/p/" + c.jobId : "");
    PackageFile f;
    if (!c.valid) {
      EXPECT_EQ(store.Open(c.jobId, true, f), -1);
    }
  }
}

TEST(PackageStore, WriteReadRemove) {
  testing_support::Sandbox sandbox;
  PackageStore store(sandbox.Path("packages/0"));
  ASSERT_EQ(store.Prepare(), 0);
  struct stat st;
  ASSERT_EQ(::stat(store.dir().c_str(), &st), 0);
  // Package directories are for the owner alone, as are the files, checked below as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  PackageFile missing;
  // Opening for reading does not create the file; opening with true does.
  EXPECT_EQ(store.Open("42", false, missing), -1);
  PackageFile w;
  ASSERT_EQ(store.Open("42", true, w), 0);
  EXPECT_EQ(w.Size(), 0);
  ASSERT_EQ(w.WriteAt(0, "hello", 5), 0);
  // Bytes 3 to 9 are written: "hel" stays, "lo" is replaced and the file grows from 5 to 10 bytes.
  ASSERT_EQ(w.WriteAt(3, "LOWORLD", 7), 0);  // overlapping rewrite, then growth
  ASSERT_EQ(w.Sync(), 0);
  EXPECT_EQ(w.Size(), 10);
  ASSERT_EQ(::stat(store.PathOf("42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PackageFile r;
  ASSERT_EQ(store.Open("42", false, r), 0);
  char buf[10];
  ASSERT_EQ(r.ReadAt(0, buf, 10), 0);
  EXPECT_EQ(std::string(buf, 10), "helLOWORLD");
  // Bytes 5 to 10 are asked for but the last one is 9; a read that cannot be filled fails instead
  // of returning fewer bytes.
  EXPECT_EQ(r.ReadAt(5, buf, 6), -1);  // past the end
  // Reopening for writing keeps what is there.
  PackageFile again;
  ASSERT_EQ(store.Open("42", true, again), 0);
  EXPECT_EQ(again.Size(), 10);

  EXPECT_EQ(store.Remove("42"), 0);
  EXPECT_FALSE(testing_support::Exists(store.PathOf("42")));
  EXPECT_EQ(store.Remove("42"), 0);  // already gone
  // A missing file counts as removed, but an invalid id is an error.
  EXPECT_EQ(store.Remove("../x"), -1);
  // An open reader still reads a removed package.
  ASSERT_EQ(r.ReadAt(0, buf, 5), 0);
  // Removal takes away the name; r was opened before it and keeps the data reachable.
  EXPECT_EQ(std::string(buf, 5), "helLO");
}

}  // namespace

// The package format: byte-exact examples, round trips of real trees, the size limits,
// cancellation and the handling of symbolic links while packing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/codes.h"
#include "model/job.h"
#include "package/package_reader.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "support/sandbox.h"

using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

namespace fs = std::filesystem;

// Pins down the package format from both sides: exact bytes from the writer, hand-made bytes for
// the reader, and whole trees sent through both. Tests in the fixture share a sandbox and a Pack
// helper that writes a letter, measures the attachments and calls PackFiles, whose positive result
// is the package length and whose negative results are error codes. Progress callbacks double as
// hooks that change a source file or request a cancel at a known chunk. Others replay the writer's
// output, push sizes to their limits, or place links, pipes and unsendable names in the source.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Every entry below root: a folder maps to "<dir>", a file to its bytes, a link to "<link>".
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    // The link test precedes the folder test because is_directory looks through a link.
    if (entry.is_symlink()) {
      out[rel] = "<link>";
    } else if (entry.is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(entry.path().string());
    }
  }
  return out;
}

// Supplies a sandbox for each test and the helper that packs "data" in it, so that tests differ in
// their attachments and hooks.
class PackageTest : public ::testing::Test {
 protected:
  // Packs the letter "Hello" and the given attachments; sizes are measured like the callers do.
  int Pack(const std::vector<std::string>& attachments, std::vector<int32_t>* real = nullptr,
           PackageProgressFn progress = nullptr, void* ctx = nullptr,
           const std::atomic<int32_t>* cancel = nullptr) {
    WriteFile(box_.Path("letter"), "Hello");
    std::vector<std::string> paths{box_.Path("letter")};
    // The letter always comes first and is exactly "Hello", hence 5. Every attachment index in
    // sizes is therefore one higher than in the caller's list.
    std::vector<int32_t> sizes{5};
    for (const std::string& a : attachments) {
      paths.push_back(a);
      KTStatInfo st;
      bool dir = KTLstat(a, &st) == 0 && st.isDir;
      // A folder is measured by the contents of its files at every depth. The record bytes around
      // them are not part of this figure.
      sizes.push_back(static_cast<int32_t>(dir ? GetDirSize(a, 1) : KTFileSize(a)));
    }
    int r = PackFiles(box_.Path("data"), static_cast<int>(paths.size()), paths.data(), sizes.data(), progress,
                      ctx, cancel);
    // PackFiles corrects the array to the sizes it really copied, so the copy is taken after the
    // call.
    if (real) *real = sizes;
    return r;
  }

  Sandbox box_;
};

TEST_F(PackageTest, LetterAndOneFileGiveThe35ByteExample) {
  WriteFile(box_.Path("a.txt"), "abc");
  std::vector<int32_t> sizes;
  // 35 is 2 for the count, 2 + 7 + 4 for the letter's header, 2 + 6 + 4 for that of a.txt, and 5 +
  // 3 for the bodies.
  ASSERT_EQ(Pack({box_.Path("a.txt")}, &sizes), 35);
  // Header numbers have the low byte first. The second run of bytes joins the letter's size, 5, to
  // the next name length, 6, which counts the zero after "a.txt".
  const std::string expected = Bytes({0x02, 0x00, 0x07, 0x00}) + std::string("letter", 6) + Bytes({0}) +
                               Bytes({0x05, 0x00, 0x00, 0x00, 0x06, 0x00}) + "a.txt" + Bytes({0}) +
                               Bytes({0x03, 0x00, 0x00, 0x00}) + "Hello" + "abc";
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(ReadFile(box_.Path("data")), expected);
  EXPECT_EQ(sizes, (std::vector<int32_t>{5, 3}));
}

TEST_F(PackageTest, FolderGivesThe23ByteStream) {
  fs::create_directory(box_.Path("D"));
  WriteFile(box_.Path("D/x"), "hi");
  // The folder's header takes 2 + 3 + 4 = 9 bytes, since its name is "\D" with a closing zero. The
  // last term is the stream, giving 52 in all.
  ASSERT_EQ(Pack({box_.Path("D")}), 2 + 13 + 9 + 5 + 23);
  // Inside the stream, lengths have the high byte first and paths use a backslash, the reverse of
  // the header's byte order. The 23 bytes are 2 for "QZ", 6 for the folder record, 14 for the file
  // record and 1 for the end mark.
  const std::string stream = std::string("QZd") + Bytes({0, 0, 0, 1}) + "D" + "f" + Bytes({0, 0, 0, 3}) +
                             "D\\x" + Bytes({0, 0, 0, 2}) + "hi" + "e";
  ASSERT_EQ(stream.size(), 23u);
  // The size recorded for a folder is that of its whole stream, 0x17 = 23, not the 2 bytes of its
  // file.
  const std::string expected = Bytes({0x02, 0x00, 0x07, 0x00}) + "letter" + Bytes({0, 5, 0, 0, 0}) +
                               Bytes({0x03, 0x00}) + "\\D" + Bytes({0, 0x17, 0, 0, 0}) + "Hello" + stream;
  EXPECT_EQ(ReadFile(box_.Path("data")), expected);
}

TEST_F(PackageTest, HandMadeExamplesUnpackAndList) {
  const std::string stream = std::string("QZd") + Bytes({0, 0, 0, 1}) + "D" + "f" + Bytes({0, 0, 0, 3}) +
                             "D\\x" + Bytes({0, 0, 0, 2}) + "hi" + "e";
  const std::string package = Bytes({0x03, 0x00, 0x07, 0x00}) + "letter" + Bytes({0, 5, 0, 0, 0}) +
                              Bytes({0x06, 0x00}) + "a.txt" + Bytes({0, 3, 0, 0, 0}) + Bytes({0x03, 0x00}) +
                              "\\D" + Bytes({0, 0x17, 0, 0, 0}) + "Hello" + "abc" + stream;
  WriteFile(box_.Path("data"), package);
  fs::create_directory(box_.Path("files"));
  ASSERT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  // The letter is absent from the unpacked tree, because ExtractLetter is the one that takes it
  // out.
  EXPECT_EQ(Tree(box_.Path("files")),
            (std::map<std::string, std::string>{{"a.txt", "abc"}, {"D", "<dir>"}, {"D/x", "hi"}}));

  ASSERT_EQ(ExtractLetter(box_.Path("data"), box_.Path("letter")), 0);
  EXPECT_EQ(ReadFile(box_.Path("letter")), "Hello");

  Job job;
  InitJob(&job);
  ASSERT_EQ(LoadAttachmentList(box_.Path("data"), &job), 0);
  ASSERT_TRUE(job.attachments.has_value());
  // The list leaves out the letter. A folder keeps its leading backslash, which tells it apart
  // from a file, and shows its stream size.
  EXPECT_EQ(job.attachments->count, 2);
  EXPECT_EQ(job.attachments->names[0], "a.txt");
  EXPECT_EQ(job.attachments->sizes[0], 3);
  EXPECT_EQ(job.attachments->names[1], "\\D");
  EXPECT_EQ(job.attachments->sizes[1], 23);
  FreeJob(&job);
}

TEST_F(PackageTest, FolderStreamAloneWrittenAndReadAtAnyPosition) {
  fs::create_directory(box_.Path("D"));
  WriteFile(box_.Path("D/x"), "hi");
  const std::string stream = std::string("QZd") + Bytes({0, 0, 0, 1}) + "D" + "f" + Bytes({0, 0, 0, 3}) +
                             "D\\x" + Bytes({0, 0, 0, 2}) + "hi" + "e";
  {
    KTFile out(KTFopen(box_.Path("s"), "wb"));
    // Three bytes in front prove that the stream is written at the current position and that the
    // result counts just its own 23 bytes.
    KTFwrite("pre", 1, 3, out.get());
    EXPECT_EQ(PackDir(out.get(), box_.path(), "D", 0, nullptr, nullptr, 2, nullptr), 23);
  }
  EXPECT_EQ(ReadFile(box_.Path("s")), "pre" + stream);

  KTFile in(KTFopen(box_.Path("s"), "rb"));
  ASSERT_EQ(KTSeek(in.get(), 3, SEEK_SET), 0);
  // Reading starts after the prefix and returns the bytes consumed. The out folder is not made
  // beforehand, so unpacking has to create it.
  EXPECT_EQ(UnpackDir(in.get(), box_.Path("out"), nullptr, nullptr, 0, 23, 23), 23);
  EXPECT_EQ(Tree(box_.Path("out")), (std::map<std::string, std::string>{{"D", "<dir>"}, {"D/x", "hi"}}));
}

TEST_F(PackageTest, HeaderThatEndsEarlyGivesTheCodeOfTheFieldBeingRead) {
  // The 27-byte header of the 35-byte example, cut at various lengths.
  const std::string header = Bytes({0x02, 0x00, 0x07, 0x00}) + "letter" + Bytes({0, 5, 0, 0, 0, 6, 0}) +
                             "a.txt" + Bytes({0, 3, 0, 0, 0});
  // The letter's name starts at byte 4 and its size at byte 11, so 7 bytes end inside the name and
  // 12 inside the size. The second name starts at byte 17, so 18 bytes hold one letter of it. A
  // missing count or name length gives the general code, and a whole header returns its length, 2
  // + 13 + 12 = 27.
  struct Case {
    const char* name;
    size_t length;
    int expected;
  } cases[] = {
      {"empty", 0, KT_PKG_BAD_HEADER},
      {"half a count", 1, KT_PKG_BAD_HEADER},
      {"no nameLen", 2, KT_PKG_BAD_HEADER},
      {"within a name", 7, KT_PKG_HEADER_NAME},
      {"within a size", 12, KT_PKG_HEADER_SIZE},
      {"second name", 18, KT_PKG_HEADER_NAME},
      {"whole", 27, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(box_.Path("h"), header.substr(0, c.length));
    KTFile in(KTFopen(box_.Path("h"), "rb"));
    PackageHeader parsed;
    EXPECT_EQ(ReadPackageHeader(in.get(), &parsed), c.expected);
  }
  // Fields that would not fit the parsed header's table are refused before they are read.
  struct Oversize {
    const char* name;
    std::string bytes;
    int expected;
  } oversized[] = {
      {"count of 52", Bytes({52, 0}) + std::string(600, 'x'), KT_PKG_BAD_HEADER},
      {"nameLen of 2050", Bytes({1, 0, 0x02, 0x08}) + std::string(3000, 'x'), KT_PKG_HEADER_NAME},
  };
  // Plenty of bytes follow, so the refusal cannot come from running out of data. The bytes 02 08
  // read as 0x0802 = 2050. UnpackFiles reports such a header with its general bad-header code,
  // while this function keeps the code of the field.
  for (const Oversize& c : oversized) {
    SCOPED_TRACE(c.name);
    WriteFile(box_.Path("h"), c.bytes);
    KTFile in(KTFopen(box_.Path("h"), "rb"));
    PackageHeader parsed;
    EXPECT_EQ(ReadPackageHeader(in.get(), &parsed), c.expected);
  }
}

TEST_F(PackageTest, RealTreeRoundTrips) {
  const std::string src = box_.Path("src");
  fs::create_directories(src + "/Photos 2026/été/deep/deeper");
  fs::create_directories(src + "/Photos 2026/empty folder");
  fs::create_directories(src + "/Photos 2026/has empty/inner empty");
  WriteFile(src + "/Photos 2026/zero", "");
  WriteFile(src + "/Photos 2026/été/naïve café.txt", "crème brûlée");
  WriteFile(src + "/Photos 2026/été/deep/deeper/big.bin", std::string(40000, 'x') + "end");
  std::string mixed;
  // The pattern repeats every 251 bytes, a prime, so a block dropped, repeated or moved by a
  // power-of-two distance does not match.
  for (int i = 0; i < 300000; ++i) mixed.push_back(static_cast<char>(i * 7 % 251));
  WriteFile(src + "/top file with spaces.bin", mixed);
  WriteFile(src + "/empty.txt", "");
  WriteFile(src + "/日本語.txt", "unicode name");

  std::vector<int32_t> sizes;
  int length =
      Pack({src + "/Photos 2026", src + "/top file with spaces.bin", src + "/empty.txt", src + "/日本語.txt"},
           &sizes);
  ASSERT_GT(length, 0);
  EXPECT_EQ(static_cast<int64_t>(length), KTFileSize(box_.Path("data")));
  // Index 0 is the letter and 1 the folder, so the large file is at 2 and the empty one at 3.
  EXPECT_EQ(sizes[2], 300000);
  EXPECT_EQ(sizes[3], 0);

  const std::string out = box_.Path("files");
  fs::create_directory(out);
  std::vector<int> percents;
  // A lambda without captures converts to the plain function pointer that the reader takes, so the
  // vector travels through ctx.
  auto record = [](void* ctx, int percent) { static_cast<std::vector<int>*>(ctx)->push_back(percent); };
  ASSERT_EQ(UnpackFiles(out, box_.Path("data"), record, &percents), 0);
  // Equality also covers empty folders, which exist in a package solely through their own records.
  EXPECT_EQ(Tree(out), Tree(src));
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);

  Job job;
  InitJob(&job);
  ASSERT_EQ(LoadAttachmentList(box_.Path("data"), &job), 0);
  EXPECT_EQ(job.attachments->count, 4);
  EXPECT_EQ(job.attachments->names[0], "\\Photos 2026");
  EXPECT_EQ(job.attachments->names[3], "日本語.txt");
  // The list has no letter, so index 1 here is the file that stood at index 2 in sizes.
  EXPECT_EQ(job.attachments->sizes[1], 300000);
  FreeJob(&job);

  // Unpacking again overwrites what the first pass wrote.
  WriteFile(out + "/empty.txt", "changed by the user");
  ASSERT_EQ(UnpackFiles(out, box_.Path("data"), nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(out + "/empty.txt"), "");
}

// The write callback sees every byte of the package once: the body in order, then the header
// from position 0, so that a caller can sum the package while it is made.
TEST_F(PackageTest, WriteCallbackSeesTheBodyInOrderThenTheHeader) {
  const std::string src = box_.Path("src");
  fs::create_directories(src + "/tree/sub");
  WriteFile(src + "/tree/sub/a.bin", std::string(70000, 'a'));
  WriteFile(src + "/tree/b.txt", "bee");
  std::string big;
  for (int i = 0; i < 250000; ++i) big.push_back(static_cast<char>(i * 13 % 253));
  WriteFile(src + "/big.bin", big);
  struct Seen {
    std::string bytes;
    std::vector<std::pair<int64_t, size_t>> writes;
  } seen;
  // Replays each write at its stated position. The buffer grows as needed, and the header's place
  // stays zero until the header is written at the end.
  auto onWrite = [](void* ctx, int64_t at, const void* data, size_t n) {
    auto* s = static_cast<Seen*>(ctx);
    if (s->bytes.size() < static_cast<size_t>(at) + n) s->bytes.resize(static_cast<size_t>(at) + n);
    s->bytes.replace(static_cast<size_t>(at), n, static_cast<const char*>(data), n);
    s->writes.emplace_back(at, n);
  };
  WriteFile(box_.Path("letter"), "Hello");
  std::vector<std::string> paths{box_.Path("letter"), src + "/tree", src + "/big.bin"};
  // The third size is that of big.bin, and the folder's is its content size, 70000 + 3.
  std::vector<int32_t> sizes{5, static_cast<int32_t>(GetDirSize(src + "/tree", 1)), 250000};
  const int length = PackFiles(box_.Path("data"), 3, paths.data(), sizes.data(), nullptr, nullptr, nullptr,
                               onWrite, &seen);
  ASSERT_GT(length, 0);
  EXPECT_EQ(seen.bytes, ReadFile(box_.Path("data")));
  // Header: 2 + (2 + 7 + 4) + (2 + 6 + 4) + (2 + 8 + 4).
  const int64_t headerLen = 41;
  int64_t next = headerLen;
  size_t i = 0;
  // The first run of writes must be the body without gaps or overlaps. It ends at the first write
  // below byte 41, by which time the whole package length must be covered.
  for (; i < seen.writes.size() && seen.writes[i].first >= headerLen; ++i) {
    EXPECT_EQ(seen.writes[i].first, next);
    next += static_cast<int64_t>(seen.writes[i].second);
  }
  EXPECT_EQ(next, length);
  // What remains must run from 0 to exactly 41. A body write coming after the header had begun
  // would break the sequence.
  next = 0;
  for (; i < seen.writes.size(); ++i) {
    EXPECT_EQ(seen.writes[i].first, next);
    next += static_cast<int64_t>(seen.writes[i].second);
  }
  EXPECT_EQ(next, headerLen);
}

TEST_F(PackageTest, LetterOnlyUnpacksToNothing) {
  // The package is the count, the letter's header and its 5 bytes, 20 in all. An attachment count
  // of 0 is valid and the list is still set.
  ASSERT_EQ(Pack({}), 2 + 13 + 5);
  fs::create_directory(box_.Path("files"));
  EXPECT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  EXPECT_TRUE(fs::is_empty(box_.Path("files")));
  Job job;
  InitJob(&job);
  ASSERT_EQ(LoadAttachmentList(box_.Path("data"), &job), 0);
  EXPECT_EQ(job.attachments->count, 0);
  FreeJob(&job);
}

// Appends extra to the file at the second progress call: after the letter's chunk and the first
// chunk of the growing file.
struct Grow {
  std::string path;
  std::string extra;
  int calls = 0;
  bool done = false;
};

void AppendOnce(void* ctx, int) {
  Grow* g = static_cast<Grow*>(ctx);
  // Call 1 follows the letter, so call 2 comes when the first chunk of the file has been read.
  // Later calls do nothing, which keeps the file from growing further.
  if (++g->calls != 2) return;
  g->done = true;
  KTFile f(KTFopen(g->path, "ab"));
  KTFwrite(g->extra.data(), 1, g->extra.size(), f.get());
}

TEST_F(PackageTest, TopLevelFileThatGrowsIsCopiedToItsEnd) {
  const std::string path = box_.Path("growing.log");
  // With two full chunks, one is still unread when the file grows, so the copy meets the added
  // bytes before it reaches the end.
  WriteFile(path, std::string(2 * kPackChunk, 'a'));
  Grow grow{path, std::string(1000, 'b')};
  std::vector<int32_t> sizes;
  int length = Pack({path}, &sizes, AppendOnce, &grow);
  ASSERT_GT(length, 0);
  // The header is written after the body and so can carry the real size. With the older figure the
  // reader would look for later bodies 1000 bytes too early.
  EXPECT_EQ(sizes[1], static_cast<int32_t>(2 * kPackChunk + 1000));
  fs::create_directory(box_.Path("files"));
  ASSERT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  ASSERT_TRUE(grow.done);
  EXPECT_TRUE(ReadFile(box_.Path("files/growing.log")) == std::string(2 * kPackChunk, 'a') + grow.extra);
}

TEST_F(PackageTest, FileInFolderThatGrowsIsCopiedToItsStatSize) {
  fs::create_directory(box_.Path("D"));
  const std::string path = box_.Path("D/growing.log");
  // A little over one chunk leaves 100 bytes to copy when the append happens. In a stream the
  // length stands in front of the content, so the copy must stop at the length already written or
  // the next record would be misread.
  WriteFile(path, std::string(kPackDirChunk + 100, 'a'));
  Grow grow{path, "later"};
  ASSERT_GT(Pack({box_.Path("D")}, nullptr, AppendOnce, &grow), 0);
  ASSERT_TRUE(grow.done);
  fs::create_directory(box_.Path("files"));
  ASSERT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  EXPECT_TRUE(ReadFile(box_.Path("files/D/growing.log")) == std::string(kPackDirChunk + 100, 'a'));
  // Confirms that the source did grow, so the shorter unpacked file results from the stop and not
  // from a failed append.
  EXPECT_EQ(KTFileSize(path), static_cast<int64_t>(kPackDirChunk + 100 + grow.extra.size()));
}

TEST_F(PackageTest, SizeLimit) {
  WriteFile(box_.Path("letter"), "Hello");
  WriteFile(box_.Path("a.txt"), "abc");
  // The limit applies to the sizes the caller passes, whatever the files hold: a sum of 2147483646
  // is accepted and 2147483647 is refused. In the last row 5 + (-5) is 0, so the sum alone would
  // not catch it and the negative size has to be refused by itself.
  struct Case {
    const char* name;
    int32_t letterSize;
    int32_t fileSize;
    int expected;  // 0: packed
  } cases[] = {
      {"sum just below the limit", 2147483646 - 3, 3, 0},
      {"sum at the limit", 2147483647 - 3, 3, -610},
      {"a size that wrapped negative", 5, -5, -610},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string paths[] = {box_.Path("letter"), box_.Path("a.txt")};
    int32_t sizes[] = {c.letterSize, c.fileSize};
    int r = PackFiles(box_.Path("data"), 2, paths, sizes, nullptr, nullptr, nullptr);
    if (c.expected == 0) {
      EXPECT_EQ(r, 35);
      // The claimed letter size was huge, and the call replaced it with the 5 bytes actually
      // copied.
      EXPECT_EQ(sizes[0], 5);
    } else {
      EXPECT_EQ(r, c.expected);
    }
  }
}

TEST_F(PackageTest, FilesOf4GiBAreRefusedWhateverTheCallersSize) {
  // Sparse files: nothing of their size is ever written or read.
  const int64_t big = (int64_t{1} << 32) + 10;
  fs::create_directory(box_.Path("D"));
  for (const char* name : {"huge", "D/huge"}) {
    WriteFile(box_.Path(name), "");
    ASSERT_EQ(truncate(box_.Path(name).c_str(), big), 0);
  }
  WriteFile(box_.Path("letter"), "Hello");
  struct Case {
    const char* name;
    // The second row passes the folder D, so the same size is met while packing what is inside it.
    std::string path;
  } cases[] = {{"top-level file", box_.Path("huge")}, {"file in a folder", box_.Path("D")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string paths[] = {box_.Path("letter"), c.path};
    int32_t sizes[] = {5, static_cast<int32_t>(static_cast<uint32_t>(big))};  // wrapped to 10
    EXPECT_EQ(PackFiles(box_.Path("data"), 2, paths, sizes, nullptr, nullptr, nullptr), -610);
  }
}

TEST_F(PackageTest, CancelStopsAtTheEndOfTheCurrentChunk) {
  WriteFile(box_.Path("big"), std::string(3 * kPackChunk, 'z'));
  struct Ctx {
    std::atomic<int32_t> cancel{0};
    int calls = 0;
  } ctx;
  auto onChunk = [](void* p, int) {
    Ctx* c = static_cast<Ctx*>(p);
    // Set from within the callback, the flag is seen before another chunk is reported. Without the
    // stop, the file's three chunks would bring the calls to at least four.
    if (++c->calls == 2) c->cancel = -1;
  };
  EXPECT_EQ(Pack({box_.Path("big")}, nullptr, onChunk, &ctx, &ctx.cancel), -300);
  // The letter's chunk and the first chunk of the file.
  EXPECT_EQ(ctx.calls, 2);
}

TEST_F(PackageTest, TooManyEntries) {
  std::vector<std::string> paths(52, box_.Path("letter"));
  std::vector<int32_t> sizes(52, 0);
  WriteFile(box_.Path("letter"), "x");
  EXPECT_EQ(PackFiles(box_.Path("data"), 52, paths.data(), sizes.data(), nullptr, nullptr, nullptr), -1);
  // The count is refused before the output is opened, so no empty package is left behind.
  EXPECT_FALSE(testing_support::Exists(box_.Path("data")));
}

TEST_F(PackageTest, SymbolicLinksAreNeverFollowed) {
  const std::string d = box_.Path("D");
  fs::create_directories(d + "/sub");
  WriteFile(d + "/sub/real", "real");
  WriteFile(box_.Path("outside"), "secret");
  fs::create_symlink(box_.Path("outside"), d + "/link-to-file");
  fs::create_directory_symlink(d, d + "/sub/loop");  // would recurse for ever if followed
  // Only the 4 bytes of "real" count: neither the links nor what they point to add to the size.
  EXPECT_EQ(GetDirSize(d, 1), 4);
  ASSERT_GT(Pack({d}), 0);
  fs::create_directory(box_.Path("files"));
  ASSERT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  EXPECT_EQ(Tree(box_.Path("files")),
            (std::map<std::string, std::string>{{"D", "<dir>"}, {"D/sub", "<dir>"}, {"D/sub/real", "real"}}));

  // A link given as an attachment is refused like a path that cannot be examined.
  fs::create_symlink(box_.Path("outside"), box_.Path("top-link"));
  EXPECT_EQ(Pack({box_.Path("top-link")}), -460);
  EXPECT_EQ(Pack({box_.Path("missing")}), -460);
}

TEST_F(PackageTest, SpecialFilesAreSkippedInFoldersAndRefusedAtTheTop) {
  fs::create_directory(box_.Path("D"));
  WriteFile(box_.Path("D/real"), "real");
  // Opening a pipe nobody writes to would block the packing for ever.
  ASSERT_EQ(mkfifo(box_.Path("D/pipe").c_str(), 0600), 0);
  // The trailing slash must not become part of the name or leave it empty: the entry still unpacks
  // as D.
  ASSERT_GT(Pack({box_.Path("D/")}), 0);
  fs::create_directory(box_.Path("files"));
  ASSERT_EQ(UnpackFiles(box_.Path("files"), box_.Path("data"), nullptr, nullptr), 0);
  EXPECT_EQ(Tree(box_.Path("files")),
            (std::map<std::string, std::string>{{"D", "<dir>"}, {"D/real", "real"}}));
  // A pipe passed directly gets the same code as a link or a path that does not exist, whereas
  // inside a folder it is left out and the pack succeeds.
  EXPECT_EQ(Pack({box_.Path("D/pipe")}), -460);
}

// A backslash is an ordinary character in a name here but the separator in a package: a name
// holding one (or beginning with a drive) would reach the receiver as another path, so the
// message is refused and the entry named, at any depth and for files and folders alike.
TEST_F(PackageTest, NamesThePackageCannotCarryAreRefusedAndNamed) {
  const struct {
    const char* name;
    std::string inside;  // below the attachment D
    bool folder;
  } cases[] = {
      {"climbing file", "..\\..\\escape.txt", false},
      {"file with a backslash deeper down", "sub/a\\b", false},
      {"folder with a backslash", "sub\\dir", true},
      {"drive at the start", "C:notes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's bad name has to be gone, or it could be the one reported.
    fs::remove_all(box_.Path("D"));
    fs::create_directories(box_.Path("D/sub"));
    WriteFile(box_.Path("D/good.txt"), "good");
    // On this system "..\..\escape.txt" is a single file name, so the file is created inside D and
    // nothing climbs here.
    const std::string bad = box_.Path("D/" + c.inside);
    if (c.folder) {
      fs::create_directories(bad);
    } else {
      WriteFile(bad, "bad");
    }
    WriteFile(box_.Path("letter"), "Hello");
    std::vector<std::string> paths{box_.Path("letter"), box_.Path("D")};
    std::vector<int32_t> sizes{5, static_cast<int32_t>(GetDirSize(box_.Path("D"), 1))};
    std::string badName;
    EXPECT_EQ(PackFiles(box_.Path("data"), 2, paths.data(), sizes.data(), nullptr, nullptr, nullptr, nullptr,
                        nullptr, &badName),
              KT_PKG_NAME_UNSENDABLE);
    // The reported name is the full source path, with the backslash as it stands on disk, not the
    // path the package would have held.
    EXPECT_EQ(badName, bad);
  }
  // An attachment given by itself is held to the same rule.
  WriteFile(box_.Path("a\\b.txt"), "top");
  std::vector<std::string> paths{box_.Path("letter"), box_.Path("a\\b.txt")};
  std::vector<int32_t> sizes{5, 3};
  std::string badName;
  EXPECT_EQ(PackFiles(box_.Path("data"), 2, paths.data(), sizes.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                      &badName),
            KT_PKG_NAME_UNSENDABLE);
  EXPECT_EQ(badName, box_.Path("a\\b.txt"));
}

TEST_F(PackageTest, FolderThatCannotBeListedFailsThePack) {
  // Permission bits do not stop root from listing a folder, so the failure could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directories(box_.Path("D/locked"));
  fs::permissions(box_.Path("D/locked"), fs::perms::none);
  EXPECT_EQ(Pack({box_.Path("D")}), -220);
  // The permissions are restored so that the sandbox can be removed. The check above is an EXPECT
  // and not an ASSERT, so this line runs even when it fails.
  fs::permissions(box_.Path("D/locked"), fs::perms::owner_all);
}

TEST_F(PackageTest, PathLongerThanTheWireAllowsFailsThePack) {
  std::string deep = box_.Path("D");
  fs::create_directory(deep);
  std::string rel = "D";
  // The length that counts is that of the path inside the package, which starts at D, not the
  // longer path on disk. It begins at 1 and grows by 201 for each level, so the loop ends at the
  // first depth past the limit.
  while (rel.size() <= kPackageMaxPathLen) {
    const std::string part(200, 'p');
    deep += "/" + part;
    rel += "\\" + part;
    ASSERT_EQ(KTMkDir(deep, 0755), 0);
  }
  EXPECT_EQ(Pack({box_.Path("D")}), -220);
}

TEST_F(PackageTest, GetDirSize) {
  fs::create_directories(box_.Path("D/sub/subsub"));
  WriteFile(box_.Path("D/a"), "12345");
  WriteFile(box_.Path("D/sub/b"), "123");
  WriteFile(box_.Path("D/sub/subsub/c"), "12");
  // With 0 just the files directly in the folder count, 5 bytes. With 1 the subfolders are added:
  // 5 + 3 + 2 = 10.
  EXPECT_EQ(GetDirSize(box_.Path("D"), 0), 5);
  EXPECT_EQ(GetDirSize(box_.Path("D"), 1), 10);
  EXPECT_EQ(GetDirSize(box_.Path("D/"), 1), 10);
  // A path that does not exist yields 0, the same as an empty folder, so the result cannot tell
  // the two apart.
  EXPECT_EQ(GetDirSize(box_.Path("missing"), 1), 0);
}

TEST_F(PackageTest, ExtractLetterFailures) {
  WriteFile(box_.Path("a.txt"), "abc");
  ASSERT_EQ(Pack({box_.Path("a.txt")}), 35);
  const std::string good = ReadFile(box_.Path("data"));
  struct Case {
    const char* name;
    std::string package;
    std::string letterPath;
    int expected;
  } cases[] = {
      {"missing package", "", box_.Path("out"), KT_PKG_CANT_OPEN},
      {"bad header", good.substr(0, 10), box_.Path("out"), KT_PKG_BAD_HEADER},
      {"unwritable letter", good, box_.Path("no/such/dir/letter"), KT_PKG_CANT_CREATE},
      {"letter cut short", good.substr(0, 30), box_.Path("out"), KT_PKG_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = box_.Path("p");
    fs::remove(pkg);
    // An empty string stands for no package at all, so the file is left absent rather than created
    // empty.
    if (!c.package.empty()) WriteFile(pkg, c.package);
    fs::remove(box_.Path("out"));
    EXPECT_EQ(ExtractLetter(pkg, c.letterPath), c.expected);
    // A failure leaves no letter behind, not even a short one.
    EXPECT_FALSE(testing_support::Exists(box_.Path("out")));
  }
}

}  // namespace

// Files of several copy chunks (and a part of one) come out whole, with or without forcing them to
// the disk, beside small files in a folder; the progress climbs to 100.
TEST_F(PackageTest, FilesOfManyCopyChunksRoundTrip) {
  // The two large files differ in place and pattern: 10 MiB + 123 bytes at the top level, and 5
  // MiB + 7 bytes inside a folder stream. Both thus end in a partial chunk, and data from one
  // cannot pass for the other.
  const std::string src = box_.Path("src");
  fs::create_directories(src + "/Folder/inner");
  std::string top;
  for (int64_t i = 0; i < (int64_t{10} << 20) + 123; ++i) top.push_back(static_cast<char>(i * 31 % 253));
  std::string inner((int64_t{5} << 20) + 7, '\0');
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<char>(i % 241);
  WriteFile(src + "/top.bin", top);
  WriteFile(src + "/Folder/inner/a.bin", inner);
  WriteFile(src + "/Folder/small.txt", "small");
  WriteFile(src + "/Folder/zero", "");
  ASSERT_GT(Pack({src + "/Folder", src + "/top.bin"}), 0);
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "forced to the disk" : "not forced");
    // Each pass unpacks into its own new folder, so the second cannot succeed on files left by the
    // first.
    const std::string out = box_.Path(durable ? "out-durable" : "out");
    fs::create_directory(out);
    std::vector<int> percents;
    auto record = [](void* ctx, int percent) { static_cast<std::vector<int>*>(ctx)->push_back(percent); };
    ASSERT_EQ(UnpackFilesEx(out, box_.Path("data"), record, &percents, nullptr, durable), 0);
    EXPECT_EQ(Tree(out), Tree(src));
    // Several reports are required, since a lone 100 at the end would also pass the two checks
    // that follow.
    ASSERT_GE(percents.size(), 3u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
  }
}

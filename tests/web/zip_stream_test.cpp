/*
 * Checks the zip writer and the folder stream reader through their callbacks. The writer tests
 * collect or refuse the bytes handed to a sink, then compare them with records built by Le or read
 * fields at fixed distances from the archive's end. The reader tests build streams with Be32 and
 * run them through Read, which cuts them into pieces and turns each callback into text in Events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/webapp/zip_stream.h"

using namespace std::string_literals;

namespace {

// Takes the low n bytes of v, least significant first, by shifting, so the host's byte order plays
// no part: Le(45, 2) is 2D 00.
std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

// One file "a" holding "hi": every byte of the archive, written out by hand.
TEST(ZipWriter, WritesAStoredFileWithItsDescriptorAndDirectory) {
  std::string zip;
  ZipWriter w([&](std::string_view b) {
    zip.append(b);
    return true;
  });
  ASSERT_TRUE(w.BeginFile("a"));
  // The content comes in two calls, so the CRC and the size of 2 must carry over from one call to
  // the next.
  ASSERT_TRUE(w.FileData("h"));
  ASSERT_TRUE(w.FileData("i"));
  ASSERT_TRUE(w.EndFile());
  ASSERT_TRUE(w.Finish());
  const std::string crc = Le(0xD8932AACu, 4);  // CRC-32 of "hi"
  // CRC and both sizes are zero here because flag bit 3 (0x0008) moves them to the descriptor
  // behind the data; 0x0800 marks the name as UTF-8.
  const std::string local = "PK\x03\x04"s + Le(45, 2) + Le(0x0808, 2) + Le(0, 2) + Le(0, 2) + Le(0x21, 2) +
                            Le(0, 4) + Le(0, 4) + Le(0, 4) + Le(1, 2) + Le(0, 2) + "a";
  const std::string descriptor = "PK\x07\x08"s + crc + Le(2, 4) + Le(2, 4);
  const std::string central = "PK\x01\x02"s + Le(0x032D, 2) + Le(45, 2) + Le(0x0808, 2) + Le(0, 2) + Le(0, 2) +
                              Le(0x21, 2) + crc + Le(2, 4) + Le(2, 4) + Le(1, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) +
                              Le(0, 2) + Le(0100644u << 16, 4) + Le(0, 4) + "a";
  // The directory starts behind everything written for the file: 31 bytes of local header and
  // name, 2 of data, 16 of descriptor, so 49.
  const uint64_t dirAt = local.size() + 2 + descriptor.size();
  const std::string end = "PK\x05\x06"s + Le(0, 2) + Le(0, 2) + Le(1, 2) + Le(1, 2) + Le(central.size(), 4) +
                          Le(dirAt, 4) + Le(0, 2);
  EXPECT_EQ(zip, local + "hi" + descriptor + central + end);
  EXPECT_EQ(w.Written(), zip.size());
}

TEST(ZipWriter, AddsZip64EndRecordsPastTheClassicEntryCount) {
  std::string zip;
  ZipWriter w([&](std::string_view b) {
    zip.append(b);
    return true;
  });
  // Must stay above 65535, the largest count that the 16-bit fields of the classic end record can
  // hold.
  const int n = 70000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.AddFolder("d" + std::to_string(i)));
  ASSERT_TRUE(w.Finish());
  // The classic end record (22 bytes) says "see zip64"; the zip64 locator before it points at the
  // zip64 end record, which holds the real count.
  const std::string tail = zip.substr(zip.size() - 22);
  EXPECT_EQ(tail.substr(0, 4), "PK\x05\x06");
  EXPECT_EQ(tail.substr(8, 4), "\xFF\xFF\xFF\xFF");
  const std::string locator = zip.substr(zip.size() - 22 - 20, 20);
  ASSERT_EQ(locator.substr(0, 4), "PK\x06\x07");
  uint64_t at = 0;
  // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // higher bytes of the offset.
  for (int i = 0; i < 8; ++i) at |= static_cast<uint64_t>(static_cast<unsigned char>(locator[8 + i])) << (8 * i);
  ASSERT_EQ(at, zip.size() - 22 - 20 - 56);
  EXPECT_EQ(zip.substr(at, 4), "PK\x06\x06");
  EXPECT_EQ(zip.substr(at + 24, 8), Le(n, 8));
  EXPECT_EQ(zip.substr(at + 32, 8), Le(n, 8));
}

TEST(ZipWriter, StopsWhenTheOutputFails) {
  int calls = 0;
  // Accepts the first write and refuses every later one, as the counter only grows.
  ZipWriter w([&](std::string_view) { return ++calls < 2; });
  EXPECT_TRUE(w.BeginFile("a"));
  EXPECT_FALSE(w.FileData("x"));
  EXPECT_FALSE(w.EndFile());
  EXPECT_FALSE(w.Finish());
}

namespace {

// Most significant byte first; the brace list makes a string of exactly four characters, so zero
// bytes are kept.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct Events {
  std::vector<std::string> seen;
};

// Content and the closing "." are appended to the latest entry, so a file's whole life is one
// string. The result is true only if every Feed succeeds and the reader then reports Done.
bool Read(const std::string& stream, size_t step, Events& ev) {
  FolderStreamReader r([&](const std::string& p) { ev.seen.push_back("d " + p); return true; },
                       [&](const std::string& p, uint32_t size) {
                         ev.seen.push_back("f " + p + " " + std::to_string(size) + " ");
                         return true;
                       },
                       [&](std::string_view b) { ev.seen.back().append(b); return true; },
                       [&] { ev.seen.back() += "."; return true; });
  for (size_t i = 0; i < stream.size(); i += step) {
    if (!r.Feed(std::string_view(stream).substr(i, step))) return false;
  }
  return r.Done();
}

}  // namespace

TEST(FolderStreamReader, ReportsFoldersAndFilesWhateverTheReadBoundaries) {
  const std::string stream = "QZd"s + Be32(4) + "docs" + "d" + Be32(4) + "docs" + "f" + Be32(10) + "docs\\a.txt" +
                             Be32(3) + "abc" + "d" + Be32(10) + "docs\\inner" + "f" + Be32(15) + "docs\\inner\\zero" +
                             Be32(0) + "e";
  // Step 1 splits every length word and path; 1000 exceeds the 82-byte stream and feeds it whole.
  for (size_t step : {1, 2, 5, 1000}) {
    Events ev;
    ASSERT_TRUE(Read(stream, step, ev)) << step;
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"d docs", "f docs/a.txt 3 abc.", "d docs/inner",
                                                 "f docs/inner/zero 0 ."}))
        << step;
  }
}

TEST(FolderStreamReader, RefusesBadStreamsAndPaths) {
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"bad magic", "QXd"s + Be32(1) + "x" + "e"},
      {"unknown record", "QZd"s + Be32(1) + "x" + "z"},
      {"path climbing out", "QZd"s + Be32(1) + "x" + "d" + Be32(5) + "x\\..\\" + "e"},
      {"empty component", "QZd"s + Be32(1) + "x" + "d" + Be32(3) + "x\\\\" + "e"},
      {"slash in a name", "QZd"s + Be32(1) + "x" + "d" + Be32(3) + "x/y" + "e"},
      {"drive", "QZd"s + Be32(1) + "x" + "d" + Be32(2) + "c:" + "e"},
      {"path too long", "QZd"s + Be32(1) + "x" + "d" + Be32(5000)},
  };
  for (const Case& c : cases) {
    Events ev;
    EXPECT_FALSE(Read(c.stream, 3, ev)) << c.what;
  }
}

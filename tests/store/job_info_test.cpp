#include "store/job_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string kData = std::string(CARGOLANE_TEST_DATA) + "/job_info/";

// The store scrambler, written out here so that the files are checked against an independent
// reading of their format.
std::string Scramble(std::string bytes) {
  // XOR with a repeating key undoes itself, so Encode and Decode both use this function. The key
  // must not be empty, since its size is the divisor below.
  const std::string& key = gScrambleKey;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return bytes;
}

std::string Encode(const std::string& text) {
  // compressBound gives the worst-case size, so the one-shot call cannot run out of room.
  // compress2 then replaces len, the capacity, with the length really used, and only that many
  // bytes are scrambled.
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(text.size())));
  uLongf len = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  return Scramble(std::string(reinterpret_cast<const char*>(out.data()), len));
}

std::string Decode(const std::string& file) {
  std::string zipped = Scramble(file);
  // Room for 1 MiB of text. Anything longer makes uncompress fail, which is reported here and
  // gives an empty string.
  std::vector<unsigned char> out(1 << 20);
  uLongf len = static_cast<uLongf>(out.size());
  int rc = uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(zipped.data()),
                      static_cast<uLong>(zipped.size()));
  EXPECT_EQ(rc, Z_OK);
  return rc == Z_OK ? std::string(reinterpret_cast<const char*>(out.data()), len) : std::string();
}

// Must stay in step with the two_receivers texts in the test data. One receiver account has "/PC"
// and the other has not, the checksum is text beyond the signed 32-bit range, and there is
// deliberately no attachment list.
void FillTwoReceivers(Job* job) {
  InitJob(job);
  job->jobId = "1166256000123";
  job->senderAcct = "ann@example.com/PC";
  job->senderEmail = "ann@example.com";
  job->nReceivers = 2;
  job->receiverAcct[0] = "bob@example.org/PC";
  job->receiverEmail[0] = "bob@example.org";
  job->receiverAcct[1] = "cy@example.net";
  job->receiverEmail[1] = "cy@example.net";
  job->checksum = "4294967295";
  job->fileSize = 123456;
  job->dataRouterIp = "dr3.example.com";
  job->dataRouterPort = 8080;
  job->issueTime = "16-12-2006 08:00:00";
  job->expireTime = "23-12-2006 08:00:00";
  job->retryTimes = 3;
  job->status = JOB_TRANSFER;
  job->uIndex = -1;
}

// Must stay in step with the aes_two_attachments text. The port is left at its initial value, and
// encalg is non-zero because the reader takes enckey only then.
void FillAesWithAttachments(Job* job) {
  InitJob(job);
  job->jobId = "1166256999001";
  job->senderAcct = "dee@example.com";
  job->senderEmail = "dee@example.com";
  job->nReceivers = 1;
  job->receiverAcct[0] = "eve@example.com/PC";
  job->receiverEmail[0] = "eve@example.com";
  job->checksum = "17";
  job->fileSize = 2048;
  job->dataRouterIp = "10.0.0.7";
  job->issueTime = "16-12-2006 08:00:00";
  job->expireTime = "23-12-2006 08:00:00";
  job->status = JOB_VERIFIED;
  job->encalg = 1;
  job->enckey = "AAECAwQFBgcICQoLDA0ODw==";
  job->uIndex = 1;
  // The list is optional and absent after InitJob, so it has to be created before its members are
  // set.
  NewAttachmentList(job);
  job->attachments->count = 2;
  job->attachments->names[0] = "report.pdf";
  job->attachments->sizes[0] = 1000;
  job->attachments->names[1] = "\\photos";
  job->attachments->sizes[1] = 0;
}

// Compares what the info text carries. A field that is not part of the text, such as stateFlags,
// can differ without being noticed here.
void ExpectSameInfoFields(const Job& a, const Job& b) {
  std::string ta, tb;
  FormatJobInfo(&a, &ta, 0);
  FormatJobInfo(&b, &tb, 0);
  EXPECT_EQ(ta, tb);
}

class JobInfoTest : public LoggedTest {};

TEST_F(JobInfoTest, FormatsBothFormsLineForLine) {
  Job twoReceivers, aes;
  FillTwoReceivers(&twoReceivers);
  FillAesWithAttachments(&aes);
  struct Case {
    const char* name;
    const Job* job;
    int brief;
    const char* expectedFile;
  };
  const Case cases[] = {
      {"two receivers, no attachment list, full", &twoReceivers, 0, "two_receivers.full.txt"},
      {"two receivers, brief", &twoReceivers, 1, "two_receivers.brief.txt"},
      {"AES key and attachments, full", &aes, 0, "aes_two_attachments.full.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(FormatJobInfo(c.job, &text, c.brief), 0);
    std::string expected = ReadFile(kData + c.expectedFile);
    // Stops before an empty expectation is compared, so missing test data shows up as such.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(text, expected);
  }
}

TEST_F(JobInfoTest, BriefFormNeverCarriesKeyStatusOrAttachments) {
  Job aes;
  FillAesWithAttachments(&aes);
  std::string text;
  FormatJobInfo(&aes, &text, 1);
  // The last entry is the beginning of the key's value, not a name, so the key would be found even
  // if it were written under another name.
  for (const char* key : {"status: ", "encalg: ", "enckey: ", "nAtts: ", "AttFileName: ", "AAECAw"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text.find(key), std::string::npos);
  }
  EXPECT_NE(text.find("version: 1.8\nuIndex: 1\n"), std::string::npos);
}

TEST_F(JobInfoTest, ValueWithLineFeedCannotAddLines) {
  Job job;
  FillTwoReceivers(&job);
  // Each field is one line, so an unfiltered line feed would forge a second one. The formatter
  // cuts the value at the line feed and drops the rest.
  job.senderAcct = "mallory@example.com\nstatus: 70";
  job.receiverAcct[0] = "bob@example.org\nchecksum: 1";
  std::string text;
  FormatJobInfo(&job, &text, 0);
  EXPECT_NE(text.find("senderAcct: mallory@example.com\nsenderEmail: "), std::string::npos) << text;
  EXPECT_EQ(text.find("status: 70"), std::string::npos);
  EXPECT_EQ(text.find("checksum: 1\n"), std::string::npos);
  // Written and read back as well, because the matcher looks at the first occurrence of a key: a
  // forged "status: " line standing before the real one would win.
  ASSERT_EQ(WriteJobInfo(&job, "info"), 0);
  Job back;
  InitJob(&back);
  ASSERT_EQ(getJobFromFile("info", &back), 0);
  EXPECT_EQ(back.status.load(), JOB_TRANSFER);
  EXPECT_EQ(back.senderAcct, "mallory@example.com");
  EXPECT_EQ(back.checksum, "4294967295");
}

TEST_F(JobInfoTest, FileIsCompressedThenScrambledFromFirstByte) {
  Job job;
  FillAesWithAttachments(&job);
  // Goes to info.state and not into the text, which is why the expected text below knows nothing
  // of it.
  job.stateFlags = 1;
  ASSERT_EQ(WriteJobInfo(&job, "info"), 0);
  std::string file = ReadFile("info");
  std::string expectedText = ReadFile(kData + "aes_two_attachments.full.txt");
  EXPECT_EQ(Decode(file), expectedText);
  // Byte for byte: the same one-shot compression at the default level, then the scrambler.
  EXPECT_EQ(file, Encode(expectedText));
  // The backup exists only while a write is under way or after it failed; success removes it.
  EXPECT_FALSE(Exists("info.bak"));
  EXPECT_EQ(ReadFile("info.state"), "1");
}

TEST_F(JobInfoTest, RoundTripGivesEveryJobAListThatIsWrittenBack) {
  Job job;
  FillTwoReceivers(&job);
  ASSERT_EQ(WriteJobInfo(&job, "info"), 0);
  Job back;
  InitJob(&back);
  ASSERT_EQ(getJobFromFile("info", &back), 0);
  ASSERT_TRUE(back.attachments.has_value());
  EXPECT_EQ(back.attachments->count, 0);
  // The first file had no nAtts line because the job had no list. The reader creates an empty list
  // regardless, so the next write adds "nAtts: 0": the text of such a job grows by this line once
  // and is stable from then on.
  std::string expected = ReadFile(kData + "two_receivers.full.txt") + "nAtts: 0\n";
  std::string text;
  FormatJobInfo(&back, &text, 0);
  EXPECT_EQ(text, expected);

  ASSERT_EQ(WriteJobInfo(&back, "info"), 0);
  EXPECT_EQ(Decode(ReadFile("info")), expected);

  Job aes, aesBack;
  FillAesWithAttachments(&aes);
  ASSERT_EQ(WriteJobInfo(&aes, "aes"), 0);
  InitJob(&aesBack);
  ASSERT_EQ(getJobFromFile("aes", &aesBack), 0);
  ExpectSameInfoFields(aesBack, aes);
  EXPECT_EQ(aesBack.enckey, aes.enckey);
  EXPECT_EQ(aesBack.attachments->names[1], "\\photos");
}

TEST_F(JobInfoTest, ReaderFillsFieldsFromHandMadeTexts) {
  struct Case {
    const char* name;
    const char* text;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*check)(const Job&);
  };
  const Case cases[] = {
      {"empty senderEmail comes from an account with /PC",
       "jobId: 7\nsenderAcct: ann@example.com/PC\nsenderEmail: \nnReceivers: 1\n"
       "receiverAcct: bob@example.org/PC\nreceiverEmail: \n",
       [](const Job& j) {
         EXPECT_EQ(j.senderEmail, "ann@example.com");
         EXPECT_EQ(j.receiverEmail[0], "bob@example.org");
       }},
      {"account without a slash is copied whole",
       "senderAcct: plain\nsenderEmail: \nnReceivers: 1\nreceiverAcct: other\n",
       [](const Job& j) {
         EXPECT_EQ(j.senderEmail, "plain");
         // This text has no receiverEmail line at all, so an absent address is derived in the same
         // way as an empty one.
         EXPECT_EQ(j.receiverEmail[0], "other");
       }},
      {"third receiver line beyond nReceivers is ignored",
       "nReceivers: 2\nreceiverAcct: r1\nreceiverAcct: r2\nreceiverAcct: r3\n",
       [](const Job& j) {
         // nReceivers decides how many receiver lines are read, so it bounds the array whatever
         // else the text holds.
         EXPECT_EQ(j.nReceivers, 2);
         EXPECT_EQ(j.receiverAcct[0], "r1");
         EXPECT_EQ(j.receiverAcct[1], "r2");
         EXPECT_EQ(j.receiverAcct[2], "");
       }},
      {"a key inside an earlier value hides its line",
       "senderAcct: x checksum: 9\nchecksum: 1234\nfileSize: 5\n",
       [](const Job& j) {
         // The first "checksum: " in the text stands inside the senderAcct line and not at a line
         // start. The matcher does not look further, so the real line below stays unread, while
         // fileSize is found as usual.
         EXPECT_EQ(j.checksum, "");
         EXPECT_EQ(j.fileSize, 5);
       }},
      {"enckey is read only with a cipher kind", "encalg: 0\nenckey: secret\n",
       [](const Job& j) { EXPECT_EQ(j.enckey, ""); }},
      {"missing lines leave the initial values", "jobId: 9\n",
       [](const Job& j) {
         // These come from InitJob, except the attachment list, which the reader creates even
         // without an nAtts line.
         EXPECT_EQ(j.dataRouterPort, 80);
         EXPECT_EQ(j.version, "1.8");
         EXPECT_EQ(j.status.load(), JOB_FREE);
         EXPECT_EQ(j.attachments->count, 0);
       }},
      {"values longer than their field are cut",
       "jobId: "
       "1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxEND"
       "\n"
       "version: 1.80.7\n",
       [](const Job& j) {
         EXPECT_EQ(j.jobId.size(), kJobIdCap);
         // The version field holds four characters, so "1.80.7" ends after "1.80".
         EXPECT_EQ(j.version, "1.80");
       }},
      {"statuses, numbers and a negative uIndex",
       "status: -331\nretryTimes: 4320\nuIndex: -1\nfileSize: 2147483647\ndataRouterPort: 443\n",
       [](const Job& j) {
         EXPECT_EQ(j.status.load(), JOB_CHECKSUM_FAILED);
         EXPECT_EQ(j.retryTimes, 4320u);
         EXPECT_EQ(j.uIndex, -1);
         EXPECT_EQ(j.fileSize, 2147483647);
         EXPECT_EQ(j.dataRouterPort, 443);
       }},
      {"more than ten receivers are cut to ten",
       "nReceivers: 12\nreceiverAcct: r1\nreceiverAcct: r2\nreceiverAcct: r3\nreceiverAcct: r4\n"
       "receiverAcct: r5\nreceiverAcct: r6\nreceiverAcct: r7\nreceiverAcct: r8\nreceiverAcct: r9\n"
       "receiverAcct: r10\nreceiverAcct: r11\nreceiverAcct: r12\n",
       [](const Job& j) {
         // The count itself is lowered to the capacity, so loops up to nReceivers stay inside the
         // arrays; r11 and r12 are dropped.
         EXPECT_EQ(j.nReceivers, kMaxReceivers);
         EXPECT_EQ(j.receiverAcct[9], "r10");
       }},
      {"a negative receiver count reads no receiver", "nReceivers: -3\nreceiverAcct: r1\n",
       [](const Job& j) {
         EXPECT_EQ(j.nReceivers, 0);
         EXPECT_EQ(j.receiverAcct[0], "");
       }},
      {"more than 51 attachments are cut to 51",
       "nAtts: 60\nAttFileName: a\nAttFileSize: 1\nAttFileName: b\nAttFileSize: 2\n",
       [](const Job& j) {
         // The count follows the nAtts line, cut to 51, and not the number of entries found. Two
         // entries are given, so the remaining slots have empty names that a loop over count will
         // meet.
         EXPECT_EQ(j.attachments->count, kMaxAttachments);
         EXPECT_EQ(j.attachments->names[1], "b");
         EXPECT_EQ(j.attachments->sizes[1], 2);
         EXPECT_EQ(j.attachments->names[2], "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hand-made text goes through the real file format, so the whole reading path runs and not
    // just the parser.
    WriteFile("info", Encode(c.text));
    Job job;
    InitJob(&job);
    ASSERT_EQ(getJobFromFile("info", &job), 0);
    c.check(job);
  }
  // Checked after the loop, since the log gathers the lines of all cases.
  EXPECT_TRUE(Logged(" L40 nReceivers 12 is above 10, only 10 read\n")) << LogText();
  EXPECT_TRUE(Logged(" L40 nAtts 60 is above 51, only 51 read\n")) << LogText();
}

TEST_F(JobInfoTest, StateFileGivesTheReadMark) {
  struct Case {
    const char* name;
    const char* state;  // null: no state file
    uint32_t expected;
  };
  const Case cases[] = {{"read", "1", 1},
                        {"unread", "0", 0},
                        {"empty file", "", 0},
                        {"not a number", "x", 0},
                        {"no state file", nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("info", Encode("jobId: 5\n"));
    // Removes the state file of the case before, which would otherwise decide the "no state file"
    // case.
    unlink("info.state");
    if (c.state) WriteFile("info.state", c.state);
    Job job;
    InitJob(&job);
    // A value the reader must overwrite. If it skipped the field when the state file is missing or
    // unusable, 7 would remain instead of 0.
    job.stateFlags = 7;
    ASSERT_EQ(getJobFromFile("info", &job), 0);
    EXPECT_EQ(job.stateFlags, c.expected);
  }
}

TEST_F(JobInfoTest, UnreadableFilesLeaveTheRecordAlone) {
  std::string good = Encode(ReadFile(kData + "two_receivers.full.txt"));
  std::string flipped = good;
  // Turns one bit in the middle of the stream; zlib finds the damage while inflating or by its
  // checksum at the end.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  struct Case {
    const char* name;
    // Used as a flag: non-null means that a file is written, and its bytes come from content.
    const char* bytes;  // null: no file
    std::string content;
    int expected;
  };
  // Scrambling good a second time takes the scrambler off again and leaves a plain zlib stream.
  // Cutting six bytes removes zlib's four-byte checksum and two bytes before it. The last case is
  // a sound file whose text is one byte over the limit.
  const Case cases[] = {
      {"missing file", nullptr, "", KT_ERROR_OPEN},
      {"empty file", "", "", KT_ERROR_DECOMPRESSION},
      {"a flipped byte", "x", flipped, KT_ERROR_DECOMPRESSION},
      {"compressed but not scrambled", "x", Scramble(good), KT_ERROR_DECOMPRESSION},
      {"cut short", "x", good.substr(0, good.size() - 6), KT_ERROR_DECOMPRESSION},
      {"text longer than the reader takes", "x", Encode(std::string(kInfoTextMax + 1, 'a')),
       KT_ERROR_DECOMPRESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("info");
    if (c.bytes) WriteFile("info", c.content);
    Job job;
    InitJob(&job);
    // The name and the absent attachment list show that nothing is stored in the record until the
    // file has been unpacked as a whole, so a caller may keep using the old record after a
    // failure.
    job.jobId = "kept";
    EXPECT_EQ(getJobFromFile("info", &job), c.expected);
    EXPECT_EQ(job.jobId, "kept");
    EXPECT_FALSE(job.attachments.has_value());
  }
  EXPECT_TRUE(Logged(" L40 uncompress failed\n"));
  EXPECT_TRUE(Logged(" L40 can't open1 [info] for reading\n"));
}

TEST_F(JobInfoTest, TextAtTheReaderLimitRoundTripsAndOneMoreIsRefused) {
  Job job;
  FillTwoReceivers(&job);
  NewAttachmentList(&job);
  // Five entries are counted from the start, so the line of the fifth name is already in the text,
  // still empty, when the remaining room is measured.
  job.attachments->count = 5;
  for (int i = 0; i < 3; ++i)
    job.attachments->names[i] = std::string(kAttNameCap - i, static_cast<char>('a' + i));
  job.attachments->names[3] = std::string(1000, 'd');
  std::string text;
  FormatJobInfo(&job, &text, 0);
  // The subtraction below is unsigned and would wrap to a huge length if the text were already at
  // or over the limit.
  ASSERT_LT(text.size(), kInfoTextMax);
  // Each letter adds exactly one byte to the text: with 100 bytes to spare, 100 letters reach the
  // limit.
  job.attachments->names[4] = std::string(kInfoTextMax - text.size(), 'e');
  FormatJobInfo(&job, &text, 0);
  ASSERT_EQ(text.size(), kInfoTextMax);

  ASSERT_EQ(WriteJobInfo(&job, "info"), 0);
  Job back;
  InitJob(&back);
  ASSERT_EQ(getJobFromFile("info", &back), 0);
  std::string textBack;
  FormatJobInfo(&back, &textBack, 0);
  // Compared as a bool, so a failure does not print two texts of the maximum length.
  EXPECT_TRUE(textBack == text);

  job.attachments->names[4].push_back('e');
  // The limit is checked before any file is touched: neither info nor its backup nor the state
  // file appears. Without this refusal the writer would store a file that the reader then rejects.
  EXPECT_EQ(WriteJobInfo(&job, "other"), KT_ERROR_COMPRESSION);
  EXPECT_FALSE(Exists("other"));
  EXPECT_FALSE(Exists("other.bak"));
  EXPECT_FALSE(Exists("other.state"));
  EXPECT_TRUE(Logged(" L40 compress failed\n"));
}

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(JobInfoTest, FailedSaveLeavesNoTemporaryFile) {
  Job newJob;
  FillAesWithAttachments(&newJob);
  // "info" is a directory that is not empty: the new file cannot be renamed over it.
  ASSERT_EQ(mkdir("j", 0755), 0);
  ASSERT_EQ(mkdir("j/info", 0755), 0);
  WriteFile("j/info/keep", "k");
  EXPECT_EQ(WriteJobInfo(&newJob, "j/info"), -1);
  EXPECT_EQ(Names("j"), std::vector<std::string>{"info"});
  EXPECT_EQ(ReadFile("j/info/keep"), "k");
  // No directory to save in: nothing is created, and the failure is logged.
  EXPECT_EQ(WriteJobInfo(&newJob, "missing/info"), -1);
  EXPECT_FALSE(Exists("missing"));
  EXPECT_TRUE(Logged(" L40 can't save [j/info], the old file is kept\n")) << LogText();
  EXPECT_TRUE(Logged(" L40 can't create temporary file for [missing/info]\n")) << LogText();
}

TEST_F(JobInfoTest, KilledWriterAlwaysLeavesAWholeInfo) {
  Job a, b;
  FillTwoReceivers(&a);
  FillAesWithAttachments(&b);
  NewAttachmentList(&a);  // as every job read back has
  ASSERT_EQ(WriteJobInfo(&a, "info"), 0);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        WriteJobInfo(&b, "info");
        WriteJobInfo(&a, "info");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 5 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    Job whole;
    InitJob(&whole);
    ASSERT_EQ(getJobFromFile("info", &whole), 0);
    EXPECT_TRUE(whole.jobId == a.jobId || whole.jobId == b.jobId) << whole.jobId;
    ExpectSameInfoFields(whole, whole.jobId == a.jobId ? a : b);
    EXPECT_FALSE(Exists("info.bak"));
  }
  // The kill may leave a temporary file beside "info"; a stale one is removed, a young one kept.
  ASSERT_EQ(mkdir("j", 0755), 0);
  ASSERT_EQ(WriteJobInfo(&a, "j/info"), 0);
  WriteFile("j/info.tmp.AbCdEf", "half");
  WriteFile("j/info.state.tmp.AbCdEf", "1");
  WriteFile("j/letter", "not a temporary file");
  EXPECT_EQ(RemoveStaleInfoTemps("j", 3600), 0);
  EXPECT_EQ(Names("j").size(), 5u);
  EXPECT_EQ(RemoveStaleInfoTemps("j", 0), 2);
  EXPECT_EQ(Names("j"), (std::vector<std::string>{"info", "info.state", "letter"}));
}

// A reader in another thread, as the engine's scan is while a worker or a front end saves the
// job, sees the old info or the new one, never a half-written file.
TEST_F(JobInfoTest, ConcurrentReaderAlwaysSeesAWholeInfo) {
  Job a, b;
  FillTwoReceivers(&a);
  FillAesWithAttachments(&b);
  NewAttachmentList(&a);
  ASSERT_EQ(WriteJobInfo(&a, "info"), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      WriteJobInfo(&b, "info");
      WriteJobInfo(&a, "info");
    }
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    Job read;
    InitJob(&read);
    if (getJobFromFile("info", &read) != 0) {
      ++failures;
    } else if (read.jobId != a.jobId && read.jobId != b.jobId) {
      ++failures;
    }
    FreeJob(&read);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(JobInfoTest, StateFileIsWrittenAlone) {
  EXPECT_EQ(WriteJobState(1, "info"), 0);
  EXPECT_EQ(ReadFile("info.state"), "1");
  EXPECT_EQ(WriteJobState(0, "info"), 0);
  EXPECT_EQ(ReadFile("info.state"), "0");
  EXPECT_FALSE(Exists("info"));
  // A directory that does not exist: logged, and still 0.
  EXPECT_EQ(WriteJobState(1, "missing/info"), 0);
  EXPECT_TRUE(Logged(" L40 can't create temporary file for [missing/info.state]\n")) << LogText();
}

TEST_F(JobInfoTest, KeyValueMatcher) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    int found;
    const char* value;
    // What the matcher makes of the text; null means that it is not compared.
    const char* textAfter;
  };
  // A match needs the key at the start of the text or after a line feed, and a line feed that ends
  // the value. The matched key is then used up by raising its first letter by one, "jobId: " to
  // "kobId: ", while a failed search leaves the text alone. The length 15 in the last case is
  // needed to carry the bytes behind the NUL into the string.
  const Case cases[] = {
      {"at the start", "jobId: 12\nx: 1\n", "jobId: ", 1, "12", "kobId: 12\nx: 1\n"},
      {"after a line feed", "a: 1\njobId: 12\n", "jobId: ", 1, "12", "a: 1\nkobId: 12\n"},
      {"empty value", "jobId: \n", "jobId: ", 1, "", "kobId: \n"},
      {"value with carriage return kept", "jobId: 12\r\n", "jobId: ", 1, "12\r", "kobId: 12\r\n"},
      {"inside a line", "a: jobId: 12\njobId: 13\n", "jobId: ", 0, "unset", "a: jobId: 12\njobId: 13\n"},
      {"without a line feed", "jobId: 12", "jobId: ", 0, "unset", "jobId: 12"},
      {"absent", "a: 1\n", "jobId: ", 0, "unset", "a: 1\n"},
      {"key without its blank does not match", "jobId:12\n", "jobId: ", 0, "unset", "jobId:12\n"},
      {"text ends at a NUL", std::string("a: 1\n\0jobId: 1\n", 15), "jobId: ", 0, "unset", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // A marker that must survive a failed search, because the reader relies on it to keep initial
    // values.
    std::string value = "unset";
    EXPECT_EQ(GetKeyValue(text, c.key, &value, kJobTextCap), c.found);
    EXPECT_EQ(value, c.value);
    if (c.textAfter) {
      EXPECT_EQ(text, c.textAfter);
    }
  }
}

TEST_F(JobInfoTest, KeyValueMatcherReadsRepeatedKeysInOrderOnce) {
  std::string text = "receiverAcct: a\nreceiverAcct: b\n";
  std::string value;
  ASSERT_EQ(GetKeyValue(text, "receiverAcct: ", &value, kJobTextCap), 1);
  EXPECT_EQ(value, "a");
  // With 'r' raised to 's' the first line no longer matches, so the same call moves on to the next
  // receiver. The text is changed in place, so a caller that needs it intact must pass a copy.
  EXPECT_EQ(text, "seceiverAcct: a\nreceiverAcct: b\n");
  ASSERT_EQ(GetKeyValue(text, "receiverAcct: ", &value, kJobTextCap), 1);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(GetKeyValue(text, "receiverAcct: ", &value, kJobTextCap), 0);
  EXPECT_EQ(value, "b");
}

TEST_F(JobInfoTest, KeyValueMatcherNumbers) {
  struct Case {
    const char* name;
    const char* text;
    int found;
    int32_t value;
  };
  // Digits are read up to the first other character, so "   17abc" gives 17, and values outside
  // the 32-bit range stop at its ends. Text without a number counts as found with value 0, so the
  // caller cannot tell it from a real 0.
  const Case cases[] = {
      {"plain", "n: 42\n", 1, 42},
      {"negative", "n: -540\n", 1, -540},
      {"leading blanks and trailing text", "n:   17abc\n", 1, 17},
      {"not a number", "n: abc\n", 1, 0},
      {"empty", "n: \n", 1, 0},
      {"above the 32-bit range", "n: 99999999999\n", 1, INT32_MAX},
      {"below the 32-bit range", "n: -99999999999\n", 1, INT32_MIN},
      {"absent", "m: 5\n", 0, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // Stays as it is when the key is absent, unlike the 0 stored for a value that is not a number.
    int32_t value = 77;
    EXPECT_EQ(GetKeyValue(text, "n: ", &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(JobInfoTest, AttachmentListReplacesTheOldOne) {
  Job job;
  InitJob(&job);
  NewAttachmentList(&job);
  job.attachments->count = 3;
  // Lies beyond the new count of 1. It must be gone afterwards, which shows that the list is built
  // anew and not filled over the old one.
  job.attachments->names[2] = "stale";
  std::string text = "nAtts: 1\nAttFileName: fresh\nAttFileSize: 9\n";
  EXPECT_EQ(ParseAttachmentList(text, &job), 0);
  EXPECT_EQ(job.attachments->count, 1);
  EXPECT_EQ(job.attachments->names[0], "fresh");
  EXPECT_EQ(job.attachments->sizes[0], 9);
  EXPECT_EQ(job.attachments->names[2], "");
  // A second text, because parsing has already used up the keys of the first.
  std::string again = "nAtts: 1\n";
  EXPECT_EQ(ParseAttachmentList(again, nullptr), KT_ERROR_UNKNOWN_ERROR);
}

}  // namespace

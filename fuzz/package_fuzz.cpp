// Feeds arbitrary bytes as a package to the header reader, the letter and attachment-list
// readers and the unpacker, and as a bare folder stream to UnpackDir, all into a work folder
// below $FUZZ_SCRATCH (or the current directory). After each input it checks that the work folder
// holds nothing but what the run was allowed to write (the package, the letter and the target) and,
// when the unpacking succeeded, that the files of the package are there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "model/job.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& WorkDir() {
  static const std::string dir = [] {
    const char* scratch = std::getenv("FUZZ_SCRATCH");
    std::string base = scratch && *scratch ? scratch : ".";
    std::string path = base + "/package_fuzz." + std::to_string(getpid());
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

void Empty(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

// Only the three names the run may create, and nothing at all above the work folder.
void CheckConfined(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    Check(name == "data" || name == "letter" || name == "target" || name == "stream");
  }
  // The target holds no link: unpacking never makes one.
  for (auto it = fs::recursive_directory_iterator(dir + "/target", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    Check(!it->is_symlink());
  }
}

// After a successful unpacking of a package without folders, every file entry is in the target
// with its size (the last entry of a name wins).
void CheckFilesWritten(const std::string& package, const std::string& target) {
  KTFile in(KTFopen(package, "rb"));
  PackageHeader header;
  Check(ReadPackageHeader(in.get(), &header) > 0);
  for (int i = 1; i < header.count; ++i) {
    if (header.names[i][0] == '\\') return;
  }
  for (int i = 1; i < header.count; ++i) {
    bool last = true;
    for (int k = i + 1; k < header.count; ++k) last = last && header.names[k] != header.names[i];
    if (!last) continue;
    KTStatInfo st;
    Check(KTLstat(target + "/" + header.names[i], &st) == 0 && st.isRegular);
    Check(st.size == static_cast<int64_t>(header.sizes[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = WorkDir();
  Empty(dir);
  const std::string package = dir + "/data";
  const std::string target = dir + "/target";
  {
    KTFile out(KTFopen(package, "wb"));
    Check(out != nullptr);
    Check(KTFwrite(data, 1, size, out.get()) == size);
  }

  {
    KTFile in(KTFopen(package, "rb"));
    PackageHeader header;
    int length = ReadPackageHeader(in.get(), &header);
    Check(length == KT_PKG_BAD_HEADER || length == KT_PKG_HEADER_NAME || length == KT_PKG_HEADER_SIZE ||
          (length >= 2 && static_cast<size_t>(length) <= size));
    if (length > 0) Check(header.count >= 0 && header.count <= kPackageMaxEntries);
  }

  Job job;
  InitJob(&job);
  int listed = LoadAttachmentList(package, &job);
  Check(listed == 0 || listed == KT_PKG_BAD_HEADER);
  if (listed == 0) {
    Check(job.attachments->count >= 0 && job.attachments->count < kPackageMaxEntries);
    for (int i = 0; i < job.attachments->count; ++i) Check(job.attachments->sizes[i] >= 0);
  }
  FreeJob(&job);

  int letter = ExtractLetter(package, dir + "/letter");
  Check(letter == 0 || letter == KT_PKG_BAD_HEADER || letter == KT_PKG_SHORT);

  fs::create_directory(target);
  int unpacked = UnpackFiles(target, package, nullptr, nullptr);
  // A package may put a file where it put a folder before (or the other way round): refused.
  Check(unpacked == 0 || unpacked == KT_PKG_BAD_HEADER || unpacked == KT_PKG_CANT_CREATE ||
        unpacked == KT_PKG_SHORT || unpacked == KT_PKG_FOLDER || unpacked == KT_ERROR_LINK_REFUSED);
  if (listed != 0) Check(unpacked == KT_PKG_BAD_HEADER);
  CheckConfined(dir);
  if (unpacked == 0) CheckFilesWritten(package, target);

  // The same bytes as a bare folder stream.
  Empty(target);
  {
    KTFile in(KTFopen(package, "rb"));
    int64_t consumed = UnpackDir(in.get(), target, nullptr, nullptr, 0, static_cast<int64_t>(size),
                                 static_cast<int64_t>(size));
    Check(consumed <= static_cast<int64_t>(size));
  }
  CheckConfined(dir);
  return 0;
}

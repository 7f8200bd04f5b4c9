#include "store/copy.h"

#include <array>
#include <memory>

#include "log/log.h"
#include "model/codes.h"
#include "platform/file_layer.h"
#include "store/paths.h"

namespace {

int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (percent >= 100.0) return 100;
  if (percent <= 0.0) return 0;
  return static_cast<int>(percent);
}

}  // namespace

int CopySmallFile(const std::string& from, const std::string& to) {
  KTFile in(KTFopen(from, "rb"));
  if (!in) {
    Log(40, "can't open2 %s for reading\n", from.c_str());
    return -1;
  }
  // One byte more than the limit tells a file that is too large from one that fits exactly.
  std::array<char, kSmallFileMax + 1> buffer;
  size_t length = KTFread(buffer.data(), 1, buffer.size(), in.get());
  if (ferror(in.get())) {
    Log(40, "can't read %s\n", from.c_str());
    return -1;
  }
  if (length > kSmallFileMax) {
    Log(40, "%s is larger than %zu bytes\n", from.c_str(), kSmallFileMax);
    return -1;
  }
  KTFile out(KTFopen(to, "wb+"));
  if (!out) {
    Log(40, "can't open %s for writing\n", to.c_str());
    return -1;
  }
  size_t written = KTFwrite(buffer.data(), 1, length, out.get());
  int closed = KTFclose(out.release());
  if (written != length || closed != 0) {
    Log(40, "can't write %s\n", to.c_str());
    return -1;
  }
  return 0;
}

int64_t copyOneFile(const std::string& from, const std::string& to, int64_t total, int64_t base,
                    CopyProgressFn progress, void* ctx) {
  KTFile in(KTFopen(from, "rb"));
  if (!in) {
    Log(40, "can't open2 %s for reading\n", from.c_str());
    return -1;
  }
  KTFile out(KTFopen(to, "wb"));
  if (!out) {
    Log(40, "can't open %s for writing\n", to.c_str());
    return -1;
  }
  std::array<char, kCopyChunk> buffer;
  int64_t copied = 0;
  for (;;) {
    size_t length = KTFread(buffer.data(), 1, buffer.size(), in.get());
    if (length > 0) {
      if (KTFwrite(buffer.data(), 1, length, out.get()) != length) {
        Log(40, "copyOneFile: fwrite error %d\n", static_cast<int>(length));
        return KT_ERROR_DISK_WRITE;
      }
      copied += static_cast<int64_t>(length);
      if (progress) progress(ctx, Percent(copied + base, total));
    }
    if (length < buffer.size()) break;
  }
  if (ferror(in.get())) {
    Log(40, "copyOneFile: fread error %s\n", from.c_str());
    return KT_ERROR_DISK_WRITE;
  }
  if (KTFclose(out.release()) != 0) {
    Log(40, "copyOneFile: fwrite error %d\n", 0);
    return KT_ERROR_DISK_WRITE;
  }
  return copied;
}

int64_t CopyDir(const std::string& from, const std::string& to, int64_t total, int64_t base,
                CopyProgressFn progress, void* ctx) {
  KTDir listing;
  if (listing.Open(from) != 0) {
    Log(40, "can't list dir [%s]\n", from.c_str());
    return 0;
  }
  KTStatInfo info;
  if (KTLstat(to, &info) != 0) KTMkDir(to, 0755);
  if (KTLstat(to, &info) != 0 || !info.isDir) {
    Log(40, "error MkDir dir [%s]\n", to.c_str());
    return KT_ERROR_MKDIR;
  }
  int64_t copied = 0;
  std::string name;
  while (listing.Next(&name) == 1) {
    std::string source;
    std::string target;
    if (JoinPath(from, name, source) != 0 || JoinPath(to, name, target) != 0) return KT_ERROR_GENERIC;
    if (KTLstat(source, &info) != 0) {
      Log(40, "can't stat %s\n", source.c_str());
      continue;
    }
    int64_t result;
    if (info.isDir) {
      result = CopyDir(source, target, total, base + copied, progress, ctx);
    } else if (info.isRegular) {
      result = copyOneFile(source, target, total, base + copied, progress, ctx);
    } else {
      Log(30, "skip [%s]: not a file or folder\n", source.c_str());
      continue;
    }
    if (result < 0) return result;
    copied += result;
  }
  return copied;
}

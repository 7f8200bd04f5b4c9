/*
 * Seals passwords into text fields and opens them again with a key read from disk on each call.
 * Both directions go through GetKey, which finds the path, lets ReadKeyFile check and load the
 * file and, for sealing only, has CreateKeyFile make a missing one. The key sits in a KeyHolder
 * for the length of one call and is wiped when that call returns. Opening tells a field of another
 * form (-1) from one that has the form but cannot be opened (-2).
 */
#include "store/protected_storage.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "log/log.h"
#include "platform/file_layer.h"
#include "store/base64.h"

std::string gPasswordKeyFile;

namespace {

using Key = std::array<unsigned char, kProtectedKeySize>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key bytes{};
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be.
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// 1 + 12 + 16 = 29 bytes around the ciphertext: an 8-byte password seals to 37 bytes, which is 52
// Base64 characters.
constexpr size_t kOverhead = 1 + kProtectedNonceSize + kProtectedTagSize;

std::string ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, since the key's place would then depend on the working
  // directory.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd* pw = getpwuid(geteuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return std::string();
  return std::string(home) + kPathSep + ".config";
}

// Gives "/a" for "/a/b", but an empty string for "/a" or "a"; callers take empty as no directory
// to create.
std::string DirOf(const std::string& path) {
  size_t sep = path.rfind(kPathSep);
  return sep == std::string::npos || sep == 0 ? std::string() : path.substr(0, sep);
}

// kMissing is kept apart from kRefused because only a missing file may lead to a new key;
// replacing a refused one would make every password sealed under it unreadable.
enum class KeyRead { kOk, kMissing, kRefused };

// Reads and checks the key file without following a symbolic link at its name.
KeyRead ReadKeyFile(const std::string& path, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link fails with ELOOP, not ENOENT, so it counts as refused and no key is created.
    if (errno == ENOENT) return KeyRead::kMissing;
    Log(40, "can't open key file [%s]\n", path.c_str());
    LogSysError("open");
    return KeyRead::kRefused;
  }
  struct stat st {};
  KeyRead result = KeyRead::kOk;
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if the name is changed meanwhile.
  if (fstat(fd, &st) != 0) {
    LogSysError("fstat");
    result = KeyRead::kRefused;
  } else if (!S_ISREG(st.st_mode)) {
    Log(40, "key file [%s] refused: not a regular file\n", path.c_str());
    result = KeyRead::kRefused;
  } else if (st.st_uid != geteuid()) {
    Log(40, "key file [%s] refused: owned by user %u\n", path.c_str(), static_cast<unsigned>(st.st_uid));
    result = KeyRead::kRefused;
  } else if ((st.st_mode & 077) != 0) {
    // Mode 0640 ends here because 0640 & 077 is 040; 0600 gives 0 and passes.
    Log(40, "key file [%s] refused: mode %03o lets others in\n", path.c_str(),
        static_cast<unsigned>(st.st_mode & 0777));
    result = KeyRead::kRefused;
  } else if (st.st_size != static_cast<off_t>(kProtectedKeySize)) {
    Log(40, "key file [%s] refused: %lld bytes, not %zu\n", path.c_str(), static_cast<long long>(st.st_size),
        kProtectedKeySize);
    result = KeyRead::kRefused;
  } else {
    size_t done = 0;
    while (done < key->size()) {
      ssize_t n = read(fd, key->data() + done, key->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error leaves done short of 32, which is refused after the loop; a short
      // read merely goes round again.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != key->size()) {
      Log(40, "can't read key file [%s]\n", path.c_str());
      result = KeyRead::kRefused;
    }
  }
  close(fd);
  return result;
}

// Makes a new key file: a complete temporary file in the same directory, then linked to the final
// name, which fails when another process made the key first. Returns 0 when a key file now exists
// (ours or the other one), -1 otherwise.
int CreateKeyFile(const std::string& path) {
  std::string dir = DirOf(path);
  if (!dir.empty()) {
    KTStatInfo info;
    if (KTStat(dir, &info) != 0) {
      std::string parent = DirOf(dir);
      // Only one missing level above dir is made. The result is not checked here, because creating
      // dir fails in turn when its parent is absent.
      if (!parent.empty() && KTStat(parent, &info) != 0) KTMkDirPrivate(parent);
      if (KTMkDirPrivate(dir) != 0 && errno != EEXIST) {
        Log(40, "can't create key directory [%s]\n", dir.c_str());
        LogSysError("mkdir");
        return -1;
      }
    }
  }
  // The temporary file must be in the same directory because a hard link cannot cross file
  // systems. mkostemp replaces the X's in place, so temp then holds the real name.
  std::string temp = path + ".new.XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Log(40, "can't create key file [%s]\n", path.c_str());
    LogSysError("mkstemp");
    return -1;
  }
  KeyHolder key;
  bool ok = RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) == 1 && fchmod(fd, 0600) == 0;
  ok = ok && write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size());
  // Flushed before the link below, so that the final name is not given to a file whose key bytes
  // have yet to reach the disk.
  ok = ok && KTFsync(fd) == 0;
  // close stands first so that the descriptor is closed even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    Log(40, "can't write key file [%s]\n", path.c_str());
    LogSysError("write");
    KTUnlink(temp);
    return -1;
  }
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // key. Its errno is saved because the unlink may change it.
  int linked = link(temp.c_str(), path.c_str());
  int linkErrno = errno;
  KTUnlink(temp);
  if (linked != 0 && linkErrno != EEXIST) {
    errno = linkErrno;
    Log(40, "can't create key file [%s]\n", path.c_str());
    LogSysError("link");
    return -1;
  }
  if (linked == 0) Log(30, "created password key file [%s]\n", path.c_str());
  return 0;
}

// The key for protecting (create: make the key file when missing) or unprotecting.
bool GetKey(bool create, Key* key) {
  std::string path = PasswordKeyFilePath();
  if (path.empty()) {
    Log(40, "no configuration directory for the password key\n");
    return false;
  }
  KeyRead read = ReadKeyFile(path, key);
  if (read == KeyRead::kMissing && create) {
    if (CreateKeyFile(path) != 0) return false;
    // Read back from disk, not taken from CreateKeyFile: when another process won the race, its
    // key is the one to use, and it must pass the same checks.
    read = ReadKeyFile(path, key);
  }
  if (read == KeyRead::kMissing) Log(40, "no password key file [%s]\n", path.c_str());
  return read == KeyRead::kOk;
}

}  // namespace

std::string PasswordKeyFilePath() {
  if (!gPasswordKeyFile.empty()) return gPasswordKeyFile;
  const char* env = std::getenv("CARGOLANE_KEY_FILE");
  if (env && *env) return env;
  std::string config = ConfigDir();
  if (config.empty()) return std::string();
  return config + kPathSep + "Cargolane" + kPathSep + "passwords.key";
}

int ProtectPassword(std::string_view clear, std::string* stored) {
  KeyHolder key;
  if (!GetKey(true, &key.bytes)) return -1;
  std::string sealed(kOverhead + clear.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  bytes[0] = kProtectedVersion;
  // The pointers divide the one buffer into version, nonce, ciphertext and tag, so the cipher
  // writes straight into the stored layout.
  unsigned char* nonce = bytes + 1;
  unsigned char* cipherText = nonce + kProtectedNonceSize;
  unsigned char* tag = cipherText + clear.size();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce must be fresh for every sealing, as GCM breaks down when one repeats under the same
  // key. The null output feeds the version byte as additional data, which has to come before any
  // text.
  bool ok = ctx && RAND_bytes(nonce, static_cast<int>(kProtectedNonceSize)) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1;
  // An empty password skips this step and still yields a valid 29-byte record with its tag.
  if (ok && !clear.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), cipherText, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                           static_cast<int>(clear.size())) == 1;
  }
  // The tag can be fetched only after the final call, which itself adds no bytes in GCM.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipherText + clear.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectedTagSize), tag) == 1;
  if (!ok) {
    Log(40, "can't protect a password: cipher failure\n");
    return -1;
  }
  *stored = Base64EncodeText(sealed, kBase64NoLineBreaks);
  return 0;
}

int UnprotectPassword(std::string_view stored, std::string* clear) {
  std::string sealed;
  // A protected field is pure Base64 text of at least the overhead.
  for (char c : stored) {
    // Checked before decoding, so a blank or line break gives -1 however lenient the decoder is.
    bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/' || c == '=';
    if (!inAlphabet) return -1;
  }
  if (!Base64DecodeText(stored, 4096, &sealed) || sealed.size() < kOverhead ||
      static_cast<unsigned char>(sealed[0]) != kProtectedVersion) {
    return -1;
  }
  KeyHolder key;
  // No key is created here: a new one could not open a field sealed earlier.
  if (!GetKey(false, &key.bytes)) return -2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipherText = nonce + kProtectedNonceSize;
  // Cannot wrap below zero, since sizes under kOverhead were turned away above; exactly 29 bytes
  // means an empty password.
  size_t textSize = sealed.size() - kOverhead;
  std::string out(textSize, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kProtectedTagSize];
  std::copy(cipherText + textSize, cipherText + textSize + kProtectedTagSize, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1;
  if (ok && textSize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plain, &len, cipherText, static_cast<int>(textSize)) == 1;
  }
  // The expected tag must be set before the final call, which is what compares it. Until that
  // succeeds the bytes in out are unverified and must not be handed on.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectedTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain + textSize, &len) == 1;
  if (!ok) {
    // The unverified text is wiped, and *clear keeps what it held.
    WipeText(out);
    Log(40, "a protected password does not open with this user's key\n");
    return -2;
  }
  *clear = std::move(out);
  return 0;
}

void WipeText(std::string& text) {
  // Wiped before clear(), which only resets the length and leaves the bytes in the buffer.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

/*
 * Gives the commands their start-up, one-line error reports, account lookup, engine wake and
 * password input. A command first calls StartFrontEnd or StartReadOnly, which turn gGlobal and the
 * stored settings into the process-wide endpoints and KTRootDir. StartNetwork, LoadAccountList and
 * WakeEngine read KTRootDir, so they work only after one of those two has succeeded. Failures go
 * through Fail, which prints the line and hands back its code, so a caller can report and return
 * in one statement. Passwords come from the environment, the terminal or piped input, in that
 * order of choice.
 */
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/cli.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/settings.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "runner/wake_socket.h"
#include "store/accounts.h"
#include "store/protected_storage.h"
#include "store/proxy_settings.h"
#include "store/store_lock.h"
#include "store/text_utils.h"

namespace cli {

GlobalOptions gGlobal;
std::function<int()> gRun;
std::string gUsageLine;

namespace {

// Each line break character becomes one blank, so "a\r\nb" turns into "a", two blanks and "b".
// Trailing blanks are dropped, which lets callers append a hint directly.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The engine's message boxes: one line on standard error, the default button answered.
int CliBox(const std::string& text, const std::string& caption, int flags) {
  // OneLine has to run before Printable, which would otherwise turn the line breaks into "?"
  // instead of blanks.
  std::fprintf(stderr, "cargolane-cli: %s: %s\n", caption.c_str(), Printable(OneLine(text)).c_str());
  return flags == KT_MB_YESNO ? KT_IDYES : KT_IDOK;
}

// The run's endpoint and identity options over the stored settings.
int ApplyGlobalOptions() {
  // Host and port are parsed into locals and copied only on success, so a malformed value leaves
  // the current endpoint alone. port starts from the current one rather than from zero.
  if (!gGlobal.control.empty()) {
    std::string host;
    int port = gCtrlPort.load();
    if (!ParseEndpoint(gGlobal.control, &host, &port)) return Fail(kExitUsage, "--control needs HOST:PORT");
    gCtrlHost = host;
    gCtrlPort = port;
  }
  if (!gGlobal.trustAnchor.empty()) gTrustAnchorFile = gGlobal.trustAnchor;
  if (!gGlobal.machineId.empty()) SetMachineId(gGlobal.machineId);
  if (!gGlobal.web.empty()) {
    std::string host;
    int port = gWebPort.load();
    if (!ParseEndpoint(gGlobal.web, &host, &port)) return Fail(kExitUsage, "--web needs HOST:PORT");
    gWebHost = host;
    gWebPort = port;
  }
  return 0;
}

}  // namespace

// Works on the text alone after joining it to the current directory: from /home/u, "x/../mail/"
// becomes "/home/u/mail". The path need not exist and links are not followed. The root "/" keeps
// its slash, and a failed lookup returns the input unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// True when text holds, at at, the UTF-8 form of a character that changes the direction of the
// text around it: U+202A to U+202E (embeddings, overrides, their end) and U+2066 to U+2069
// (isolates). A name holding one can show itself as another ("photo\u202Egnp.exe").
bool IsDirectionControl(const std::string& text, size_t at) {
  // Three bytes are needed, so at + 2 must still be an index of text; a sequence cut off at the
  // end is not matched. The casts matter because char may be signed, and 0xE2 would then compare
  // as a negative number.
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return false;
  const unsigned char b1 = static_cast<unsigned char>(text[at + 1]);
  const unsigned char b2 = static_cast<unsigned char>(text[at + 2]);
  // In UTF-8, U+202E is E2 80 AE and U+2066 is E2 81 A6, so the second byte picks which range the
  // third one is tested against.
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

std::string Printable(const std::string& text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (IsDirectionControl(text, i)) {
      out += '?';
      // Together with the loop's own step this passes over all three bytes, so one character gives
      // one "?" and not three.
      i += 2;
    } else if ((u < 0x20 || u == 0x7F) && !(keepLines && (c == '\n' || c == '\t'))) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

void UseLineBoxes() {
  SetMessageBoxHandler(CliBox);
}

int Fail(int code, const std::string& text) {
  std::string line = OneLine(text);
  const char* logFile = LogFileName();
  // The hint needs both a log name and a mail root, so failures before the start-up has set them
  // come without it. Usage errors get the usage line instead.
  if (code == kExitFailure && *logFile != '\0' && !KTRootDir.empty()) {
    line += " (more in " + KTRootDir + "/" + logFile + ")";
  }
  std::fprintf(stderr, "cargolane-cli: %s\n", line.c_str());
  if (code == kExitUsage && !gUsageLine.empty()) std::fprintf(stderr, "%s\n", gUsageLine.c_str());
  return code;
}

namespace {

// An empty or relative value counts as not set: "/home/u" is accepted, "home/u" is not, since it
// would depend on the directory the command was started in.
bool AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '/';
}

// Where the settings and the mail root come from, before anything is read or made: without HOME
// the defaults would fall back on a directory other people share. Returns 0 or the exit code
// (reported).
int CheckHomes(bool mayCreate) {
  // Must be the first check, because SettingsDir and ReadSetting below depend on one of these
  // three sources.
  if (gGlobal.configDir.empty() && !AbsoluteEnv("XDG_CONFIG_HOME") && !AbsoluteEnv("HOME")) {
    return Fail(kExitFailure, "HOME is not set, so there is no settings directory; set HOME or give --config-dir DIR");
  }
  const std::string dir = SettingsDir();
  std::error_code ec;
  if (mayCreate && !std::filesystem::is_directory(dir, ec)) {
    // The folders above it as usual; the settings directory itself (it holds passwords.key) for
    // its owner alone.
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    // 0700 applies from the moment the directory exists, with no gap as there would be with a
    // later chmod. EEXIST is no error, since another process may have made it after the test
    // above.
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
    if (ec) {
      return Fail(kExitFailure, "cannot create the settings directory " + dir + " (" + ec.message() +
                                    "); give --config-dir a directory you may write");
    }
  }
  // Asked in the order of the sources: the option, the stored setting, then the variables behind
  // the default. One of them is enough.
  if (gGlobal.mailRoot.empty() && ReadSetting(kMailRootGroup, kMailRootKey).empty() &&
      !AbsoluteEnv("XDG_DOCUMENTS_DIR") && !AbsoluteEnv("HOME")) {
    return Fail(kExitFailure, "HOME is not set, so there is no default mail root; give --mail-root DIR or store one "
                              "with set-root DIR");
  }
  return 0;
}

}  // namespace

int StartFrontEnd() {
  if (int rc = CheckHomes(true); rc != 0) return rc;
  // The start-up's refusals come as the desktop's boxes: said here in one line of its own.
  std::string boxText;
  // Only the last box is kept, because each one overwrites boxText.
  SetMessageBoxHandler([&boxText](const std::string& text, const std::string&, int flags) {
    boxText = text;
    return flags == KT_MB_YESNO ? KT_IDYES : KT_IDOK;
  });
  bool first = false;
  const int started = StartFrontend(gGlobal.mailRoot, &first);
  // The handler above refers to the local boxText, so it must be replaced before this function
  // returns, on success as well as on failure.
  SetMessageBoxHandler(CliBox);
  if (started != 0) {
    if (started == -2) return Fail(kExitFailure, "this machine has no machine id; give one with --machine-id ID");
    // A box text that mentions "registry" is not shown; that case falls through to the message
    // about writing the settings directory.
    if (!boxText.empty() && boxText.find("registry") == std::string::npos) {
      return Fail(kExitFailure, OneLine(boxText) + "; fix it with config set");
    }
    return Fail(kExitFailure, "cannot write the settings in " + SettingsDir() +
                                  "; check its permissions or give --config-dir a directory you may write");
  }
  // Comes after StartFrontend so that --control and --web replace the endpoints for this run; the
  // other order would let the start-up overwrite them.
  return ApplyGlobalOptions();
}

int StartReadOnly(bool mustExist) {
  if (int rc = CheckHomes(false); rc != 0) return rc;
  SetMessageBoxHandler(CliBox);
  // The first source that is not empty wins: --mail-root, then the stored setting, then the
  // default.
  std::string root = gGlobal.mailRoot;
  if (root.empty()) root = ReadSetting(kMailRootGroup, kMailRootKey);
  if (root.empty()) root = DefaultMailRoot();
  IniData data;
  LoadSettingsFile(&data);
  std::string error;
  if (ApplyServiceSettings(data, &error) != 0) return Fail(kExitFailure, error + "; fix it with config set");
  if (int rc = ApplyGlobalOptions(); rc != 0) return rc;
  KTStatInfo st;
  // A plain file at this path counts as no store, just like a missing one. Bad settings have been
  // reported by then, so they fail the command even where no store exists.
  if (KTStat(root, &st) != 0 || !st.isDir) {
    if (!mustExist) return -1;
    return Fail(kExitFailure, "no mail store at " + root + "; sign up or add an account first (or give --mail-root)");
  }
  KTChDir(root);
  SetRootDir(root);
  const std::string machineId = ReadSetting(kMachineIdGroup, kMachineIdKey);
  if (!machineId.empty()) SetMachineId(machineId);
  return 0;
}

// The proxy is set before the secure context is made. A failed proxy read does not end the start:
// ApplyProxyFallbacks is called either way and gets the read's result.
int StartNetwork() {
  std::string host;
  int32_t port = 0;
  int32_t flag = 0;
  const int proxyRead = ReadProxySettings(KTRootDir, &host, &port, &flag);
  if (proxyRead == 0) SetProxy(host, port, flag);
  ApplyProxyFallbacks(KTRootDir, proxyRead, host, flag);
  if (SockStartup() != 0) return Fail(kExitFailure, "the socket library cannot be started");
  if (InitCtrlSSL() != 0) return Fail(kExitFailure, "the secure connection to the control server cannot be set up");
  return 0;
}

std::unique_ptr<AccountList> LoadAccountList() {
  AccountListPtr list = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
  // The failure is reported here, so callers that get null only return 1 and print nothing more.
  if (!list) Fail(kExitFailure, std::string("cannot read the account file ") + KTRootDir + "/" + kAccountFileName);
  return list;
}

AccountInfo* ChooseAccount(AccountList* list, const std::string& email, int* code) {
  int dummy = 0;
  int& rc = code ? *code : dummy;
  // Set in advance for the failures below and not cleared on success, so callers may read *code
  // only when null is returned. The pointer returned otherwise belongs to list and ends with it.
  rc = kExitFailure;
  if (list->count == 0) {
    Fail(kExitFailure, "no account in " + KTRootDir + "; sign up (signup) or add one (add-account) first");
    return nullptr;
  }
  if (email.empty()) {
    if (list->count == 1) return list->accounts[0].get();
    rc = kExitUsage;
    Fail(kExitUsage, "several accounts: choose one with --account EMAIL");
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    AccountInfo* a = list->accounts[i].get();
    if (a->email.size() == email.size() && FindNoCase(a->email, email) == 0) return a;
  }
  Fail(kExitFailure, "no account " + email + " in this mail store (see the accounts command)");
  return nullptr;
}

int WakeEngine(const std::string& request, std::string* reply) {
  std::string ignored;
  int rc = SendWake(KTRootDir, request, reply ? reply : &ignored);
  if (rc == 1) Log(30, "wake: engine heard [%s]\n", request.c_str());
  return rc;
}

bool EngineUnanswered(int rc) {
  StoreLockHolder holder;
  // A negative rc decides at once and the lock is not probed; with 0 the lock tells a silent
  // engine from none at all.
  return rc < 0 || ProbeStoreLock(KTRootDir, &holder) == 1;
}

std::string UnheardWakeText(int rc) {
  StoreLockHolder holder;
  // Probed even when rc is already negative, because holder also supplies the process named in the
  // text. When its pid stays 0, the text says only "the engine".
  const bool held = ProbeStoreLock(KTRootDir, &holder) == 1;
  if (rc < 0 || held) {
    std::string who = holder.pid != 0 ? " (" + StoreLockHolderText(holder) + ")" : "";
    return "the engine" + who + " did not answer; it takes the message at its next scan of the mail store";
  }
  return "no engine runs on this mail store: start one with cargolane-cli run";
}

namespace {

// The terminal's settings while a password is typed with echo off, restored by the Ctrl-C handler.
termios gSavedTerminal{};
std::atomic<bool> gEchoOff{false};

// Runs as a signal handler, so it uses only calls POSIX permits there; _exit skips destructors and
// the flushing of stdio. SIGTERM also ends with 130, as both signals share this handler.
void RestoreTerminalAndQuit(int) {
  if (gEchoOff.load()) tcsetattr(0, TCSANOW, &gSavedTerminal);
  const char nl = '\n';
  (void)!write(2, &nl, 1);
  _exit(130);
}

// One line typed at the terminal on standard input after prompt (on standard error), not echoed.
// false at the end of input.
bool TerminalLine(const std::string& prompt, std::string* out) {
  termios t{};
  // When the settings cannot be read, the line is still asked for, but the terminal is left as it
  // is and no handlers are installed.
  const bool canHide = tcgetattr(0, &gSavedTerminal) == 0;
  struct sigaction quit{};
  struct sigaction oldInt{};
  struct sigaction oldTerm{};
  if (canHide) {
    quit.sa_handler = RestoreTerminalAndQuit;
    sigemptyset(&quit.sa_mask);
    sigaction(SIGINT, &quit, &oldInt);
    sigaction(SIGTERM, &quit, &oldTerm);
    t = gSavedTerminal;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set before the echo goes off: a signal in between then merely restores unchanged settings,
    // whereas the other order could leave the user's shell without echo.
    gEchoOff = true;
    // TCSAFLUSH also discards input typed but not yet read, so earlier keystrokes do not end up in
    // the password.
    tcsetattr(0, TCSAFLUSH, &t);
  }
  // The prompt once the echo is off: what is typed after it is never shown.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  bool got = false;
  for (char c = 0;;) {
    // Reads single bytes and stops at the line feed, so what follows stays with the terminal for
    // the next prompt. An interrupted read is repeated. Enter alone gives true with an empty line;
    // end of input with nothing typed gives false.
    const ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  if (canHide) {
    // Undone in reverse order: echo first, then the flag, then the old handlers, so a signal in
    // the middle still finds a handler that restores the terminal.
    tcsetattr(0, TCSANOW, &gSavedTerminal);
    gEchoOff = false;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }
  std::fputs("\n", stderr);  // the line end the user typed was not echoed
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  WipeText(line);
  return got;
}

// std::cin keeps what it has buffered, so successive calls return successive lines; this is how an
// old and a new password can be piped in together. A blank line gives true with an empty text.
bool InputLine(std::string* out) {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  WipeText(line);
  return true;
}

}  // namespace

bool AtTerminal() {
  return isatty(0) == 1;
}

bool ReadPassword(const char* envName, const std::string& prompt, std::string* out) {
  const char* env = std::getenv(envName);
  // A variable that is set but empty counts as not set, and the terminal or standard input is
  // asked instead.
  if (env && *env) {
    *out = env;
    return true;
  }
  const bool got = AtTerminal() ? TerminalLine(prompt, out) : InputLine(out);
  return got && !out->empty();
}

int ReadNewPassword(const char* envName, const char* repeatEnv, const std::string& prompt, std::string* out,
                    std::string* error) {
  const char* env = std::getenv(envName);
  if (env && *env) {
    *out = env;
    const char* repeat = repeatEnv ? std::getenv(repeatEnv) : nullptr;
    // The repeat variable is optional: unset or empty, it is not compared and the first value
    // stands alone.
    if (repeat && *repeat && *out != repeat) {
      *error = std::string(envName) + " and " + repeatEnv + " differ; give the same password in both";
      return kExitFailure;
    }
    return 0;
  }
  if (!AtTerminal()) {
    // Scripts: the first line, and an optional second one that must repeat it.
    if (!InputLine(out) || out->empty()) return kExitUsage;
    std::string repeat;
    const char* repeatValue = repeatEnv ? std::getenv(repeatEnv) : nullptr;
    // With the repeat variable set, no second line is read. Otherwise a missing or blank second
    // line counts as agreement: "abc" alone passes, "abc" followed by "abd" fails.
    if (repeatValue && *repeatValue) {
      repeat = repeatValue;
    } else if (!InputLine(&repeat) || repeat.empty()) {
      repeat = *out;
    }
    const bool same = repeat == *out;
    WipeText(repeat);
    if (!same) {
      *error = "the two password lines differ; write the same password twice";
      return kExitFailure;
    }
    return 0;
  }
  if (!TerminalLine(prompt, out) || out->empty()) return kExitUsage;
  // Holds only for typed passwords: 7 bytes are refused and 8 pass, while values from a variable
  // or a pipe are not measured here.
  if (out->size() < kMinTypedPassword) {
    WipeText(*out);
    *error = "a new password needs at least " + std::to_string(kMinTypedPassword) +
             " characters; run the command again and choose a longer one";
    return kExitFailure;
  }
  std::string repeat;
  // The result can be ignored: at end of input repeat is empty, which cannot equal a password of
  // at least 8 bytes, so it ends as a mismatch.
  TerminalLine("Type it again: ", &repeat);
  const bool same = repeat == *out;
  WipeText(repeat);
  if (!same) {
    WipeText(*out);
    *error = "the two passwords typed differ; run the command again and type the same one twice";
    return kExitFailure;
  }
  return 0;
}

}  // namespace cli

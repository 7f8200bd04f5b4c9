// Shared pieces of cargolane-cli's commands: the command table (CLI11), the one-line error
// report, the start-up of the front end and the network, the wake of a running engine, and
// passwords read from outside the command line.
//
// Exit codes, the same for every command: 0 success, 1 failure, 2 usage error, 130 ended by Ctrl-C. A failure is one
// line "cargolane-cli: <cause>; <what to do>" on standard error, naming the log file when the
// log has more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}
struct AccountList;
struct AccountInfo;

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // ended by Ctrl-C (128 + SIGINT)

// Options valid for every command, before or after its name.
struct GlobalOptions {
  std::string configDir;    // --config-dir: the settings directory for this run
  std::string mailRoot;     // --mail-root: this run only
  std::string control;      // --control HOST:PORT: this run only
  std::string trustAnchor;  // --trust-anchor FILE: this run only
  std::string web;          // --web HOST:PORT: this run only
  std::string machineId;    // --machine-id ID: this run only
};
extern GlobalOptions gGlobal;

// What the chosen command runs once the command line is parsed; returns the exit code.
extern std::function<int()> gRun;
// The chosen command's usage line (with the hint to its --help), which a usage error adds.
extern std::string gUsageLine;

// Each file adds its commands to the application; the commands' callbacks set gRun.
void AddAccountCommands(CLI::App& app);
void AddMessageCommands(CLI::App& app);
void AddEngineCommands(CLI::App& app);
void AddSettingsCommands(CLI::App& app);
void AddContactsCommands(CLI::App& app);

// Writes "cargolane-cli: text" (line breaks folded into blanks) to standard error, adding where
// the log is when it was started and code is a failure, and the command's usage line when code
// is a usage error. Returns code.
int Fail(int code, const std::string& text);

// Makes the engine's boxes one line each on standard error ("cargolane-cli: CAPTION: text"), the
// default button answered; the start-up commands install it.
void UseLineBoxes();

// The front end for commands that may change the store: settings, mail root (created), log,
// machine id, endpoints. Returns 0 or an exit code (reported).
int StartFrontEnd();
// The front end for read-only commands: the same settings, but nothing is created or stored:
// no mail root, no log, no machine id. Returns 0; 1 after reporting when the mail root does not
// exist and mustExist is set; -1 (nothing reported) when it does not exist and mustExist is not
// set (the caller shows an empty result).
int StartReadOnly(bool mustExist);
// After StartFrontEnd: proxy settings, socket library, the control channel's secure context.
// Returns 0 or an exit code (reported).
int StartNetwork();
// Loads the account list of the mail root; null after reporting the failure.
std::unique_ptr<AccountList> LoadAccountList();
// The account of list whose e-mail address is email (ASCII case ignored); with an empty email
// the only account. Null after reporting the failure (exit code in *code when given).
AccountInfo* ChooseAccount(AccountList* list, const std::string& email, int* code = nullptr);

// Tells the engine running on this mail store (if any) about a change (runner/wake_socket.h).
// Returns 1 when an engine heard it, 0 when none runs, -1 when the socket was there but nobody
// answered in time.
int WakeEngine(const std::string& request, std::string* reply = nullptr);
// The line for a wake that no engine heard (rc of WakeEngine, 0 or -1): an engine that holds the
// store's lock but did not answer is named as such, otherwise the hint to start one.
std::string UnheardWakeText(int rc);
// Whether a wake that no engine heard (rc of WakeEngine, 0 or -1) went unanswered by an engine
// that runs: the socket took no request in time, or a process holds the store's lock.
bool EngineUnanswered(int rc);

// Why the control server could not be used, as one line naming the cause and what to do:
// "cannot reach HOST:PORT: connection refused; ...", "the server's certificate is not trusted by
// FILE; ...", "no file FILE; ...". code is what the exchange returned (a KT_ code or a server
// code); the network is examined again to name the cause.
std::string ServiceFailureText(int code);

// The command line's own code for a -1030 that the service said is a disabled account (its
// password was right): ServiceFailureText names it as such.
constexpr int kAccountDisabled = -91030;
// code, or kAccountDisabled when code is -1030 and the service told who (a uid or e-mail
// address) that the account is disabled.
int RefusalCode(int code, const std::string& who);

// The fewest characters of a new password typed at a terminal.
constexpr size_t kMinTypedPassword = 8;

// True when standard input is a terminal: passwords are then asked for with a prompt on standard
// error and read with echo off (Ctrl-C meanwhile restores the echo and exits with 130).
bool AtTerminal();

// A password from the environment variable envName when set; else at a terminal the line typed
// after prompt (not echoed); else the next line of standard input (without its line end). false
// when there is none.
bool ReadPassword(const char* envName, const std::string& prompt, std::string* out);

// A new password: from envName (and repeatEnv, when set, must be the same); at a terminal typed
// after prompt and once more after "Type it again: ", both the same and at least
// kMinTypedPassword characters; else the next line of standard input and an optional line after
// it (or repeatEnv) that must repeat it. Returns 0, kExitUsage when none was given, or
// kExitFailure with the one-line cause and what to do in *error.
int ReadNewPassword(const char* envName, const char* repeatEnv, const std::string& prompt, std::string* out,
                    std::string* error);

// Paths given on the command line, made absolute against the starting directory (the front end
// later makes the mail root the current directory).
std::string AbsolutePath(const std::string& path);

// Texts from other people with control characters (which a terminal obeys) shown as "?", the
// characters that turn the direction of text (U+202A to U+202E, U+2066 to U+2069) too; line
// feeds and tabs stay where keepLines is set.
std::string Printable(const std::string& text, bool keepLines = false);

}  // namespace cli

// "cargolane-server admin": the operator's commands on a service's data directory, run beside a
// running service or without one, through the Storage interface (never SQL by hand). The store is
// the one the directory's settings name: their "database" (PostgreSQL), else DIR/cargolane.db.
//
//   admin --data DIR accounts            every account: uid, e-mail, state, quota, last use
//   admin --data DIR disable EMAIL       the account's password stops matching (every command
//                                        answers -1030) until enable; nothing else changes
//   admin --data DIR enable EMAIL
//   admin --data DIR remove EMAIL --yes  cancels the jobs it sent, withdraws it from the jobs
//                                        waiting for it, then removes the account
//   admin --data DIR jobs [--all]        live jobs (with --all every job still recorded)
//   admin --data DIR routers             every data router named in the database (id, name, the
//                                        address told to clients, the bytes it holds, its last
//                                        heartbeat), with its listen address and package
//                                        directory when this directory's settings configure it;
//                                        then the configured ones that never started
//   admin --data DIR backup DEST         (SQLite only; a PostgreSQL database is pg_dump's) an
//                                        online copy of the database (SQLite's backup API,
//                                        consistent at one moment), then of the packages, the
//                                        TLS files and the settings file, into the new
//                                        directory DEST
//
// A disabled account keeps its stored hash behind a "!" (as a locked password in /etc/shadow):
// no password verifies against it, and enable takes the mark away again.
//
// Exit codes: 0 success, 1 failure (one line on standard error), 2 usage error.
#pragma once

#include <string>

#include "server/storage/storage.h"

// argv[0] is "admin" (the word after the program name). Returns the exit code.
int RunAdminCommand(int argc, char** argv);

// The hash with the disabled mark, and whether a stored hash carries it.
std::string DisabledHash(const std::string& hash);
bool IsDisabledHash(const std::string& hash);

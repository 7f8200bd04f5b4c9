// `cargolane-server migrate --from sqlite:DIR --to postgresql://...`: moves a service's accounts,
// routers, jobs and receivers from its SQLite database into an empty PostgreSQL database, ids
// (UIDs, job ids, router ids) kept, so clients and the routers' package files need no change.
// The packages stay where they are: the routers keep their names ("0", "1", ... by default) and so
// their package directories.
#pragma once

#include <string>

// Runs the move. from: "sqlite:DIR" (DIR/cargolane.db must exist; the data directory's lock is
// taken, so the service must be stopped); to: a PostgreSQL URL whose database holds no account
// and no job yet. Reads the target back and compares it with the source. Returns 0 with summary
// set; 1 on failure (err); 2 when the arguments or the lock refuse (err).
int MigrateService(const std::string& from, const std::string& to, std::string& summary, std::string& err);

// The migrate command line (argv[1] is "migrate"). Returns the exit code; prints to stdout and
// stderr.
int RunMigrateCommand(int argc, const char* const* argv);

// The version of the server's database schema, shared by both back ends. A database records its
// version in the table schema_version (one row); opening a database of an older version runs
// the migrations from it up, in one transaction each, and a database newer than this program is
// refused.
//
//   1  accounts, jobs, receivers (a database made before the version table existed is version 1)
//   2  routers (name, public address, heartbeat); jobs.upload_started; the routers of version-1
//      jobs named by their index ("0", "1", ...), their address taken from their jobs
#pragma once

constexpr int kSchemaVersion = 2;

// The version of the server's database schema, shared by both back ends. A database records its
// version in the table schema_version (one row); opening a database of an older version runs
// the migrations from it up, in one transaction each, and a database newer than this program is
// refused.
//
//   1  accounts, jobs, receivers (a database made before the version table existed is version 1)
//   2  routers (name, public address, heartbeat); jobs.upload_started; the routers of version-1
//      jobs named by their index ("0", "1", ...), their address taken from their jobs
//   3  router_load (each router's load in a few slots, kept by triggers on jobs, so choosing a
//      router reads no job); partial indexes of the live jobs by expiry and of the announced jobs
//      not started; an index of the jobs whose package is gone, for the purge; jobs.request_id
//      (unique per sender among non-empty ids); routers.holder (the process holding the name)
//   4  jobs.package_digest (the package digest a SendFile named, "" when none)
//   5  web_sessions (the browser sessions of the web page, by the SHA-256 of their token)
#pragma once

constexpr int kSchemaVersion = 5;

// The columns of a job row (table jobs, alias j) and of an account row, in the order both back
// ends' row readers take them.
constexpr const char* kJobColumns =
    "j.job_id, j.sender_uid, j.sender_acct, j.sender_machine, j.file_size, j.checksum, j.enc_alg, "
    "j.enc_key, j.router_index, j.router_host, j.router_port, j.begin_time, j.expire_time, "
    "j.subject, j.message, j.state, j.held_bytes, j.package_deleted, j.upload_started, j.request_id, "
    "j.package_digest";
constexpr const char* kAccountColumns =
    "uid, account, email, password_hash, quota_kb, profile, active_machine, last_seen, created";

// How a message is told to scripts and in words: times in ISO 8601 with their zone, the job's
// state in words, attachment names as paths of this system. Used by the command line's list,
// show and --json output; the desktop shows its own texts.
//
// Threads: plain functions without shared state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// t as local time in ISO 8601 with the zone's offset: "2027-01-04T10:41:07+01:00".
std::string IsoTime(time_t t);

// A time the service wrote ("dd-mm-yyyy hh:mm:ss", UTC, as in a job's expiry) as IsoTime; ""
// when text is not such a time.
std::string IsoTimeOfServiceText(const std::string& text);

// The state of a message of folder in words ("delivered: the service confirmed the receipt"),
// for a person; the code's name stays for scripts (KtCodeName).
std::string StatusWords(int32_t status, const std::string& folder);

// An attachment name as the package writes it (parts separated by a backslash, the first part
// after a leading one) as a path of this system, relative to where the attachments are written:
// "\Holiday photos\day 1" becomes "Holiday photos/day 1". A name that is a full path of this
// system (a sent message's own file) stays as it is.
std::string LocalAttachmentName(const std::string& name);

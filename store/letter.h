// The letter file of a job directory: the subject, a line feed, then the message text, as bytes.
#pragma once

#include <optional>
#include <string>

#include "model/job.h"

// Creates path and writes subject followed by "\n" (when given), then body (when given).
// Returns 0, or -1 (logged) when the file cannot be created or takes fewer bytes than written.
int WriteLetter(const std::optional<std::string>& subject, const std::optional<std::string>& body,
                const std::string& path);

// Fills job's subject (the first line, at most kSubjectCap characters, without its line feed) and
// body (the rest of the file). A first line longer than kSubjectCap continues in the body.
// Returns 0; -220 (KT_ERROR_OPEN) when the file cannot be opened (subject and body stay as they
// were); -1 when the body cannot be allocated.
int ReadLetter(const std::string& path, Job* job);

// The mail store: the directory tree under the mail root, its paths, files and helpers, and the
// job's own files in its directory (the info file with its scrambler, the letter). The package a
// job carries and its unpacking into the inbox are the layer above (package/package.h).
//
// Include this header to use any part of the store; each header below states its own contracts.
#pragma once

#include "store/accounts.h"
#include "store/atomic_save.h"
#include "store/base64.h"
#include "store/build_lock.h"
#include "store/contacts.h"
#include "store/copy.h"
#include "store/extract_report.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/protected_storage.h"
#include "store/proxy_settings.h"
#include "store/store_lock.h"
#include "store/text_utils.h"
#include "store/time_text.h"
#include "store/xor_scramble.h"

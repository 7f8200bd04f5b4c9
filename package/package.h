// The package: the one file a message's attachments travel in. Its layout (package_format.h), its
// writer and reader with the names stored in it, and the unpacking of a received message's
// package into its "files" (inbox_unpack.h). It stands on the mail store (store/store.h).
//
// Include this header to use any part of the package; each header below states its own contracts.
#pragma once

#include "package/inbox_unpack.h"
#include "package/package_format.h"
#include "package/package_names.h"
#include "package/package_reader.h"
#include "package/package_writer.h"

// Folder sync: the two threads that watch the mapped folders. The incoming one extracts the
// attachments of mapped senders' messages into their folders; the outgoing one sends whatever is
// dropped into a mapped folder.
#pragma once

#include "foldersync/incoming_sync.h"
#include "foldersync/outgoing_sync.h"

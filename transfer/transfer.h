// The data transfer subsystem: checksums, the payload cipher, the socket layer, the data router
// protocol, package upload and download, and the network probes.
#pragma once

#include "transfer/checksum.h"
#include "transfer/cipher.h"
#include "transfer/packet.h"
#include "transfer/http_reply.h"
#include "transfer/socket.h"
#include "transfer/probes.h"
#include "transfer/version_check.h"
#include "transfer/web_address.h"
#include "transfer/data_conn.h"
#include "transfer/upload.h"
#include "transfer/download.h"

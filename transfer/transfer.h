// The data transfer subsystem: the payload cipher, the data router protocol, package upload and
// download, and the network probes with the version check. It runs on the connection stack of
// net/ and the packet codec of codec/.
#pragma once

#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/probes.h"
#include "transfer/upload.h"
#include "transfer/version_check.h"
#include "transfer/web_address.h"

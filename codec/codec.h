// The wire codecs shared by the client and the server: the checksums, the control frame and the
// data router's packet header.
#pragma once

#include "codec/checksum.h"
#include "codec/frame.h"
#include "codec/packet.h"

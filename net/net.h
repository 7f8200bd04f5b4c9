// The connection stack, from the bottom: the socket layer, the HTTP reply reader, the proxy
// tunnel (CONNECT preamble) and the TLS control channel on top of them. Each file includes only
// those before it.
#pragma once

#include "net/ctrl_channel.h"
#include "net/http_reply.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"

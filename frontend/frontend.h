// Front-end logic shared by the command-line client and the desktop client, without windows:
// the per-user settings and start-up, receiver parsing, the message sheet with its save and send,
// the folder listings, and Delete Mail and Extract.
#pragma once

#include "frontend/delete_mail.h"
#include "frontend/extract.h"
#include "frontend/message_list.h"
#include "frontend/receivers.h"
#include "frontend/send_message.h"
#include "frontend/settings.h"

// The Contact List dialog's rules: how a contact is listed and how a chosen one reaches the To
// text.
//
// Threads: the caller's.
#pragma once

#include <string>

struct ContactInfo;

// The e-mail address for a contact whose account name ends with "/PC" (any case), else the
// account name.
std::string ContactRowText(const ContactInfo& contact);

// text without a trailing "/PC" (exactly those three characters).
std::string DropPcSuffix(const std::string& text);

// A chosen contact in front of the To text: "<address>, <toText>".
std::string PrependReceiver(const std::string& toText, const std::string& address);

/*
 * Small text rules that turn contacts into list rows and receiver text.
 */
#include "frontend/contact_choice.h"

#include "store/contacts.h"
#include "store/text_utils.h"

std::string ContactRowText(const ContactInfo& contact) {
  return EndsWithNoCase(contact.account, "/PC") ? contact.email : contact.account;
}

std::string DropPcSuffix(const std::string& text) {
  // The match is case-sensitive: "bob/PC" gives "bob", while "bob/pc" comes back unchanged.
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/PC") == 0) return text.substr(0, text.size() - 3);
  return text;
}

std::string PrependReceiver(const std::string& toText, const std::string& address) {
  return address + ", " + toText;
}

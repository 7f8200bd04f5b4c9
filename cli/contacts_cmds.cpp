// The contacts command: the people messages were sent to (ktcontacts.info in the mail root), listed,
// added and removed as the desktop client's Contact List shows and deletes them.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "frontend/contact_choice.h"
#include "model/globals.h"
#include "store/contacts.h"
#include "store/text_utils.h"

namespace cli {

namespace {

// Each row goes through Printable before it is printed, and an empty list prints nothing and still
// counts as success.
int CmdContactsList() {
  const int started = StartReadOnly(false);
  if (started == -1) return kExitOk;  // no mail store yet: no contacts
  if (started != 0) return started;
  ContactListPtr list = LoadContacts(KTRootDir.c_str(), kContactFileName);
  if (!list) return Fail(kExitFailure, "cannot read the contacts in " + KTRootDir + "/" + kContactFileName);
  for (int i = 0; i < list->count; ++i)
    std::printf("%s\n", Printable(ContactRowText(*list->contacts[i])).c_str());
  return kExitOk;
}

// address: an e-mail address, or a full account name "<email>/<machine kind>".
int CmdContactsAdd(const std::string& address) {
  const size_t slash = address.rfind('/');
  const std::string email = slash == std::string::npos ? address : address.substr(0, slash);
  const std::string account = slash == std::string::npos ? address + "/PC" : address;
  // IsEmailAddress sees only the part before the slash, so the search for tabs and line breaks
  // covers the whole argument, machine kind included. A bad address ends here, before the front
  // end is started.
  if (!IsEmailAddress(email) || address.find_first_of("\t\r\n") != std::string::npos) {
    return Fail(kExitUsage,
                "\"" + Printable(address) + "\" is not an e-mail address; give one such as bob@example.com");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  ContactListPtr list = LoadContacts(KTRootDir.c_str(), kContactFileName);
  if (!list) return Fail(kExitFailure, "cannot read the contacts in " + KTRootDir + "/" + kContactFileName);
  // The lookup uses the full account name with its suffix. A contact already present is a success
  // and nothing is written; testing this before the limit lets a repeated add succeed even when
  // the list is full.
  if (HasContact(list.get(), account.c_str())) {
    std::printf("%s is a contact already\n", Printable(address).c_str());
    return kExitOk;
  }
  if (list->count >= kMaxContacts) {
    return Fail(kExitFailure,
                "the contact list is full (" + std::to_string(kMaxContacts) + "); remove some first");
  }
  // The list is saved only if the entry was added to it; either failure gives the same message.
  if (AddContact(list.get(), account.c_str(), email.c_str()) != 0 || SaveContacts(list.get()) != 0) {
    return Fail(kExitFailure, "cannot write the contacts in " + KTRootDir + "/" + kContactFileName);
  }
  // Relies on AddContact putting the new entry last.
  std::printf("added %s\n", Printable(ContactRowText(*list->contacts[list->count - 1])).c_str());
  return kExitOk;
}

// text: a contact as the list shows it (ContactRowText), as the Contact List's Delete takes it.
int CmdContactsRemove(const std::string& text) {
  const int started = StartReadOnly(true);
  if (started != 0) return started;
  ContactListPtr list = LoadContacts(KTRootDir.c_str(), kContactFileName);
  if (!list) return Fail(kExitFailure, "cannot read the contacts in " + KTRootDir + "/" + kContactFileName);
  bool found = false;
  // The match is exact, letter case included, and is made first so that an unknown contact gets
  // its own message.
  for (int i = 0; i < list->count && !found; ++i) found = list->contacts[i]->email == text;
  if (!found) return Fail(kExitFailure, "no contact " + Printable(text) + " (see cargolane-cli contacts)");
  // RemoveContact is given the file's location, not the list loaded above, which serves only for
  // the lookup.
  if (RemoveContact(KTRootDir.c_str(), kContactFileName, text.c_str()) != 0) {
    return Fail(kExitFailure, "cannot write the contacts in " + KTRootDir + "/" + kContactFileName);
  }
  std::printf("removed %s\n", Printable(text).c_str());
  return kExitOk;
}

}  // namespace

void AddContactsCommands(CLI::App& app) {
  CLI::App* contacts =
      app.add_subcommand("contacts", "list, add and remove contacts (the desktop's Contact List)");
  // CLI11 runs this callback even when a subcommand was given, after the subcommand's own; without
  // the test, listing would replace the chosen add or remove in gRun.
  contacts->callback([contacts] {
    if (contacts->get_subcommands().empty()) gRun = CmdContactsList;
  });
  contacts->add_subcommand("list", "list the contacts, one address a line")->callback([] {
    gRun = CmdContactsList;
  });
  // The option writes into this string during parsing, after this function has returned, so the
  // callbacks share its ownership and keep it alive until gRun is called.
  auto address = std::make_shared<std::string>();
  CLI::App* add = contacts->add_subcommand("add", "add a contact");
  add->add_option("ADDRESS", *address, "an e-mail address")->required();
  add->callback([address] { gRun = [address] { return CmdContactsAdd(*address); }; });
  auto removed = std::make_shared<std::string>();
  CLI::App* remove = contacts->add_subcommand("remove", "remove a contact");
  remove->add_option("ADDRESS", *removed, "the address as contacts lists it")->required();
  remove->callback([removed] { gRun = [removed] { return CmdContactsRemove(*removed); }; });
  contacts->footer(
      "Sending a message adds its sender and receivers; the desktop client's Contact List shows the same\n"
      "list. Without a word after it, contacts lists them.");
}

}  // namespace cli

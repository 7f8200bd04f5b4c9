/*
 * Checks the text helpers for choosing a contact: the row shown, the shortened account name and
 * the list of receivers.
 */
#include "frontend/contact_choice.h"

#include <gtest/gtest.h>

#include "store/contacts.h"

namespace {

TEST(ContactChoiceTest, ListedByAddressWhenTheAccountEndsInPc) {
  struct Case {
    const char* account;
    const char* email;
    const char* row;
  };
  // The ending is compared without regard to case here; any other ending keeps the full account.
  const Case cases[] = {{"bob@example.org/PC", "bob@example.org", "bob@example.org"},
                        {"bob@example.org/pc", "bob@example.org", "bob@example.org"},
                        {"bob@example.org/MAC", "bob@example.org", "bob@example.org/MAC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    ContactInfo contact{c.email, c.account};
    EXPECT_EQ(ContactRowText(contact), c.row);
  }
  EXPECT_EQ(DropPcSuffix("bob@example.org/PC"), "bob@example.org");
  // DropPcSuffix, unlike the row text, matches case exactly.
  EXPECT_EQ(DropPcSuffix("bob@example.org/pc"), "bob@example.org/pc");
  EXPECT_EQ(PrependReceiver("carol@example.com", "bob@example.org"), "bob@example.org, carol@example.com");
}

}  // namespace

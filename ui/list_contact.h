// ListContact: the Contact List dialog that the message page's To button opens. Lists the contact
// file's people (frontend/contact_choice.h says how each is shown); OK puts the chosen ones in
// front of the page's To text, Delete Address removes them from the file.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>

class CMsgPage;
class QListWidget;

class ListContact : public QDialog {
  Q_OBJECT
 public:
  explicit ListContact(CMsgPage* page);

  void accept() override;

 private:
  void Fill();
  void DeleteAddress();

  CMsgPage* page_;
  QListWidget* list_;
};

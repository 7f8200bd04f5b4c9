// ListContact: the Contact List dialog that the message page's To button opens. Lists the contact
// file's people (frontend/contact_choice.h says how each is shown); OK keeps the chosen ones for
// Chosen (the page puts them in front of its To text), Delete Address removes them from the file.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>

#include <QStringList>

class QListWidget;

class ListContact : public QDialog {
  Q_OBJECT
 public:
  explicit ListContact(QWidget* parent);

  void accept() override;
  // After OK: the chosen addresses, the last listed first (each goes in front of the To text in
  // this order, so the To text lists them in the list's order).
  const QStringList& Chosen() const { return chosen_; }

 private:
  void Fill();
  void DeleteAddress();

  QListWidget* list_;
  QStringList chosen_;
};

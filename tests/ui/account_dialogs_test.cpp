// The account dialogs on the offscreen platform against a real cargolane-server on loopback:
// sign-up outcomes 1000, -1060, -1030 and -530 (no server), the password change with a wrong and
// a right old password, and the account removal that asks first.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "mail_store_env.h"
#include "widget_steps.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "support/server_process.h"
#include "ui/accounts_dlg.h"
#include "ui/change_passwd_dlg.h"
#include "ui/registration_dlg.h"

using testing_support::Exists;

namespace {

// Sends real key events, as a user would. Clearing first makes retyping replace the text:
// "secret1" over "wrong1" does not become "wrong1secret1".
void Type(QWidget* dialog, const char* name, const QString& text) {
  auto* edit = Child<QLineEdit>(dialog, name);
  edit->clear();
  QTest::keyClicks(edit, text);
}

// The password goes into both fields, so they match whatever the caller passes. The dialog is left
// open; the caller clicks OK.
void FillRegistration(QWidget* dialog, const QString& email, const QString& password) {
  Type(dialog, "emailEdit", email);
  Type(dialog, "passwordEdit", password);
  Type(dialog, "repeatEdit", password);
  Type(dialog, "firstNameEdit", "Ann");
  Type(dialog, "lastNameEdit", "Lee");
}

}  // namespace

// The slots run in the order of declaration and build on each other through the one server. The
// first sign-up registers ann with "secret1" and keeps her uid, the outcome rows sign up to that
// account again, and changePassword moves it to "secret2". The local mail store, by contrast, is
// new in each slot. A slot that needs the server belongs before signUpWithoutServer, which stops
// it.
class AccountDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    server_ = std::make_unique<testing_support::ServerProcess>(
        std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server", serverDir_.path());
    // The low scrypt cost keeps password hashing quick. If the start fails, the server's own
    // output becomes the failure message.
    QVERIFY2(server_->Start({"--scrypt-n", "16", "--quiet", "1"}), server_->Output().c_str());
    gCtrlHost = "127.0.0.1";
    // The port is asked of the running server, so this has to follow Start. These connection
    // settings are globals and hold for all slots.
    gCtrlPort = server_->Port("control");
    gSocketTimeout = 5;
    SetProxyHost("0.0.0.0");
    gNeedTunneling = 0;
    gMachineId = "{0123ABCD-0000-0000-0000-000000000012}";
    // The order matters: old TLS state is dropped, the trust anchor is pointed at the file in the
    // server's directory, and only then is TLS initialised with it.
    CtrlSSLResetForTest();
    gTrustAnchorFile = serverDir_.path() + "/ca.pem";
    QCOMPARE(InitCtrlSSL(), 0);
  }

  void signUpThroughTheAccountsDialog() {
    // Starts with no accounts, so whatever is found below was made by the sign-up.
    MailStoreEnv env(std::vector<std::string>{});
    CAccountsDlg accounts(nullptr);
    accounts.show();
    // Set up before the click, which does not return until the registration dialog has closed.
    WhenModal<CRegistrationDlg>([](CRegistrationDlg* dialog) {
      FillRegistration(dialog, "ann@example.net", "secret1");
      ClickOk(dialog);
    });
    QTest::mouseClick(Child<QPushButton>(&accounts, "signUpButton"), Qt::LeftButton);
    QCOMPARE(env.Boxes(), std::vector<std::string>{"Welcome!: Ok, you're ready to make big things happen with Cargolane."});
    QCOMPARE(Child<QTreeWidget>(&accounts, "accountList")->topLevelItemCount(), 1);
    QCOMPARE(gUserCount.load(), 1);  // the engine has it at once
    QVERIFY(Exists(env.root() + "/ann@example.net/Inbox"));
    ClickOk(&accounts);
    QCOMPARE(accounts.result(), int(QDialog::Accepted));
    // Read back from disk, to show that the account was saved and not merely listed in the dialog.
    AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
    QCOMPARE(list->count, 1);
    QCOMPARE(Q(list->accounts[0]->account), QStringLiteral("ann@example.net/PC"));
    QVERIFY(!list->accounts[0]->uid.empty());
    // Kept for signUpOutcomes and changePassword, which need the uid the service gave to this
    // account.
    uid_ = list->accounts[0]->uid;
  }

  // Both rows use the address registered by the slot before; only the password differs. The
  // matching one counts as a successful sign-up, the other is refused.
  void signUpOutcomes_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("box");
    QTest::newRow("existing account, same password (-1060)")
        << "secret1" << true << "Welcome!: Ok, you're ready to make big things happen with Cargolane.";
    QTest::newRow("existing account, other password (-1030)")
        << "wrong1" << false << "Error: We don't recognize that account or password. Please re-enter";
  }
  void signUpOutcomes() {
    QFETCH(QString, password);
    QFETCH(bool, closes);
    QFETCH(QString, box);
    // The store is empty again, so the account is known to the service but not to this client.
    MailStoreEnv env(std::vector<std::string>{});
    AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
    CRegistrationDlg dialog(list.get(), nullptr);
    dialog.show();
    FillRegistration(&dialog, "ann@example.net", password);
    ClickOk(&dialog);
    // Checked first, because the next line reads element 0.
    QCOMPARE(env.Boxes().size(), size_t(1));
    QCOMPARE(Q(env.Boxes()[0]), box);
    QCOMPARE(dialog.result() == QDialog::Accepted, closes);
    QCOMPARE(list->count, closes ? 1 : 0);
    // The same uid as at the first sign-up: the existing account was joined, not a second one
    // created.
    if (closes) QCOMPARE(list->accounts[0]->uid, uid_);
    // Refused: the dialog keeps what was typed.
    if (!closes) QCOMPARE(Child<QLineEdit>(&dialog, "emailEdit")->text(), QStringLiteral("ann@example.net"));
  }

  void changePassword() {
    MailStoreEnv env(std::vector<std::string>{});
    {
      AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
      // The account is entered by hand with the uid from the sign-up, so that the service
      // recognises it, then saved and loaded into the engine. The end of this test checks both
      // copies.
      QCOMPARE(AddAccount(list.get(), "ann@example.net/PC", "ann@example.net", "secret1", uid_.c_str()), 0);
      QCOMPARE(SaveAccounts(list.get()), 0);
      LoadUsers(list.get());
    }
    // A wrong old password: the service refuses, and the dialog stays open with the three fields
    // as typed; correcting the old one is enough.
    bool stayed = false;
    // The callback only records what it sees, and the checks follow after the dialog has closed. A
    // failing QCOMPARE inside the lambda would leave just the lambda, with the modal dialog still
    // open.
    bool kept = false;
    std::vector<std::string> afterWrong;
    WhenModal<CChangePasswdDlg>([&](CChangePasswdDlg* dialog) {
      Type(dialog, "oldPasswordEdit", "wrong1");
      Type(dialog, "newPasswordEdit", "secret2");
      Type(dialog, "repeatPasswordEdit", "secret2");
      ClickOk(dialog);
      // Copied before ClearBoxes, so that the final list holds the success message alone.
      afterWrong = env.Boxes();
      stayed = dialog->isVisible();
      kept = Child<QLineEdit>(dialog, "oldPasswordEdit")->text() == "wrong1" &&
             Child<QLineEdit>(dialog, "newPasswordEdit")->text() == "secret2" &&
             Child<QLineEdit>(dialog, "repeatPasswordEdit")->text() == "secret2";
      env.ClearBoxes();
      // Only the old password is typed again; this second OK relies on the dialog having kept both
      // new ones.
      Type(dialog, "oldPasswordEdit", "secret1");
      ClickOk(dialog);
    });
    // Blocks until the dialog closes, so the recorded values are complete on the next line.
    RunChangePassword(nullptr);
    QCOMPARE(afterWrong, std::vector<std::string>{"Cargolane: Your password is wrong."});
    QVERIFY(stayed);
    QVERIFY(kept);
    QCOMPARE(env.Boxes(), std::vector<std::string>{"Cargolane: Password successfully changed."});
    {
      AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
      // The new password has to reach both the saved file and the credentials the engine holds in
      // memory.
      QCOMPARE(Q(list->accounts[0]->password), Q("secret2"));
      std::string uid, password;
      QCOMPARE(GetUserCredentials("ann@example.net/PC", &uid, &password), 1);
      QCOMPARE(Q(password), Q("secret2"));
    }
    // The new password is the one the service knows now.
    env.ClearBoxes();
    // An account list from another path stands for a client that does not know the account.
    // Signing up to an existing account succeeds only with its current password, so acceptance
    // proves that the service stored "secret2".
    AccountListPtr fresh = LoadAccounts(env.Path("other").c_str(), kAccountFileName);
    CRegistrationDlg dialog(fresh.get(), nullptr);
    dialog.show();
    FillRegistration(&dialog, "ann@example.net", "secret2");
    ClickOk(&dialog);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }

  void passwordFieldsChecked() {
    MailStoreEnv env({"ann@example.net"});
    AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
    CChangePasswdDlg dialog(list.get(), nullptr);
    dialog.show();
    // Three different values: the one box shown is about "b" and "c" not matching, and nothing is
    // said of the old password.
    Type(&dialog, "oldPasswordEdit", "a");
    Type(&dialog, "newPasswordEdit", "b");
    Type(&dialog, "repeatPasswordEdit", "c");
    ClickOk(&dialog);
    QCOMPARE(env.Boxes(), std::vector<std::string>{"Validate Registration Information: Sorry, your new passwords "
                                                   "are not the same. Please re-enter them"});
    QVERIFY(dialog.isVisible());
  }

  void removalAsksFirst() {
    MailStoreEnv env({"ann@example.net", "bob@example.org"});
    CAccountsDlg accounts(nullptr);
    accounts.show();
    auto* view = Child<QTreeWidget>(&accounts, "accountList");
    view->setCurrentItem(view->topLevelItem(0));
    // The first round answers No: the question is shown and both accounts stay.
    env.Answer({KT_IDNO});
    QTest::mouseClick(Child<QPushButton>(&accounts, "removeButton"), Qt::LeftButton);
    QCOMPARE(env.Boxes(),
             std::vector<std::string>{"Cargolane: Remove the account ann@example.net and delete all of its messages?"});
    // The second button, No, is the default, so pressing Enter keeps the messages.
    QCOMPARE(env.Flags(), std::vector<int>{KT_MB_YESNO | KT_MB_DEFBUTTON2});
    QCOMPARE(view->topLevelItemCount(), 2);
    // Selected again, so that the second round does not depend on what the refused removal did to
    // the selection.
    view->setCurrentItem(view->topLevelItem(0));
    env.Answer({KT_IDYES});
    QTest::mouseClick(Child<QPushButton>(&accounts, "removeButton"), Qt::LeftButton);
    QCOMPARE(view->topLevelItemCount(), 1);
    // Yes takes the account out of the list only; its directory stays until the dialog is
    // accepted.
    QVERIFY(Exists(env.root() + "/ann@example.net"));
    accounts.close();  // closing counts as OK
    QCOMPARE(accounts.result(), int(QDialog::Accepted));
    QVERIFY(!Exists(env.root() + "/ann@example.net"));
    QVERIFY(Exists(env.root() + "/bob@example.org/Inbox"));
  }

  void signUpWithoutServer() {
    // Nothing starts the server again, so later slots have to do without it. The address is new,
    // so no earlier sign-up can affect the outcome.
    server_->Stop();
    MailStoreEnv env(std::vector<std::string>{});
    AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
    CRegistrationDlg dialog(list.get(), nullptr);
    dialog.show();
    FillRegistration(&dialog, "carol@example.com", "secret3");
    ClickOk(&dialog);
    QCOMPARE(env.Boxes(), std::vector<std::string>{
                              "Error: Sorry, it seems there is a problem with your network. Please retry later."});
    QVERIFY(dialog.result() != QDialog::Accepted);
    // A failed sign-up leaves no half-made account in the list.
    QCOMPARE(list->count, 0);
  }

  void cleanupTestCase() {
    server_.reset();
    CtrlSSLResetForTest();
  }

 private:
  // Declared before server_ and so destroyed after it: the directory outlasts the process that
  // works in it.
  testing_support::Sandbox serverDir_;
  std::unique_ptr<testing_support::ServerProcess> server_;
  // Empty until signUpThroughTheAccountsDialog has run, so the slots that read it cannot be run on
  // their own.
  std::string uid_;
};

QTEST_MAIN(AccountDialogsTest)

#include "account_dialogs_test.moc"

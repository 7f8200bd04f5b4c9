// The main window on the offscreen platform with a mail store made by each test: the folder
// tree, the message list (columns, texts, bold rows, sorting, Delete Mail), the status bar
// counts, Send & Receive, the close box, the placement file and the engine's boxes.
#include <QAction>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QSplitter>
#include <QMessageBox>
#include <QTimer>
#include <QTreeView>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/engine_ops.h"
#include "frontend/message_list.h"
#include "support/mail_store_builder.h"
#include "ui/detail_view.h"
#include "ui/folder_tree_model.h"
#include "ui/main_frame.h"
#include "ui/message_list_model.h"
#include "ui/nav_view.h"
#include "ui/system_tray.h"
#include "ui/top_view.h"
#include "ui/ui_message_box.h"
#include "ui/ui_test_env.h"

using namespace testing_support;

namespace {

// Drives a CMainFrame in process against a small mail store on disk and reads the results back
// through Qt models, actions and widgets. Tests that open the frame write the account file, and in
// most cases the jobs, before building it, then pick a folder by its numeric id in the tree. That
// choice flows on to the list model, the count text and the message view. Engine state such as
// gMsgNumChanged, gUserCount and the service address lives in process-wide globals, so a test sets
// what it needs and several put it back at the end. Boxes are recorded and answered by boxes_,
// except where the test installs the Qt ones.
constexpr const char* kAnn = "ann@example.net";
constexpr const char* kBob = "bob@example.org";

class MainWindowTest : public ui_test::DesktopTest {
 protected:
  // The change counter is a global that outlives a test. A count left by an earlier test would be
  // taken for news by the first timer tick here.
  void SetUp() override {
    DesktopTest::SetUp();
    gMsgNumChanged = 0;
  }

  // The tree's labels, indented by depth.
  static std::vector<std::string> TreeLabels(QAbstractItemModel* m, const QModelIndex& parent = {}, int depth = 0) {
    std::vector<std::string> out;
    for (int r = 0; r < m->rowCount(parent); ++r) {
      const QModelIndex at = m->index(r, 0, parent);
      out.push_back(std::string(depth, ' ') + at.data().toString().toStdString());
      // Children follow their parent directly, so the result is the tree read from top to bottom.
      // With ann as the first account, entry 3 is her InBox: root, Drafts, account, InBox.
      for (const std::string& child : TreeLabels(m, at, depth + 1)) out.push_back(child);
    }
    return out;
  }
  // Reads the rows in the model's present order, so a sort done by clicking a header shows up
  // here. Hidden columns can be read too, which is how tests get the job names in column 0.
  static std::vector<std::string> Column(QAbstractItemModel* m, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->index(r, column).data().toString().toStdString());
    return out;
  }
  // Starts at 1 because column 0 holds the job's directory name, which the view hides. A model
  // with no columns gives an empty list.
  static std::vector<std::string> Headers(QAbstractItemModel* m) {
    std::vector<std::string> out;
    for (int c = 1; c < m->columnCount(); ++c) out.push_back(m->headerData(c, Qt::Horizontal).toString().toStdString());
    return out;
  }
  static void ClickHeader(CTopView* top, int column) {
    QHeaderView* h = top->header();
    // Mouse events of a scroll area belong to its viewport, and the section's position is asked
    // for in viewport coordinates, so the click still lands after scrolling. The 5 pixels put it
    // inside the section rather than on its border.
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(column) + 5, h->height() / 2));
  }
  // Keyboard focus counts only in the active window. Tests that check hasFocus, send keys or
  // expect Delete Mail to be enabled need this before they go on.
  void ShowActive(CMainFrame* frame) {
    frame->show();
    QApplication::setActiveWindow(frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  }
  void Job(const std::string& email, const std::string& folder, const std::string& name, const char* subject,
           uint32_t flags, time_t when, int32_t size = 0) {
    TestJob j;
    j.email = email;
    j.folder = folder;
    j.name = name;
    // The folder decides the direction. In Inbox and Incoming the account receives from carol;
    // elsewhere the account itself is the sender and dave the first receiver. Erin is the second
    // receiver in both cases.
    j.sender = folder == "Inbox" || folder == "Incoming" ? "carol@example.com" : email;
    j.receivers = {folder == "Inbox" || folder == "Incoming" ? email : "dave@example.com", "erin@example.com"};
    j.subject = subject;
    j.stateFlags = flags;
    j.when = when;
    j.fileSize = size;
    // Calling Job again with the same folder and name updates that job. The two-account test uses
    // this to turn unread messages (flags 0) into read ones (flags 1).
    MakeTestJob(root_, j);
  }
};

TEST_F(MainWindowTest, FolderTreeWithoutAccounts) {
  WriteAccountFile(root_, {});
  CMainFrame frame;
  EXPECT_EQ(frame.objectName(), "CargolaneClass");
  EXPECT_EQ(TreeLabels(frame.NavView()->model()), (std::vector<std::string>{"Cargo Lane", " Drafts"}));
  // The root is selected: the list has no columns, the count pane is empty.
  EXPECT_EQ(frame.TopView()->model()->columnCount(), 0);
  EXPECT_EQ(frame.CountsText(), "");
}

TEST_F(MainWindowTest, FolderTreeOfTwoAccountsWithUnreadKeepsItsSelection) {
  WriteAccountFile(root_, {{kAnn}, {kBob, "2"}});
  Job(kAnn, "Inbox", "J1", "One", 0, LocalTime(2026, 3, 7, 9, 5));
  Job(kAnn, "Inbox", "J2", "Two", 0, LocalTime(2026, 3, 7, 9, 6));
  Job(kBob, "Outgoing", "Q1", "Big", 0, LocalTime(2026, 3, 7, 9, 7), 1234567);
  CMainFrame frame;
  QAbstractItemModel* tree = frame.NavView()->model();
  // The number after InBox counts unread messages and is left out when there are none, as for bob.
  // His outgoing job also has flags 0 but adds no number to Sending.
  EXPECT_EQ(TreeLabels(tree), (std::vector<std::string>{"Cargo Lane", " Drafts", " ann@example.net", "  InBox (2)",
                                                         "  Sent", "  Receiving", "  Sending", " bob@example.org",
                                                         "  InBox", "  Sent", "  Receiving", "  Sending"}));
  // The ids the account file gives: accounts 100, 200, folders + 1 .. + 4, drafts 300.
  EXPECT_EQ(tree->index(0, 0).data(FolderTreeModel::kIdRole).toLongLong(), 0);
  EXPECT_EQ(tree->index(0, 0, tree->index(0, 0)).data(FolderTreeModel::kIdRole).toLongLong(), 300);
  const QModelIndex bob = tree->index(2, 0, tree->index(0, 0));
  EXPECT_EQ(bob.data(FolderTreeModel::kIdRole).toLongLong(), 200);
  // Rows count from 0 while the folder part of the id counts from 1, so row 3, Sending, is 200 + 4
  // = 204. The list model names the same folder by its directory, "Outgoing".
  EXPECT_EQ(tree->index(3, 0, bob).data(FolderTreeModel::kIdRole).toLongLong(), 204);

  ASSERT_TRUE(frame.NavView()->SelectId(204));
  EXPECT_EQ(frame.TopView()->Model()->Folder(), "Outgoing");
  EXPECT_EQ(frame.CountsText(), "1 Message(s)");  // one's own outgoing message is not unread
  // Both InBox messages read, then the engine reports a change: the rebuild keeps bob's Sending.
  Job(kAnn, "Inbox", "J1", "One", 1, LocalTime(2026, 3, 7, 9, 5));
  Job(kAnn, "Inbox", "J2", "Two", 1, LocalTime(2026, 3, 7, 9, 6));
  // The store on disk changes first and the counter second, since the timer step looks at the disk
  // only in answer to the counter. Calling the step directly saves waiting for the timer, and it
  // must leave the counter at 0.
  gMsgNumChanged = 2;
  frame.OnChangeTimer();
  EXPECT_EQ(gMsgNumChanged.load(), 0);
  EXPECT_EQ(TreeLabels(tree)[3], "  InBox");
  // The selection is compared by id because a QModelIndex taken before the rebuild can't be relied
  // on afterwards.
  EXPECT_EQ(frame.NavView()->currentIndex().data(FolderTreeModel::kIdRole).toLongLong(), 204);
  EXPECT_EQ(frame.TopView()->Model()->Email(), kBob);
  EXPECT_EQ(frame.TopView()->Model()->Folder(), "Outgoing");
}

TEST_F(MainWindowTest, InboxListColumnsTextsBoldRowsAndSortingBothWays) {
  WriteAccountFile(root_, {{kAnn}});
  // The three dates lie in different years on purpose. As month-first text they would sort
  // 01/02/2027, 03/07/2026, 12/24/2025, the exact reverse of their order in time, so a list that
  // sorted the shown text would fail the first click below.
  const time_t early = LocalTime(2025, 12, 24, 18, 30);
  const time_t middle = LocalTime(2026, 3, 7, 9, 5);
  const time_t late = LocalTime(2027, 1, 2, 10, 0);
  Job(kAnn, "Inbox", "J1", "Photos", 1, middle);
  Job(kAnn, "Inbox", "J2", nullptr, 0, late);  // no letter: "[Not known]"
  Job(kAnn, "Inbox", "J3", "Accounts", 0, early);
  CMainFrame frame;
  ShowActive(&frame);
  ASSERT_TRUE(frame.NavView()->SelectId(101));
  CTopView* top = frame.TopView();
  QAbstractItemModel* list = top->model();
  EXPECT_EQ(Headers(list), (std::vector<std::string>{"From", "Subject", "Date"}));
  EXPECT_TRUE(top->isColumnHidden(0));
  EXPECT_EQ(frame.CountsText(), "3 Message(s), 2 unread");

  ClickHeader(top, 3);  // oldest first
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"J3", "J1", "J2"}));
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"Accounts", "Photos", "[Not known]"}));
  EXPECT_EQ(Column(list, 3), (std::vector<std::string>{ListTimeText(early), ListTimeText(middle), ListTimeText(late)}));
  EXPECT_EQ(Column(list, 1)[0], "carol@example.com");
  EXPECT_EQ(ListTimeText(middle), "03/07/2026 09:05");
  ClickHeader(top, 3);  // newest first
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"J2", "J1", "J3"}));
  // A click on another column starts ascending again, whatever the last column's direction was.
  // "[" comes after the capital letters in character order, which puts "[Not known]" behind
  // "Photos".
  ClickHeader(top, 2);  // subjects as text, ascending
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"Accounts", "Photos", "[Not known]"}));
  ClickHeader(top, 2);
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"[Not known]", "Photos", "Accounts"}));

  // Unread rows bold and dark blue; the read one in the default font and colour.
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const QModelIndex at = list->index(r, 1);
    // The read message is found by its name in column 0, so the loop holds for whatever order the
    // last click left.
    const bool unread = list->index(r, 0).data().toString() != "J1";
    // A read row returns no font at all, which makes the view fall back to its own. An ordinary
    // font returned here would fail the check.
    EXPECT_EQ(at.data(Qt::FontRole).isValid(), unread);
    if (unread) {
      EXPECT_EQ(at.data(Qt::FontRole).value<QFont>().weight(), QFont::Black);
      EXPECT_EQ(at.data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 192));
    }
  }
  // The first row is shown in the message view; a click shows another.
  EXPECT_EQ(frame.DetailView()->ShownDir(), "J2");
  // The target is taken from column 1 because hidden column 0 has no visible rectangle to click.
  // After the descending subject sort, row 2 is "Accounts", which is J3.
  QTest::mouseClick(top->viewport(), Qt::LeftButton, {}, top->visualRect(list->index(2, 1)).center());
  EXPECT_EQ(frame.DetailView()->ShownDir(), "J3");
}

TEST_F(MainWindowTest, TransferFolderColumnsAndAccountNode) {
  WriteAccountFile(root_, {{kAnn}});
  Job(kAnn, "Outgoing", "Q1", "Big", 0, LocalTime(2026, 3, 7, 9, 7), 1234567);
  CMainFrame frame;
  ASSERT_TRUE(frame.NavView()->SelectId(104));
  QAbstractItemModel* list = frame.TopView()->model();
  EXPECT_EQ(Headers(list), (std::vector<std::string>{"Total", "Processed", "Time started"}));
  EXPECT_EQ(Column(list, 1), std::vector<std::string>{"1,234,567"});
  // The engine holds no such job: "???" with why it waits (not yet announced), drawn without a bar.
  EXPECT_EQ(Column(list, 2), std::vector<std::string>{"??? (queued)"});
  EXPECT_EQ(list->index(0, 2).data(MessageListModel::kPercentRole).toInt(), -1);
  EXPECT_EQ(frame.CountsText(), "1 Message(s)");
  // This job has flags 0 like an unread message, but the account sent it itself. The Incoming job
  // below has the same flags and does count as unread.
  EXPECT_FALSE(list->index(0, 1).data(MessageListModel::kUnreadRole).toBool());
  // "Incoming" names each download's sender in a fourth column, and tells a screen reader which
  // rows are unread.
  Job(kAnn, "Incoming", "2001", nullptr, 0, LocalTime(2026, 3, 7, 9, 8), 4096);
  // The download was written while the frame was already open and the change counter was not
  // touched. Selecting the folder is enough to load what is on disk at that moment.
  ASSERT_TRUE(frame.NavView()->SelectId(103));
  EXPECT_EQ(Headers(list), (std::vector<std::string>{"Total", "Processed", "Time started", "From"}));
  EXPECT_EQ(Column(list, 4), std::vector<std::string>{"carol@example.com"});
  EXPECT_EQ(list->index(0, 1).data(Qt::AccessibleDescriptionRole).toString(), "unread");
  EXPECT_GT(frame.TopView()->columnWidth(4), 50);
  // The account node: no columns, no rows, an empty count pane.
  ASSERT_TRUE(frame.NavView()->SelectId(100));
  EXPECT_EQ(list->columnCount(), 0);
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_EQ(frame.CountsText(), "");
  // An empty folder still reports a count of 0, while a node that is no folder leaves the pane
  // blank. Keep the two cases apart when changing the count text.
  ASSERT_TRUE(frame.NavView()->SelectId(102));
  EXPECT_EQ(frame.CountsText(), "0 Message(s)");
}

TEST_F(MainWindowTest, DeleteInInboxAsksNothingAndSelectsTheNextRow) {
  WriteAccountFile(root_, {{kAnn}});
  for (int i = 0; i < 6; ++i) {
    // Only J5 is unread, and the dates run from January 1 to 6, so sorting by date puts J0 to J5
    // in rows 0 to 5.
    Job(kAnn, "Inbox", "J" + std::to_string(i), "S", i == 5 ? 0 : 1, LocalTime(2026, 1, 1 + i, 8, 0));
  }
  CMainFrame frame;
  ShowActive(&frame);
  ASSERT_TRUE(frame.NavView()->SelectId(101));
  CTopView* top = frame.TopView();
  ClickHeader(top, 3);
  QAbstractItemModel* list = top->model();
  ASSERT_EQ(Column(list, 0), (std::vector<std::string>{"J0", "J1", "J2", "J3", "J4", "J5"}));
  top->selectionModel()->clear();
  // The rows are deliberately not adjacent. Once row 2 is gone J5 sits in row 4, so a deletion
  // that went on using the old row numbers would miss it.
  for (int r : {2, 5}) top->selectionModel()->select(list->index(r, 1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  top->setFocus();
  QAction* del = frame.Action(ID_DELETE_MAIL);
  // The enabled state follows the focus only after the event loop has run, so it is polled instead
  // of read once.
  ASSERT_TRUE(ui_test::WaitUntil([&] { return del->isEnabled(); }, 5)) << "Delete Mail stays disabled in the list";
  // Cleared just before the command so that the value checked later comes from the deletion alone.
  gMsgNumChanged = 0;
  del->trigger();
  EXPECT_TRUE(boxes_.Boxes().empty());
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"J0", "J1", "J3", "J4"}));
  EXPECT_FALSE(Exists(root_ + "/" + kAnn + "/Inbox/J2"));
  EXPECT_FALSE(Exists(root_ + "/" + kAnn + "/Inbox/J5"));
  EXPECT_TRUE(Exists(root_ + "/" + kAnn + "/Inbox/J3"));
  // The former row 3 is now row 2 and selected; one unread message was deleted.
  EXPECT_EQ(top->SelectedRow(), 2);
  EXPECT_EQ(frame.DetailView()->ShownDir(), "J3");
  EXPECT_EQ(gMsgNumChanged.load(), 1);
  // Delete Mail is the list's: with the focus in the tree it is disabled.
  frame.NavView()->setFocus();
  EXPECT_TRUE(ui_test::WaitUntil([&] { return !del->isEnabled(); }, 5));
}

TEST_F(MainWindowTest, DeleteInIncomingAsksAndNoChangesNothing) {
  WriteAccountFile(root_, {{kAnn}});
  // The name is larger than 9223372036854775807, the signed 64-bit maximum, so code that passed it
  // through a signed number could not find the directory again.
  Job(kAnn, "Incoming", "12345678901234567890", nullptr, 0, LocalTime(2026, 3, 7, 9, 7), 5000);
  CMainFrame frame;
  ShowActive(&frame);
  ASSERT_TRUE(frame.NavView()->SelectId(103));
  CTopView* top = frame.TopView();
  ASSERT_EQ(top->model()->rowCount(), 1);
  top->selectionModel()->select(top->model()->index(0, 1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  top->setFocus();
  // The answer has to be set beforehand, because the question is asked and answered inside
  // DeleteMail, before it returns. A refusal makes the call return 0.
  boxes_.Answer(KT_IDNO);
  EXPECT_EQ(top->DeleteMail(), 0);
  const auto boxes = boxes_.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Do you really want to delete the transferring mails?");
  EXPECT_EQ(boxes[0].caption, "Warning");
  // The second button, No, is the default, so pressing Enter without reading keeps the transfers.
  EXPECT_EQ(boxes[0].flags, KT_MB_YESNO | KT_MB_DEFBUTTON2);
  EXPECT_EQ(top->model()->rowCount(), 1);
  EXPECT_TRUE(Exists(root_ + "/" + kAnn + "/Incoming/12345678901234567890/info"));
}

TEST_F(MainWindowTest, SendAndReceiveIsIgnoredForTwoSeconds) {
  WriteAccountFile(root_, {{kAnn}});
  CMainFrame frame;
  QAction* sr = frame.Action(ID_SEND_RECEIVE);
  // Both command ids lead to the same QAction, so disabling one disables the other as well.
  EXPECT_EQ(frame.Action(ID_SYNC_FOLDERS), sr);
  // At creation the busy-until time is now: enabled from the next second on.
  ASSERT_TRUE(ui_test::WaitUntil([&] { frame.OnChangeTimer(); return sr->isEnabled(); }, 3));
  gUsers[0].nextCheck = 0;
  gUserCount = 0;
  sr->trigger();
  const uint32_t until = frame.BusyUntil();
  EXPECT_FALSE(sr->isEnabled());
  sr->trigger();  // ignored: the command is disabled
  // Triggering a disabled QAction does nothing, so the second trigger must not push the busy time
  // further out.
  EXPECT_EQ(frame.BusyUntil(), until);
  EXPECT_FALSE(frame.findChild<QLabel*>("animationPane")->movie() == nullptr);
  EXPECT_TRUE(ui_test::WaitUntil([&] { return sr->isEnabled(); }, 5));
  // The command returns only when the clock is strictly past the stored second: with a busy time
  // of 102 it is enabled from 103 on.
  EXPECT_GT(static_cast<uint32_t>(time(nullptr)), until);
  EXPECT_TRUE(frame.findChild<QLabel*>("animationPane")->movie() == nullptr);
}

TEST_F(MainWindowTest, CloseBoxKeepsTheClientAndPlacementIsKept) {
  WriteAccountFile(root_, {{kAnn}});
  {
    // The inner scope destroys this frame before the placement file is read and rewritten, so it
    // cannot interfere with the second frame.
    CMainFrame frame;
    frame.setGeometry(40, 50, 900, 600);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    // The close box: the offscreen desktop has neither a notification area nor a task bar, so the
    // window stays within reach, and the status bar says why.
    frame.close();
    QTest::qWait(50);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.isMinimized());
    EXPECT_TRUE(frame.Prompt().contains("no notification area or task bar")) << frame.Prompt().toStdString();
    EXPECT_FALSE(Exists(root_ + "/Cargolane.ini"));
    EXPECT_FALSE(frame.Action(ID_MAXIMIZE)->isEnabled());  // nothing to bring back
    frame.Action(ID_MINIMIZE)->trigger();  // asked for: minimised, and Maximize brings it back
    QTest::qWait(50);
    EXPECT_TRUE(frame.Action(ID_MAXIMIZE)->isEnabled());
    frame.Action(ID_MAXIMIZE)->trigger();
    EXPECT_FALSE(frame.isMinimized());
    frame.Action(ID_APP_EXIT)->trigger();  // Exit: closes for good and writes the placement
  }
  const std::string saved = ReadFile(root_ + "/Cargolane.ini");
  ASSERT_FALSE(saved.empty());
  int v[8];
  // The first four numbers are left, top, right and bottom edges, so width and height come out as
  // differences and the check doesn't depend on where the window was placed. The array is
  // uninitialised, hence the test that all eight were read.
  ASSERT_EQ(sscanf(saved.c_str(), "%d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), 8);
  EXPECT_EQ(v[2] - v[0], 900);
  EXPECT_EQ(v[3] - v[1], 600);
  // Gives 830 - 30 = 800 by 640 - 40 = 600. The fifth number, 150, is the first pane of the outer
  // splitter and the seventh, 120, the first pane of the inner one.
  WriteFile(root_ + "/Cargolane.ini", "30 40 830 640 150 10 120 10 ");
  CMainFrame again;
  EXPECT_EQ(again.geometry().width(), 800);
  EXPECT_EQ(again.geometry().height(), 600);
  // The saved pane sizes stay through the showing and later resizes.
  again.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
  again.resize(1000, 700);
  QTest::qWait(50);
  auto* outer = again.findChild<QSplitter*>("outerSplitter");
  auto* inner = again.findChild<QSplitter*>("innerSplitter");
  ASSERT_TRUE(outer && inner);
  EXPECT_EQ(outer->sizes().value(0), 150);
  EXPECT_EQ(inner->sizes().value(0), 120);
}

// The service down: the status bar says so with the time of the next try and the queued row says
// why it waits; once something answers at the service's address again, the pane goes and the
// engine is asked to scan its jobs at once (the queued message is announced without waiting for
// the periodic scan).
TEST_F(MainWindowTest, AnOutageIsShownAndTheReturnAsksForAJobScan) {
  WriteAccountFile(root_, {{kAnn}});
  Job(kAnn, "Outgoing", "Q1", "Queued", 0, LocalTime(2026, 3, 7, 9, 7), 100);
  // A free loopback port, nothing listening on it for now.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 from the zeroed address lets the kernel choose a free one, and getsockname reads it
  // back. Staying bound without listening keeps the port reserved while connections to it are
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  gCtrlHost = "127.0.0.1";
  gCtrlPort = ntohs(a.sin_port);
  gNeedTunneling = 0;
  // Starts the scan request from a known 0, so that the 1 seen after the service returns can only
  // have been set during this test.
  ClearNeedSync();
  CMainFrame frame;
  ShowActive(&frame);
  ASSERT_TRUE(frame.NavView()->SelectId(104));
  auto* pane = frame.findChild<QLabel*>("servicePane");
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(ui_test::WaitUntil([&] { return pane->isVisible(); }, 10));
  const std::string text = pane->text().toStdString();
  // Searching backwards from position 0 is a prefix test. The time that follows the prefix changes
  // from run to run and is not compared.
  EXPECT_EQ(text.rfind("The service at 127.0.0.1:" + std::to_string(gCtrlPort.load()) + " cannot be reached; next try at ", 0),
            0u)
      << text;
  EXPECT_EQ(Column(frame.TopView()->model(), 2), std::vector<std::string>{"??? (waiting for the service)"});
  EXPECT_EQ(GetNeedSync(), 0);
  // The service is back.
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(ui_test::WaitUntil([&] { return !pane->isVisible(); }, 15)) << pane->text().toStdString();
  EXPECT_EQ(GetNeedSync(), 1);
  EXPECT_EQ(Column(frame.TopView()->model(), 2), std::vector<std::string>{"??? (queued)"});
  close(fd);
  ClearNeedSync();
}

TEST_F(MainWindowTest, EngineBoxFromAnotherThreadWaitsWhileTheWindowsRun) {
  InstallUiMessageBoxes();
  // Atomic because the engine thread writes it while the window thread reads it. The plain
  // variables are touched only by timers and code on the window thread.
  std::atomic<int> answer{0};
  std::atomic<bool> asked{false};
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  // The box runs its own event loop; the timers below run inside it, as a person's clicks would.
  QString text;
  bool noIsDefault = false;
  bool onTop = false;
  int ticksWhileShown = -1;
  int answerWhileShown = -1;
  int seenAt = -1;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // The first sighting only records the box and returns. The click comes at least 10 ticks of 20
    // ms later: first seen at tick 7, it is answered at tick 17 or after, which leaves time to see
    // that the event loop keeps running.
    if (seenAt < 0) {
      seenAt = ticks;
      text = box->text();
      noIsDefault = static_cast<QAbstractButton*>(box->defaultButton()) == box->button(QMessageBox::No);
      onTop = box->windowFlags() & Qt::WindowStaysOnTopHint;
      return;
    }
    if (ticks - seenAt < 10) return;
    ticksWhileShown = ticks - seenAt;
    answerWhileShown = answer.load();
    // Yes is not the default button, so a result of KT_IDYES shows that this click reached the
    // engine thread.
    box->button(QMessageBox::Yes)->click();
  });
  watcher.start(10);
  std::thread engine([&] {
    asked = true;
    answer = EngineAskBox("Go on?", "Message", KT_MB_YESNO | KT_MB_DEFBUTTON2);
  });
  // The box lives on this thread, so it has to keep running events. Joining the engine thread
  // straight away would deadlock, each side waiting for the other.
  const bool answered = ui_test::WaitUntil([&] { return answer.load() != 0; }, 20);
  if (!answered) {
    // Dismissing the box gives the engine thread its answer; otherwise the join below would never
    // return.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
  }
  engine.join();
  SetMessageBoxHandler(nullptr);
  // Asserted only after the join and the handler reset. A failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole process.
  ASSERT_TRUE(answered);
  EXPECT_EQ(text, "Go on?");
  EXPECT_TRUE(noIsDefault);
  EXPECT_TRUE(onTop);
  EXPECT_GE(ticksWhileShown, 10) << "the event loop stopped while the engine thread waited";
  EXPECT_EQ(answerWhileShown, 0) << "the engine thread did not wait for the answer";
  EXPECT_EQ(answer.load(), KT_IDYES);
}

TEST_F(MainWindowTest, CheckQuotaShowsEveryAccountsQuota) {
  WriteAccountFile(root_, {{kAnn}, {kBob, "2"}});
  CMainFrame frame;
  gUserCount = 2;
  gUsers[0].email = kAnn;
  gUsers[1].email = kBob;
  gUsers[0].quota = 1048576;
  // The shown figure is the quota divided by 1024 * 1024: 1048576 gives 1.000 and 524288 gives
  // 0.500.
  gUsers[1].quota = 524288;
  frame.Action(ID_CHECK_QUOTA)->trigger();
  const auto boxes = boxes_.Boxes();
  // Reset before the first ASSERT, which may leave the test early and would otherwise hand two
  // accounts on to the next one.
  gUserCount = 0;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Remaining Quota");
  EXPECT_EQ(boxes[0].text, "ann@example.net: 1.000 GB\nbob@example.org: 0.500 GB\n");
}

TEST_F(MainWindowTest, AboutShowsTheVersionWithTheBuildNumber) {
  WriteAccountFile(root_, {});
  CMainFrame frame;
  QString version, title;
  // Queued before the command because trigger does not return while the modal dialog is open. The
  // lambda runs inside the dialog's own event loop, reads the fields and closes it, which lets
  // trigger return.
  QTimer::singleShot(0, [&] {
    ui_test::WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 5);
    QWidget* about = QApplication::activeModalWidget();
    if (!about) return;
    title = about->windowTitle();
    if (auto* field = about->findChild<QLineEdit*>("versionField")) version = field->text();
    about->close();
  });
  frame.Action(ID_APP_ABOUT)->trigger();
  EXPECT_EQ(title, "About Cargolane");
  EXPECT_EQ(version, "1.80.1116");
}

TEST_F(MainWindowTest, KeyboardMovesThroughThePanesAndEnterOpensTheMessage) {
  WriteAccountFile(root_, {{kAnn}});
  Job(kAnn, "Inbox", "J1", "Photos", 1, LocalTime(2026, 3, 7, 9, 5));
  CMainFrame frame;
  ShowActive(&frame);
  EXPECT_TRUE(frame.NavView()->hasFocus());
  // Down three times: Drafts, the account, its InBox.
  for (int i = 0; i < 3; ++i) QTest::keyClick(frame.NavView(), Qt::Key_Down);
  EXPECT_EQ(frame.TopView()->Model()->Folder(), "Inbox");
  QTest::keyClick(&frame, Qt::Key_F6);
  EXPECT_TRUE(frame.TopView()->hasFocus());
  QTest::keyClick(&frame, Qt::Key_F6);
  // The focus may rest on the message view or on one of its child widgets, and both count as
  // having reached the pane.
  EXPECT_TRUE(frame.DetailView()->isAncestorOf(QApplication::focusWidget()) || frame.DetailView()->hasFocus());
  QTest::keyClick(&frame, Qt::Key_F6, Qt::ShiftModifier);
  ASSERT_TRUE(frame.TopView()->hasFocus());
  const int before = static_cast<int>(QApplication::topLevelWidgets().size());
  QTest::keyClick(frame.TopView(), Qt::Key_Return);
  QWidget* opened = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != &frame && w->isVisible() && w->windowTitle() == "Photos") opened = w;
  }
  EXPECT_GT(QApplication::topLevelWidgets().size(), before);
  ASSERT_NE(opened, nullptr) << "Enter did not open the message in a window of its own";
  opened->close();
}

TEST_F(MainWindowTest, DroppedFilesStartANewMessage) {
  WriteAccountFile(root_, {{kAnn}});
  WriteFile(sandbox_.Path("notes.txt"), "some notes");
  CMainFrame frame;
  ShowActive(&frame);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(sandbox_.Path("notes.txt")))});
  // Sending events directly bypasses Qt's drag handling, so the enter and the drop are both made
  // by hand. Each event only points to the mime data, which therefore has to outlive them.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&frame, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&frame, &drop);
  QWidget* message = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != &frame && w->isVisible() && w->windowTitle() == "New Message") message = w;
  }
  ASSERT_NE(message, nullptr);
  message->setAttribute(Qt::WA_DeleteOnClose);
  // Removes the window at once, so that later tests don't find it among the top-level widgets.
  delete message;
}

TEST_F(MainWindowTest, EngineChangesRefreshTheListInPlace) {
  WriteAccountFile(root_, {{kAnn}});
  Job(kAnn, "Inbox", "J1", "One", 1, LocalTime(2026, 3, 1, 9, 0));
  Job(kAnn, "Inbox", "J2", "Two", 1, LocalTime(2026, 3, 2, 9, 0));
  Job(kAnn, "Inbox", "J3", "Three", 1, LocalTime(2026, 3, 3, 9, 0));
  CMainFrame frame;
  ShowActive(&frame);
  ASSERT_TRUE(frame.NavView()->SelectId(101));
  CTopView* top = frame.TopView();
  ClickHeader(top, 3);
  ClickHeader(top, 3);  // newest first
  // Row 1 is J2 while the list reads J3, J2, J1. When J4 arrives on top, J2 moves to row 2; a
  // selection kept by row number would end up on J3 instead.
  top->SelectRow(1, false);
  ASSERT_EQ(frame.DetailView()->ShownDir(), "J2");
  // A message arrives; the engine counts the change and the timer rebuilds the tree.
  Job(kAnn, "Inbox", "J4", "Four", 0, LocalTime(2026, 3, 4, 9, 0));
  gMsgNumChanged = 1;
  frame.OnChangeTimer();
  EXPECT_EQ(Column(top->model(), 0), (std::vector<std::string>{"J4", "J3", "J2", "J1"}));
  EXPECT_EQ(top->model()->index(top->SelectedRow(), 0).data().toString(), "J2");
  EXPECT_EQ(frame.DetailView()->ShownDir(), "J2");
  EXPECT_EQ(frame.CountsText(), "4 Message(s), 1 unread");
  EXPECT_EQ(TreeLabels(frame.NavView()->model())[3], "  InBox (1)");
}

TEST_F(MainWindowTest, TrayMenuAndItsDefaultItem) {
  WriteAccountFile(root_, {});
  CMainFrame frame;
  ShowActive(&frame);
  std::vector<std::string> items;
  for (QAction* a : frame.TrayMenu()->actions()) {
    items.push_back(a->isSeparator() ? "-" : a->text().remove('&').toStdString());
  }
  EXPECT_EQ(items, (std::vector<std::string>{"About Cargolane...", "-", "Sync Folders", "-", "Maximize", "Minimize",
                                             "-", "Exit"}));
  // No default item until the window was first hidden or shown by the tray commands.
  EXPECT_EQ(frame.Tray()->DefaultMenuItem(), nullptr);
  EXPECT_FALSE(frame.Action(ID_MAXIMIZE)->isEnabled());
  EXPECT_TRUE(frame.Action(ID_MINIMIZE)->isEnabled());
  frame.Action(ID_MINIMIZE)->trigger();
  QTest::qWait(50);
  // The default item is whichever command undoes the last one: Maximize after minimising, Minimize
  // after bringing the window back.
  EXPECT_EQ(frame.Tray()->DefaultMenuItem(), frame.Action(ID_MAXIMIZE));
  EXPECT_TRUE(frame.Action(ID_MAXIMIZE)->isEnabled());
  EXPECT_FALSE(frame.Action(ID_MINIMIZE)->isEnabled());
  frame.Action(ID_MAXIMIZE)->trigger();
  QTest::qWait(50);
  EXPECT_EQ(frame.Tray()->DefaultMenuItem(), frame.Action(ID_MINIMIZE));
  EXPECT_TRUE(frame.isVisible());
  EXPECT_FALSE(frame.isMinimized());
}

}  // namespace

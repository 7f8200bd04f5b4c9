// The folder map list and editor on the offscreen platform: a map added through the editor, an
// outgoing map naming the first account refused, a non-empty outgoing folder asked about, the
// list saved when closed by its close box, and a change made elsewhere meanwhile kept.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "mail_store_env.h"
#include "widget_steps.h"
#include "store/folder_maps.h"
#include "support/sandbox.h"
#include "ui/desktop_shell.h"
#include "ui/folder_mapping.h"
#include "ui/map_item_dlg.h"

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

}  // namespace

class FolderMapDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void addThroughTheEditorAndSaveOnClose() {
    MailStoreEnv env({"Ann@Example.net"});
    QCOMPARE(ReloadFolderMaps(), 0);
    KTMkDir(env.Path("drop"), 0755);
    WriteFile(env.Path("drop/waiting.txt"), "w");
    SetShellHooksForTest({[&](const QString&) { return Q(env.Path("drop")); }, {}, {}});

    CFolderMapping list(nullptr, 2);
    QCOMPARE(list.windowTitle(), QStringLiteral("Map Outgoing Folders"));
    list.show();
    bool editorSeen = false;
    WhenModal<MapItemDlg>([&](MapItemDlg* editor) {
      editorSeen = true;
      QCOMPARE(editor->windowTitle(), QStringLiteral("Map Outgoing Folder"));
      QTest::mouseClick(Child<QPushButton>(editor, "locateButton"), Qt::LeftButton);
      QCOMPARE(Child<QLineEdit>(editor, "folderEdit")->text(), Q(env.Path("drop")));
      // The first account as receiver, in other letter case: refused.
      QTest::keyClicks(Child<QLineEdit>(editor, "accountsEdit"), "bob@example.org, ann@example.NET");
      ClickOk(editor);
      QVERIFY(editor->isVisible());
      // The folder holds a file: asked, No keeps the editor open.
      Child<QLineEdit>(editor, "accountsEdit")->setText("bob@example.org");
      env.Answer({KT_IDNO});
      ClickOk(editor);
      QVERIFY(editor->isVisible());
      env.Answer({KT_IDYES});
      ClickOk(editor);
    });
    QTest::mouseClick(Child<QPushButton>(&list, "addButton"), Qt::LeftButton);
    QVERIFY(editorSeen);
    const std::vector<std::string> boxes = env.Boxes();
    QCOMPARE(boxes.size(), size_t(3));
    QCOMPARE(Q(boxes[0]),
             QStringLiteral("Validate Mapping: Ann@Example.net can not appear in an outgoing map, please try again."));
    QCOMPARE(Q(boxes[1]).left(48), QStringLiteral("Validate Mapping: There are files in the directo"));
    auto* rows = Child<QTreeWidget>(&list, "mapList");
    QCOMPARE(rows->topLevelItemCount(), 1);
    QCOMPARE(rows->topLevelItem(0)->text(1), QStringLiteral("bob@example.org"));
    QCOMPARE(gOutgoingFolderMaps->count, 0);  // the dialog edits a copy until it closes

    list.close();  // the close box saves like OK
    QCOMPARE(Q(ReadFile(env.root() + "/outgoingFolders.map")), Q(env.Path("drop") + " ==> bob@example.org\n"));
    QCOMPARE(gOutgoingFolderMaps->count, 1);  // and the engine follows at once

    // Remove without a chosen row.
    CFolderMapping again(nullptr, 2);
    again.show();
    Child<QTreeWidget>(&again, "mapList")->clearSelection();
    env.ClearBoxes();
    QTest::mouseClick(Child<QPushButton>(&again, "removeButton"), Qt::LeftButton);
    QCOMPARE(env.Boxes(), std::vector<std::string>{"Information: Please select an item first!"});
    SetShellHooksForTest({});
  }

  // The command line changes the maps while the list is open (it writes the file, and with
  // reloaded the engine re-reads it, as the "maps" wake makes it do): the list's own change, the
  // removal of the map it shows, is saved beside the other change, never over it; nothing the
  // list holds points into the engine's lists.
  void otherChangesWhileTheListIsOpenAreKept_data() {
    QTest::addColumn<bool>("reloaded");
    QTest::newRow("the engine re-reads the file") << true;
    QTest::newRow("the engine has not heard of it") << false;
  }
  void otherChangesWhileTheListIsOpenAreKept() {
    QFETCH(bool, reloaded);
    MailStoreEnv env({"Ann@Example.net"});
    KTMkDir(env.Path("a"), 0755);
    KTMkDir(env.Path("b"), 0755);
    const std::string file = env.root() + "/outgoingFolders.map";
    WriteFile(file, env.Path("a") + " ==> a@example.org\n");
    QCOMPARE(ReloadFolderMaps(), 0);

    CFolderMapping list(nullptr, 2);
    list.show();
    auto* rows = Child<QTreeWidget>(&list, "mapList");
    QCOMPARE(rows->topLevelItemCount(), 1);

    FolderMapListPtr cli = LoadFolderMaps(env.root().c_str(), kOutgoingMapFileName);
    QCOMPARE(AddFolderMap(cli.get(), "b@example.org", env.Path("b").c_str()), 0);
    QCOMPARE(SaveFolderMaps(cli.get()), 0);
    if (reloaded) QCOMPARE(ReloadFolderMaps(), 0);

    rows->setCurrentItem(rows->topLevelItem(0));
    QTest::mouseClick(Child<QPushButton>(&list, "removeButton"), Qt::LeftButton);
    QCOMPARE(rows->topLevelItemCount(), 0);
    list.close();
    QCOMPARE(Q(ReadFile(file)), Q(env.Path("b") + " ==> b@example.org\n"));
    QVERIFY(gOutgoingFolderMaps);
    QCOMPARE(gOutgoingFolderMaps->count, 1);
    QCOMPARE(Q(gOutgoingFolderMaps->maps[0]->folder), Q(env.Path("b")));
  }
};

QTEST_MAIN(FolderMapDialogsTest)

#include "folder_map_dialogs_test.moc"

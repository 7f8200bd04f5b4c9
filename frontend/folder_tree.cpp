/*
 * Flattens the account file into a vector of nodes linked by parent index, and derives selections
 * and arrival notices from it. BuildFolderTree fills in labels and counts, with the counting done
 * by CountFolders. SelectionOf turns a node index into what the list and status bar need. For the
 * balloon, InboxUnread is taken from the trees before and after a rebuild, and ArrivalTexts
 * compares the two maps.
 */
#include "frontend/folder_tree.h"

#include "frontend/message_list.h"
#include "store/accounts.h"
#include "store/mail_store.h"

std::string FolderLabel(const std::string& displayName, int unread) {
  if (unread == 0) return displayName;
  return displayName + " (" + std::to_string(unread) + ")";
}

namespace {

// Leaves the node's counts at 0 when CountFolders reports no folder of that name.
void CountInto(const std::string& root, const std::string& email, const std::string& folder,
               FolderNode* node) {
  for (const FolderCount& count : CountFolders(root, email)) {
    if (count.folder != folder) continue;
    node->messages = count.messages;
    node->unread = count.unread;
  }
}

}  // namespace

int BuildFolderTree(const std::string& root, int64_t rememberedId, FolderTree* tree) {
  tree->nodes.clear();
  tree->selected = -1;
  AccountListPtr list = LoadAccounts(root.c_str(), kAccountFileName);
  if (!list) return -1;
  // Returns the new node's index, which children store as their parent, so a parent has to be
  // added before its children. A negative rememberedId matches nothing; a later match replaces an
  // earlier one.
  auto add = [&](FolderNode node) {
    tree->nodes.push_back(std::move(node));
    const int index = static_cast<int>(tree->nodes.size()) - 1;
    if (rememberedId >= 0 && tree->nodes[index].id == rememberedId) tree->selected = index;
    return index;
  };
  FolderNode rootNode;
  rootNode.label = kFolderTreeRootLabel;
  add(rootNode);
  // Set after the root is added and before the other nodes, so the root is the default and a match
  // further down still overrides it.
  tree->selected = 0;
  if (list->drafts) {
    FolderNode drafts;
    drafts.kind = FolderNodeKind::kDrafts;
    drafts.parent = 0;
    drafts.id = list->drafts->id;
    drafts.folder = kFolderDrafts;
    // The empty address makes CountFolders look at the drafts folder alone.
    CountInto(root, "", kFolderDrafts, &drafts);
    drafts.label = FolderLabel(list->drafts->displayName, drafts.unread);
    add(drafts);
  }
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo& account = *list->accounts[i];
    FolderNode accountNode;
    accountNode.kind = FolderNodeKind::kAccount;
    accountNode.parent = 0;
    accountNode.id = account.baseId;
    accountNode.label = account.email;
    accountNode.email = account.email;
    const int accountIndex = add(accountNode);
    // Fetched once per account, because CountFolders reads all four folders on each call; using
    // CountInto for each folder would repeat that work.
    std::vector<FolderCount> counts = CountFolders(root, account.email);
    // Bounded by both the stored count and kAccountFolders; empty slots are skipped.
    for (int f = 0; f < account.nFolders && f < kAccountFolders; ++f) {
      const FolderInfo* info = account.folders[f].get();
      if (!info) continue;
      FolderNode folder;
      folder.kind = FolderNodeKind::kFolder;
      folder.parent = accountIndex;
      folder.id = info->id;
      folder.email = account.email;
      folder.folder = info->dirName;
      for (const FolderCount& count : counts) {
        if (count.folder != info->dirName) continue;
        folder.messages = count.messages;
        folder.unread = count.unread;
      }
      folder.label = FolderLabel(info->displayName, folder.unread);
      add(folder);
    }
  }
  // The nodes hold their own copies of the strings, so the tree outlives the list.
  FreeAccountList(list);
  return 0;
}

FolderSelection SelectionOf(const FolderTree& tree, int index) {
  FolderSelection out;
  // An index outside the tree, such as -1 for an empty one, gives the same result as the root: no
  // address, no folder, counts of -1.
  if (index < 0 || index >= static_cast<int>(tree.nodes.size())) return out;
  const FolderNode& node = tree.nodes[index];
  switch (node.kind) {
    case FolderNodeKind::kRoot:
      break;
    case FolderNodeKind::kAccount:
      out.email = node.email;
      break;
    case FolderNodeKind::kDrafts:
    case FolderNodeKind::kFolder:
      out.email = node.email;
      out.folder = node.folder;
      out.messages = node.messages;
      out.unread = node.unread;
      break;
  }
  return out;
}

std::map<std::string, int> InboxUnread(const FolderTree& tree) {
  std::map<std::string, int> out;
  for (const FolderNode& node : tree.nodes) {
    if (node.kind == FolderNodeKind::kFolder && node.folder == kFolderInbox) out[node.email] = node.unread;
  }
  return out;
}

// Compares net unread counts. With before {a: 2, b: 1} and after {a: 5, b: 0, c: 1}, a gives "3
// new messages for a", b gives nothing, and c, missing from before, gives "1 new message for c".
std::vector<std::string> ArrivalTexts(const std::map<std::string, int>& before,
                                      const std::map<std::string, int>& after) {
  std::vector<std::string> out;
  if (before.empty()) return out;
  for (const auto& [email, unread] : after) {
    auto it = before.find(email);
    const int was = it == before.end() ? 0 : it->second;
    const int arrived = unread - was;
    if (arrived <= 0) continue;
    out.push_back(arrived == 1 ? "1 new message for " + email
                               : std::to_string(arrived) + " new messages for " + email);
  }
  return out;
}

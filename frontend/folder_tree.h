// The folder tree of the desktop client without windows: the nodes it shows, their labels with
// the unread counts, the node to select after a rebuild, and what a selected node shows.
//
// Nodes, in insertion order: the root "Cargo Lane" (id 0); the drafts folder under it; then every
// account of the account file (label: its e-mail address, id: its baseId) with its four folders
// (InBox, Sent, Receiving, Sending; ids baseId + 1 .. + 4). A folder's label is "%s (%d)" with its
// displayName and unread count when that count is not 0, the displayName alone otherwise. A
// folder counts the job directories whose "info" can be read, and those of them not marked read.
//
// Threads: the front end's thread. Counting reads info files the engine may be rewriting; an
// unreadable one is simply not counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr char kFolderTreeRootLabel[] = "Cargo Lane";

enum class FolderNodeKind { kRoot, kDrafts, kAccount, kFolder };

struct FolderNode {
  FolderNodeKind kind = FolderNodeKind::kRoot;
  int parent = -1;          // index of the parent node, -1 for the root
  uint32_t id = 0;          // the id the account file gives (0 for the root)
  std::string label;
  std::string email;        // the account's address (empty for the root and the drafts folder)
  std::string folder;       // the folder's directory name ("Drafts" for the drafts folder)
  int messages = 0;         // counts of a folder node; 0 for the others
  int unread = 0;
};

struct FolderTree {
  std::vector<FolderNode> nodes;  // empty when the account file cannot be read
  int selected = -1;              // index of the node to select; -1 only when nodes is empty
};

// "InBox (2)" or "InBox".
std::string FolderLabel(const std::string& displayName, int unread);

// Builds the tree of root's account file. The node whose id equals rememberedId is selected
// (the last match in insertion order), else the root. Returns 0; -1 when the account file cannot
// be read (the tree is then empty).
int BuildFolderTree(const std::string& root, int64_t rememberedId, FolderTree* tree);

// What selecting a node shows: the address and folder for the message list and the counts for
// the status bar (-1 and -1 for the root and an account node, which leave that pane empty).
struct FolderSelection {
  std::string email;
  std::string folder;
  int messages = -1;
  int unread = -1;
};
FolderSelection SelectionOf(const FolderTree& tree, int index);

// The unread messages in each account's "Inbox", by e-mail address.
std::map<std::string, int> InboxUnread(const FolderTree& tree);
// The tray balloon's lines for messages that arrived between two rebuilds: one line per account
// whose unread Inbox count rose ("1 new message for %s", "%d new messages for %s"), in address
// order. An account that was not in before counts from 0 only when before was not empty (the
// first build of a run announces nothing).
std::vector<std::string> ArrivalTexts(const std::map<std::string, int>& before,
                                      const std::map<std::string, int>& after);

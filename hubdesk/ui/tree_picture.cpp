/*
 * Turns the dialog's tree control into text by walking the root items and, below each, its direct
 * children; deeper levels are not visited.
 */
#include "hubdesk/ui/tree_picture.h"

#include "hubdesk/ui/main_dialog.h"

namespace {

const char* imageName(int image) {
  // The position is the image index, so the order must follow the tree's image list: 3 gives
  // "mass-storage", while -1 or 7 gives "?".
  static const char* const kNames[] = {"server", "printer", "scanner", "mass-storage",
                                       "audio",  "hid",     "other"};
  return image >= 0 && image < static_cast<int>(std::size(kNames)) ? kNames[image] : "?";
}

std::string line(const CTreeCtrl& tree, HTREEITEM item) {
  int image = 0;
  int selected = 0;
  tree.GetItemImage(item, image, selected);
  return "\"" + tree.GetItemText(item) + "\" image " + std::to_string(image) + " (" + imageName(image) + ")";
}

}  // namespace

std::string TreePicture(const CLumoraHubDeskDlg& dialog) {
  const CTreeCtrl& tree = dialog.m_tree;
  std::string picture;
  for (HTREEITEM server = tree.GetRootItem(); server != nullptr; server = tree.GetNextSiblingItem(server)) {
    picture += "server " + line(tree, server) + "\n";
    // The number printed after "device" is the item data stored with the node.
    for (HTREEITEM device = tree.GetChildItem(server); device != nullptr;
         device = tree.GetNextSiblingItem(device))
      picture += "  device " + std::to_string(tree.GetItemData(device)) + " " + line(tree, device) + "\n";
  }
  return picture;
}

#pragma once
/*
 * An image list as state: the pictures added, by index, with the images' size.
 *
 * Promises: Add returns the next index from 0. A bitmap is added by its resource id (a renderer loads
 * it); an icon is added by its pixels, copied at the list's size, so the caller may destroy the icon
 * afterwards, as on the platform; a null icon or one without pixels is refused with -1. GetBitmapId
 * answers 0 and GetPicture nullptr for an index out of range (and for an entry of the other kind).
 * Does not: draw, or hold masks apart from the pictures' own transparency.
 */
#include <memory>
#include <vector>

#include "platform/imaging/stretch.h"
#include "platform/mfc/gdi.h"

class CImageList {
 public:
  BOOL Create(int cx, int cy) {
    if (cx <= 0 || cy <= 0) return FALSE;
    cx_ = cx;
    cy_ = cy;
    entries_.clear();
    return TRUE;
  }
  int Add(UINT bitmapId) {
    entries_.push_back(Entry{bitmapId, nullptr});
    return static_cast<int>(entries_.size()) - 1;
  }
  int Add(HICON icon) {
    if (icon == nullptr || icon->image == nullptr || icon->image->empty()) return -1;
    std::shared_ptr<const imaging::Image> picture = icon->image;
    if (picture->width != cx_ || picture->height != cy_)
      picture = std::make_shared<const imaging::Image>(imaging::StretchHalftone(*picture, cx_, cy_));
    entries_.push_back(Entry{0, std::move(picture)});
    return static_cast<int>(entries_.size()) - 1;
  }
  int GetImageCount() const { return static_cast<int>(entries_.size()); }
  UINT GetBitmapId(int index) const {
    return valid(index) ? entries_[static_cast<size_t>(index)].bitmapId : 0;
  }
  std::shared_ptr<const imaging::Image> GetPicture(int index) const {
    return valid(index) ? entries_[static_cast<size_t>(index)].picture : nullptr;
  }
  int Width() const { return cx_; }
  int Height() const { return cy_; }

 private:
  struct Entry {
    UINT bitmapId;
    std::shared_ptr<const imaging::Image> picture;
  };
  bool valid(int index) const { return index >= 0 && index < GetImageCount(); }

  int cx_ = 0;
  int cy_ = 0;
  std::vector<Entry> entries_;
};

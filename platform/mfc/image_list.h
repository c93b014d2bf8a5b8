#pragma once
/*
 * An image list as state: the bitmaps added, by index, with the images' size.
 *
 * Promises: Add returns the next index from 0; GetBitmapId answers 0 for an index out of range.
 * Does not: hold pixels (a renderer loads the bitmap by its id).
 */
#include <vector>

#include "platform/win32/win32_types.h"

class CImageList {
 public:
  BOOL Create(int cx, int cy) {
    if (cx <= 0 || cy <= 0) return FALSE;
    cx_ = cx;
    cy_ = cy;
    bitmaps_.clear();
    return TRUE;
  }
  int Add(UINT bitmapId) {
    bitmaps_.push_back(bitmapId);
    return static_cast<int>(bitmaps_.size()) - 1;
  }
  int GetImageCount() const { return static_cast<int>(bitmaps_.size()); }
  UINT GetBitmapId(int index) const {
    return index >= 0 && index < GetImageCount() ? bitmaps_[static_cast<size_t>(index)] : 0;
  }
  int Width() const { return cx_; }
  int Height() const { return cy_; }

 private:
  int cx_ = 0;
  int cy_ = 0;
  std::vector<UINT> bitmaps_;
};

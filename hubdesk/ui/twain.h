#pragma once
/*
 * CTwain: one connection to the image-acquisition source manager ("TWAIN_32.DLL", DSM_Entry as its
 * ordinal-1 export), following the protocol from loading the manager to closing the source, and the
 * native image transfer. Every call goes through CallDataSourceManager, which keeps the last return code
 * and fetches the status after a failure. User-interface thread only.
 */
#include "platform/imaging/global_memory.h"
#include "platform/imaging/twain.h"
#include "platform/win32/library.h"
#include "platform/win32/window.h"

// ApproveImage's answers.
constexpr int TWCPP_DOTRANSFER = 0;
constexpr int TWCPP_CANCELTHIS = 1;
constexpr int TWCPP_CANCELALL = 2;

class CTwain {
 public:
  CTwain();
  virtual ~CTwain();
  CTwain(const CTwain&) = delete;
  CTwain& operator=(const CTwain&) = delete;

  virtual void GetIdentity();
  virtual BOOL SelectSource();
  virtual BOOL OpenDataSource(const TW_IDENTITY* identity = nullptr);
  virtual int ApproveImage(TW_IMAGEINFO& info);
  virtual BOOL DisableDataSource();
  virtual BOOL MayCloseSource();
  // Receives each transferred image; the caller frees the handle afterwards.
  virtual void CopyImage(HGLOBAL image, TW_IMAGEINFO& info) = 0;

  BOOL InitTwain(HWND window);
  void CloseTwain();
  BOOL Acquire();
  void CloseDataSource();
  void ProcessSourceEvent(const MSG& message);
  void RunImageTransfers();
  BOOL CallDataSourceManager(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                             TW_UINT16 dataType, TW_UINT16 message, TW_MEMREF data);

  bool IsManagerLoaded() const { return m_hDsmLibrary != nullptr && m_pDsmEntry != nullptr; }
  bool IsSourceSelected() const { return m_bSourceSelected; }
  bool IsManagerOpen() const { return m_bDsmOpen; }
  bool IsSourceOpen() const { return m_bSourceOpen; }
  bool IsSourceEnabled() const { return m_bSourceEnabled; }
  TW_INT16 GetReturnCode() const { return m_returnCode; }
  const TW_STATUS& GetStatus() const { return m_status; }
  const TW_IDENTITY& GetAppIdentity() const { return m_appIdentity; }
  const TW_IDENTITY& GetSourceIdentity() const { return m_sourceIdentity; }

 protected:
  HMODULE m_hDsmLibrary = nullptr;
  DSMENTRYPROC m_pDsmEntry = nullptr;
  TW_IDENTITY m_appIdentity{};
  TW_IDENTITY m_sourceIdentity{};
  TW_STATUS m_status{};
  TW_INT16 m_returnCode = TWRC_FAILURE;
  HWND m_hMessageWnd = nullptr;
  bool m_bSourceSelected = false;
  bool m_bDsmOpen = false;
  bool m_bSourceOpen = false;
  bool m_bSourceEnabled = false;

 private:
  // A call to the open source; the return code, with the status fetched on failure.
  TW_UINT16 CallSource(TW_UINT32 group, TW_UINT16 dataType, TW_UINT16 message, TW_MEMREF data);
  BOOL SetTransferCount(TW_UINT16 itemType, TW_UINT32 value);
  void EndTransfer(TW_PENDINGXFERS& pending);
  void ResetTransfers();
};

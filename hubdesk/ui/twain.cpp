/*
 * Drives a TWAIN source through its states: load and open the manager, select and open a source,
 * enable it, transfer images, then close in reverse order. The flags m_bDsmOpen, m_bSourceOpen and
 * m_bSourceEnabled record how far this has come, and the methods test them before acting. Acquire
 * only enables the source; images arrive later, when the owner's message loop feeds
 * ProcessSourceEvent and the source reports that a transfer is ready. RunImageTransfers then hands
 * each image to the derived class through CopyImage.
 */
#include "hubdesk/ui/twain.h"

#include <cstring>

#include "hubdesk/core/debug_log.h"

namespace {

void CopyText(char (&field)[34], const char* text) {
  // strncpy adds no terminator when the text fills its limit; zeroing first guarantees one after
  // at most 33 characters.
  std::memset(field, 0, sizeof field);
  std::strncpy(field, text, sizeof field - 1);
}

}  // namespace

CTwain::CTwain() = default;

CTwain::~CTwain() {
  CloseTwain();
}

// TRUE means exactly TWRC_SUCCESS. Codes such as TWRC_CHECKSTATUS or TWRC_XFERDONE also give
// FALSE, so callers that must tell them apart read m_returnCode.
BOOL CTwain::CallDataSourceManager(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                                   TW_UINT16 dataType, TW_UINT16 message, TW_MEMREF data) {
  if (!IsManagerLoaded()) {
    m_returnCode = TWRC_FAILURE;
    return FALSE;
  }
  m_returnCode = static_cast<TW_INT16>(m_pDsmEntry(origin, destination, group, dataType, message, data));
  if (m_returnCode != TWRC_SUCCESS) {
    // Called through the entry point directly: going through this method again would overwrite the
    // return code the status belongs to.
    m_pDsmEntry(origin, destination, DG_CONTROL, DAT_STATUS, MSG_GET, &m_status);
  }
  return m_returnCode == TWRC_SUCCESS;
}

TW_UINT16 CTwain::CallSource(TW_UINT32 group, TW_UINT16 dataType, TW_UINT16 message, TW_MEMREF data) {
  CallDataSourceManager(&m_appIdentity, &m_sourceIdentity, group, dataType, message, data);
  return static_cast<TW_UINT16>(m_returnCode);
}

// TRUE says that the manager library is loaded, not that the manager opened; that result is in
// m_bDsmOpen. A call while it is loaded returns at once and keeps the earlier window.
BOOL CTwain::InitTwain(HWND window) {
  DebugLog("[hx] InitTwain(): 1.");
  if (IsManagerLoaded()) return TRUE;
  DebugLog("[hx] InitTwain(): 2.");
  std::memset(&m_appIdentity, 0, sizeof m_appIdentity);
  if (!IsWindow(window)) return FALSE;
  DebugLog("[hx] InitTwain(): 3.");
  m_hMessageWnd = window;
  m_hDsmLibrary = LoadLibraryA("TWAIN_32.DLL");
  DebugLog("[hx] InitTwain(): 4.");
  if (m_hDsmLibrary != nullptr) {
    DebugLog("[hx] InitTwain(): 5.");
    m_pDsmEntry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(m_hDsmLibrary, MAKEINTRESOURCEA(1)));
    DebugLog("[hx] InitTwain(): 6.");
    if (m_pDsmEntry == nullptr) {
      DebugLog("[hx] InitTwain(): 7.");
      // Dropping the library again keeps IsManagerLoaded false and lets a later InitTwain start
      // afresh.
      FreeLibrary(m_hDsmLibrary);
      m_hDsmLibrary = nullptr;
    }
  }
  if (!IsManagerLoaded()) return FALSE;
  DebugLog("[hx] InitTwain(): 8.");
  // The identity must be complete before MSG_OPENDSM, which presents it to the manager. Being
  // virtual, GetIdentity lets a derived class supply its own.
  GetIdentity();
  DebugLog("[hx] InitTwain(): 9.");
  m_bDsmOpen =
      CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &m_hMessageWnd);
  DebugLog("[hx] InitTwain(): 10.");
  return TRUE;
}

void CTwain::GetIdentity() {
  DebugLog("[hx] GetIdentity(): 1.");
  // Zero until the manager assigns an id on opening; the same structure is then the origin of the
  // later calls.
  m_appIdentity.Id = 0;
  m_appIdentity.Version.MajorNum = 1;
  m_appIdentity.Version.MinorNum = 0;
  m_appIdentity.Version.Language = 13;
  m_appIdentity.Version.Country = 1;
  CopyText(m_appIdentity.Version.Info, "1.0.0.0");
  m_appIdentity.ProtocolMajor = 1;
  m_appIdentity.ProtocolMinor = 8;
  m_appIdentity.SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyText(m_appIdentity.Manufacturer, "Lumora");
  CopyText(m_appIdentity.ProductFamily, "Generic");
  CopyText(m_appIdentity.ProductName, "Hub Desk");
}

BOOL CTwain::SelectSource() {
  DebugLog("[hx] SelectSource(): 1.");
  // A source chosen before stays the choice until the user picks another one.
  if (!m_bSourceSelected) {
    std::memset(&m_sourceIdentity, 0, sizeof m_sourceIdentity);
    DebugLog("[hx] SelectSource(): 2.");
    m_bSourceSelected = CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY,
                                              MSG_GETDEFAULT, &m_sourceIdentity);
  }
  DebugLog("[hx] SelectSource(): 3.");
  // The picker works on a copy, so cancelling it leaves the earlier or default source in place,
  // and the method still returns TRUE if there was one.
  TW_IDENTITY chosen = m_sourceIdentity;
  if (CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &chosen)) {
    DebugLog("[hx] SelectSource(): 4.");
    m_sourceIdentity = chosen;
    m_bSourceSelected = true;
  }
  DebugLog("[hx] SelectSource(): 5.");
  return m_bSourceSelected;
}

BOOL CTwain::OpenDataSource(const TW_IDENTITY* identity) {
  if (identity != nullptr) m_sourceIdentity = *identity;
  if (m_bDsmOpen) {
    // With no source chosen yet, the system's default source is asked for, so Acquire can work
    // without SelectSource.
    if (!m_bSourceSelected) {
      m_bSourceSelected = CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY,
                                                MSG_GETDEFAULT, &m_sourceIdentity);
    }
    m_bSourceOpen = CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS,
                                          &m_sourceIdentity);
  }
  return IsManagerLoaded() && m_bDsmOpen && m_bSourceOpen;
}

// Builds a one-value container by hand: the item type in bytes 0 and 1, the value in bytes 2 to 5
// without padding, hence the memcpy calls. The memory remains ours after MSG_SET and is freed
// here. On FALSE, Acquire looks at m_returnCode for the reason.
BOOL CTwain::SetTransferCount(TW_UINT16 itemType, TW_UINT32 value) {
  HGLOBAL container = GlobalAlloc(GHND, kOneValueBytes);
  if (container == nullptr) return FALSE;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(container));
  std::memcpy(bytes, &itemType, 2);
  std::memcpy(bytes + 2, &value, 4);
  GlobalUnlock(container);
  TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_ONEVALUE, container};
  CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  GlobalFree(container);
  return m_returnCode == TWRC_SUCCESS;
}

// TRUE only when this call enabled the source; if it was enabled already, the result is FALSE. No
// image has been transferred yet when it returns.
BOOL CTwain::Acquire() {
  DebugLog("[hx] CTwain::Acquire 1");
  if (!m_bSourceOpen && !OpenDataSource()) {
    DebugLog("[hx] CTwain::Acquire 5");
    return FALSE;
  }
  DebugLog("[hx] CTwain::Acquire 2");
  // 0xFFFF read as a signed 16-bit value is -1, which asks for as many images as the source will
  // deliver.
  if (!SetTransferCount(TWTY_INT16, 0xFFFF)) {
    // TWRC_CHECKSTATUS means the source adjusted the value instead of taking it. Its current count
    // is then read back and set as an unsigned number; any other failure ends the attempt.
    if (m_returnCode != TWRC_CHECKSTATUS) {
      DebugLog("[hx] CTwain::Acquire 5");
      return FALSE;
    }
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    if (CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) != TWRC_SUCCESS || cap.hContainer == nullptr) {
      DebugLog("[hx] CTwain::Acquire 5");
      return FALSE;
    }
    // The container comes from the source: its size is checked before the item is read.
    TW_UINT32 current = 0;
    bool read = false;
    if (GlobalSize(cap.hContainer) >= kOneValueBytes) {
      if (const auto* bytes = static_cast<const uint8_t*>(GlobalLock(cap.hContainer))) {
        std::memcpy(&current, bytes + 2, 4);
        GlobalUnlock(cap.hContainer);
        read = true;
      }
    }
    // For MSG_GET the source allocates the container and the application frees it, whether or not
    // it could be read.
    GlobalFree(cap.hContainer);
    if (!read || !SetTransferCount(TWTY_UINT16, current)) {
      DebugLog("[hx] CTwain::Acquire 5");
      return FALSE;
    }
  }
  DebugLog("[hx] CTwain::Acquire 3");
  if (m_bSourceOpen && !m_bSourceEnabled) {
    // Show the source's own interface, not modal, with our window as its parent.
    TW_USERINTERFACE ui{1, 0, m_hMessageWnd};
    m_bSourceEnabled = CallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_SUCCESS;
    if (m_bSourceEnabled) {
      DebugLog("[hx] CTwain::Acquire 4");
      return TRUE;
    }
  }
  DebugLog("[hx] CTwain::Acquire 5");
  return FALSE;
}

void CTwain::ProcessSourceEvent(const MSG& message) {
  if (!m_bSourceEnabled) return;
  // The source takes a pointer to a writable MSG, so it gets a copy and the caller's message stays
  // unchanged.
  MSG copy = message;
  TW_EVENT event{&copy, MSG_NULL};
  // Every message is offered while the source is enabled; this code marks those that are not meant
  // for it.
  if (CallSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_NOTDSEVENT) return;
  if (event.TWMessage == MSG_XFERREADY) {
    RunImageTransfers();
  } else if (event.TWMessage == MSG_CLOSEDSREQ) {
    if (MayCloseSource()) CloseDataSource();
  }
}

// Must follow each image, taken or skipped, before the next one can be requested. Count then tells
// how many are left; a failed call sets it to 0 so that the transfer loop ends.
void CTwain::EndTransfer(TW_PENDINGXFERS& pending) {
  pending = TW_PENDINGXFERS{};
  if (CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) != TWRC_SUCCESS) pending.Count = 0;
}

void CTwain::ResetTransfers() {
  TW_PENDINGXFERS pending{};
  CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

void CTwain::RunImageTransfers() {
  TW_PENDINGXFERS pending{};
  do {
    TW_IMAGEINFO info{};
    if (CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
      // Retrying at once would spin on a source that cannot describe its image: give the scan up.
      ResetTransfers();
      return;
    }
    switch (ApproveImage(info)) {
      case TWCPP_CANCELTHIS:
        DebugLog("[hx] TWCPP_CANCELTHIS.");
        EndTransfer(pending);
        // In a do-while loop, continue jumps to the condition, so the Count just fetched by
        // EndTransfer decides whether another image follows.
        continue;
      case TWCPP_CANCELALL:
        DebugLog("[hx] TWCPP_CANCELALL.");
        ResetTransfers();
        return;
      default:
        break;
    }
    TW_HANDLE image = nullptr;
    const TW_UINT16 rc = CallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &image);
    // After a failure the remaining images are discarded too, while a cancelled one still goes on
    // to EndTransfer below.
    if (rc == TWRC_FAILURE) {
      DebugLog("[hx] TWRC_FAILURE.");
      ResetTransfers();
      return;
    }
    if (rc == TWRC_CANCEL) {
      DebugLog("[hx] TWRC_CANCEL.");
    } else if (rc == TWRC_XFERDONE) {
      DebugLog("[hx] TWRC_XFERDONE CopyImage().");
      CopyImage(image, info);
    }
    // The handle is released here for every outcome that reaches this line, so CopyImage must
    // neither free it nor keep it.
    if (image != nullptr) GlobalFree(image);
    EndTransfer(pending);
  } while (m_bSourceEnabled && pending.Count != 0);
}

BOOL CTwain::DisableDataSource() {
  if (!m_bSourceEnabled) return FALSE;
  TW_USERINTERFACE ui{1, 0, m_hMessageWnd};
  if (CallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) != TWRC_SUCCESS) return FALSE;
  m_bSourceEnabled = false;
  return TRUE;
}

// Accepts each image by default; an override can skip one or stop the whole batch after seeing its
// description.
int CTwain::ApproveImage(TW_IMAGEINFO&) {
  return TWCPP_DOTRANSFER;
}

BOOL CTwain::MayCloseSource() {
  return TRUE;
}

void CTwain::CloseDataSource() {
  if (!IsManagerLoaded() || !m_bDsmOpen || !m_bSourceOpen) return;
  // An enabled source must be disabled before it can be closed.
  DisableDataSource();
  CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_sourceIdentity);
  m_bSourceOpen = false;
}

// Undoes each step in reverse order, since the library may only go once nothing in it is open. A
// second call finds no manager and returns, so derived classes can call it ahead of the base
// destructor.
void CTwain::CloseTwain() {
  if (!IsManagerLoaded()) return;
  if (m_bDsmOpen) {
    if (m_bSourceOpen) {
      // The qualified call skips overrides, so the teardown is the same from a destructor as from
      // a live object.
      CTwain::DisableDataSource();
      CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS,
                            &m_sourceIdentity);
      m_bSourceOpen = false;
    }
    CallDataSourceManager(&m_appIdentity, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &m_hMessageWnd);
    m_bDsmOpen = false;
  }
  FreeLibrary(m_hDsmLibrary);
  m_hDsmLibrary = nullptr;
  m_pDsmEntry = nullptr;
}

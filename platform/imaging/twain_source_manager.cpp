/*
 * Plays a TWAIN source manager and one scanner as a state machine in memory. SimulatedTwain
 * creates the Session and registers DSM_Entry, which locks, passes each triplet to Session::entry
 * and logs it with its result. dispatch then picks a handler, which checks its arguments and
 * state_ first. A scan begins when pressScan posts a message to the parent window; the application
 * must hand that message back through DAT_EVENT before the session moves on to transfers.
 */
#include "platform/imaging/twain_source_manager.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/imaging/dib.h"
#include "platform/imaging/global_memory.h"
#include "platform/win32/library.h"

namespace {

constexpr const char* kLibraryName = "TWAIN_32.DLL";
constexpr TW_UINT32 kApplicationId = 1;

// Floor instead of truncation keeps the unsigned fraction at 0 or above: -1.25 becomes -2 and
// 49152, that is -2 + 0.75. The whole part must fit a TW_INT16.
TW_FIX32 toFix32(double value) {
  const double whole = std::floor(value);
  return TW_FIX32{static_cast<TW_INT16>(whole), static_cast<TW_UINT16>((value - whole) * 65536.0)};
}

// At most 33 bytes are copied into the zeroed field, so a longer text is cut and still ends with a
// zero.
void copyText(char (&field)[34], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// A packed DIB in a moveable handle: header, full grey colour table for palette depths, rows.
HGLOBAL makeImage(const twain::ImageSpec& spec, size_t index) {
  // Rows are padded to 4 bytes: 10 pixels at 1 bit give (10 + 31) / 32 * 4 = 4 bytes, 32 pixels at
  // 24 bits give 96. 64-bit sums let the total be compared with the limit before it is narrowed.
  const uint64_t rowBytes = (static_cast<uint64_t>(spec.width) * spec.bitsPerPixel + 31) / 32 * 4;
  // A negative height marks a top-down DIB. It is widened before the sign is changed, since the
  // smallest 32-bit value has no positive counterpart; the header keeps the sign.
  const uint64_t rows =
      static_cast<uint64_t>(spec.height < 0 ? -static_cast<int64_t>(spec.height) : spec.height);
  const uint64_t entries = spec.bitsPerPixel <= 8 ? (uint64_t{1} << spec.bitsPerPixel) : 0;
  const uint64_t total = sizeof(BITMAPINFOHEADER) + entries * 4 + rowBytes * rows;
  if (total > kGlobalAllocLimit) return nullptr;
  // GHND also zeroes the block. The bit packing below ORs into it, and the fourth byte of each
  // colour entry is never written, so both depend on that.
  HGLOBAL memory = GlobalAlloc(GHND, static_cast<size_t>(total));
  if (memory == nullptr) return nullptr;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(memory));
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = spec.width;
  header.biHeight = spec.height;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(spec.bitsPerPixel);
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(rowBytes * rows);
  header.biXPelsPerMeter = static_cast<LONG>(spec.xResolution / 0.0254);
  header.biYPelsPerMeter = static_cast<LONG>(spec.yResolution / 0.0254);
  std::memcpy(bytes, &header, sizeof header);
  uint8_t* table = bytes + sizeof header;
  for (uint64_t i = 0; i < entries; ++i) {
    // Spreads the greys evenly over 0 to 255: at 4 bits entry 1 is 255 / 15 = 17, at 1 bit the
    // entries are black and white.
    const auto grey = static_cast<uint8_t>(entries > 1 ? i * 255 / (entries - 1) : 0);
    table[i * 4] = table[i * 4 + 1] = table[i * 4 + 2] = grey;
  }
  uint8_t* pixels = table + entries * 4;
  for (uint64_t y = 0; y < rows; ++y) {
    uint8_t* row = pixels + y * rowBytes;
    for (uint64_t x = 0; x < static_cast<uint64_t>(spec.width); ++x) {
      const uint64_t value = x + y + index * 7;
      if (spec.bitsPerPixel == 24) {
        row[x * 3] = static_cast<uint8_t>(value);
        row[x * 3 + 1] = static_cast<uint8_t>(y);
        row[x * 3 + 2] = static_cast<uint8_t>(index * 60);
      } else if (spec.bitsPerPixel <= 8) {
        const unsigned bits = static_cast<unsigned>(spec.bitsPerPixel);
        const uint64_t bitPos = x * bits;
        const auto v = static_cast<uint8_t>(value & ((1u << bits) - 1));
        // The leftmost pixel takes the highest bits: at 4 bits, x = 1 gives bitPos 4 and shift 0,
        // the low half of byte 0. The depth must divide 8, or a pixel would straddle two bytes.
        row[bitPos / 8] |= static_cast<uint8_t>(v << (8 - bits - bitPos % 8));
      }
    }
  }
  GlobalUnlock(memory);
  return memory;
}

// The protocol state and script of one simulated source. It has no lock of its own: callers hold
// sessionLock for every call and for access to the public fields.
class Session {
 public:
  explicit Session(twain::SourceScript script) : script_(std::move(script)) {}

  TW_UINT16 entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group, TW_UINT16 dataType,
                  TW_UINT16 message, TW_MEMREF data) {
    // Answered ahead of the other checks, so it works in any state and without an origin. Reading
    // the code does not clear it; a later successful call does.
    if (group == DG_CONTROL && dataType == DAT_STATUS && message == MSG_GET) {
      if (data == nullptr) return fail(TWCC_BADVALUE);
      auto* status = static_cast<TW_STATUS*>(data);
      status->ConditionCode = condition_;
      status->Reserved = 0;
      return TWRC_SUCCESS;
    }
    if (origin == nullptr) return fail(TWCC_BADPROTOCOL);
    const TW_UINT16 rc = dispatch(origin, destination, group, dataType, message, data);
    // TWRC_CANCEL and TWRC_CHECKSTATUS are left out: a cancel keeps the older condition code, a
    // status check the one its handler has just set.
    if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE || rc == TWRC_DSEVENT || rc == TWRC_NOTDSEVENT) {
      condition_ = TWCC_SUCCESS;
    }
    return rc;
  }

  int state() const { return state_; }
  // Posts instead of sending because the caller holds sessionLock: a window procedure run from
  // here that called DSM_Entry would wait for the same non-recursive mutex. A press during
  // transfers, in state 6 or 7, is refused.
  bool post(TW_UINT16 sourceMessage) {
    if (state_ != 5) return false;
    return PostMessageW(parent_, twain::kSourceEventMessage, sourceMessage, cookie()) != FALSE;
  }

  // MSG_USERSELECT uses up the selections, while the images stay and serve each new scan.
  twain::SourceScript script_;
  std::vector<twain::Call> calls_;
  std::vector<twain::TransferCountSet> countsSet_;
  size_t selectionsShown_ = 0;
  bool uiShown_ = false;

 private:
  LPARAM cookie() const { return reinterpret_cast<LPARAM>(this); }

  TW_UINT16 fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
  }

  TW_UINT16 sequence(bool allowed) { return allowed ? TWRC_SUCCESS : fail(TWCC_SEQERROR); }

  void fillSource(TW_IDENTITY& identity) const {
    std::memset(&identity, 0, sizeof identity);
    identity.Id = twain::kSimulatedSourceId;
    identity.Version.MajorNum = 1;
    identity.ProtocolMajor = 1;
    identity.ProtocolMinor = 8;
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    copyText(identity.Manufacturer, script_.manufacturer);
    copyText(identity.ProductFamily, "Flatbed");
    copyText(identity.ProductName, script_.productName);
  }

  TW_UINT16 dispatch(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group, TW_UINT16 dataType,
                     TW_UINT16 message, TW_MEMREF data) {
    if (group == DG_CONTROL && dataType == DAT_PARENT) return parent(origin, message, data);
    if (group == DG_CONTROL && dataType == DAT_IDENTITY) return identity(message, data);
    // Everything else goes to the open source.
    if (state_ < 4) return fail(TWCC_SEQERROR);
    // The state is checked before the destination, so with no open source the answer is
    // TWCC_SEQERROR whatever destination is given.
    if (destination == nullptr || destination->Id != twain::kSimulatedSourceId) return fail(TWCC_BADDEST);
    if (group == DG_CONTROL && dataType == DAT_CAPABILITY) return capability(message, data);
    if (group == DG_CONTROL && dataType == DAT_USERINTERFACE) return userInterface(message, data);
    if (group == DG_CONTROL && dataType == DAT_EVENT && message == MSG_PROCESSEVENT) return event(data);
    if (group == DG_CONTROL && dataType == DAT_PENDINGXFERS) return pending(message, data);
    if (group == DG_IMAGE && dataType == DAT_IMAGEINFO && message == MSG_GET) return imageInfo(data);
    if (group == DG_IMAGE && dataType == DAT_IMAGENATIVEXFER && message == MSG_GET)
      return nativeTransfer(data);
    return fail(TWCC_BADPROTOCOL);
  }

  // Moves between states 2 and 3. Closing is taken only in 3, so an open source must be closed
  // first. For MSG_OPENDSM, data points to a variable holding the parent's HWND.
  TW_UINT16 parent(TW_IDENTITY* origin, TW_UINT16 message, TW_MEMREF data) {
    if (message == MSG_OPENDSM) {
      if (state_ != 2) return fail(TWCC_SEQERROR);
      if (data == nullptr || !IsWindow(*static_cast<HWND*>(data))) return fail(TWCC_BADVALUE);
      if (script_.managerOpenFails) return fail(TWCC_BUMMER);
      origin->Id = kApplicationId;
      state_ = 3;
      return TWRC_SUCCESS;
    }
    if (message == MSG_CLOSEDSM) {
      if (state_ != 3) return fail(TWCC_SEQERROR);
      state_ = 2;
      return TWRC_SUCCESS;
    }
    return fail(TWCC_BADPROTOCOL);
  }

  TW_UINT16 identity(TW_UINT16 message, TW_MEMREF data) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    if (id == nullptr) return fail(TWCC_BADVALUE);
    switch (message) {
      case MSG_GETDEFAULT:
        if (state_ < 3) return fail(TWCC_SEQERROR);
        if (!script_.hasDefault) return fail(TWCC_NODS);
        fillSource(*id);
        return TWRC_SUCCESS;
      // The dialog counts as shown even when it is cancelled. Picking only fills in the identity;
      // the source still has to be opened with MSG_OPENDS.
      case MSG_USERSELECT: {
        if (state_ != 3) return fail(TWCC_SEQERROR);
        ++selectionsShown_;
        bool picks = true;
        if (!script_.selections.empty()) {
          picks = script_.selections.front();
          script_.selections.pop_front();
        }
        if (!picks) return TWRC_CANCEL;
        fillSource(*id);
        return TWRC_SUCCESS;
      }
      case MSG_OPENDS:
        if (state_ != 3) return fail(TWCC_SEQERROR);
        // An empty product name asks for the default source. A given name is compared over 33
        // characters, as many as copyText keeps, so a longer scripted name still matches its cut
        // form.
        if (id->ProductName[0] != 0 && std::strncmp(id->ProductName, script_.productName.c_str(), 33) != 0) {
          return fail(TWCC_NODS);
        }
        if (id->ProductName[0] == 0 && !script_.hasDefault) return fail(TWCC_NODS);
        fillSource(*id);
        state_ = 4;
        return TWRC_SUCCESS;
      case MSG_CLOSEDS:
        if (state_ != 4) return fail(TWCC_SEQERROR);
        state_ = 3;
        return TWRC_SUCCESS;
      default:
        return fail(TWCC_BADPROTOCOL);
    }
  }

  TW_UINT16 capability(TW_UINT16 message, TW_MEMREF data) {
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    if (cap == nullptr) return fail(TWCC_BADVALUE);
    if (cap->Cap != CAP_XFERCOUNT) return fail(TWCC_BADCAP);
    if (message == MSG_GET) {
      // The container is packed, with a 2-byte item type and the value at offset 2, so the fields
      // are copied bytewise. The handle is left to the application; the session does not free it.
      HGLOBAL container = GlobalAlloc(GHND, kOneValueBytes);
      if (container == nullptr) return fail(TWCC_LOWMEMORY);
      auto* bytes = static_cast<uint8_t*>(GlobalLock(container));
      const TW_UINT16 type = TWTY_INT16;
      const TW_UINT32 value = script_.currentTransferCount;
      std::memcpy(bytes, &type, 2);
      std::memcpy(bytes + 2, &value, 4);
      GlobalUnlock(container);
      cap->ConType = TWON_ONEVALUE;
      cap->hContainer = container;
      return TWRC_SUCCESS;
    }
    if (message != MSG_SET) return fail(TWCC_BADPROTOCOL);
    if (state_ != 4) return fail(TWCC_SEQERROR);
    if (cap->ConType != TWON_ONEVALUE || GlobalSize(cap->hContainer) < kOneValueBytes)
      return fail(TWCC_BADVALUE);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(cap->hContainer));
    twain::TransferCountSet set{};
    std::memcpy(&set.itemType, bytes, 2);
    std::memcpy(&set.value, bytes + 2, 4);
    GlobalUnlock(cap->hContainer);
    // Recorded before the answer is chosen, so refused counts are listed too.
    countsSet_.push_back(set);
    switch (script_.transferCount) {
      case twain::TransferCountAnswer::Accept:
        return TWRC_SUCCESS;
      case twain::TransferCountAnswer::CheckStatus:
        // With a current count of 1, setting 5 gives TWRC_CHECKSTATUS; the application can read
        // the 1 with MSG_GET and set it back to succeed. condition_ is set directly because fail
        // would return TWRC_FAILURE.
        if (set.value == script_.currentTransferCount) return TWRC_SUCCESS;
        condition_ = TWCC_BADVALUE;
        return TWRC_CHECKSTATUS;
      case twain::TransferCountAnswer::Refuse:
        break;
    }
    return fail(TWCC_BADVALUE);
  }

  // Enabling stores the window that will get the posted messages. Disabling is taken only in state
  // 5, so pending transfers must be ended or reset first.
  TW_UINT16 userInterface(TW_UINT16 message, TW_MEMREF data) {
    auto* ui = static_cast<TW_USERINTERFACE*>(data);
    if (ui == nullptr) return fail(TWCC_BADVALUE);
    if (message == MSG_ENABLEDS) {
      if (state_ != 4) return fail(TWCC_SEQERROR);
      parent_ = static_cast<HWND>(ui->hParent);
      uiShown_ = ui->ShowUI != 0;
      state_ = 5;
      return TWRC_SUCCESS;
    }
    if (message == MSG_DISABLEDS) {
      if (state_ != 5) return fail(TWCC_SEQERROR);
      state_ = 4;
      return TWRC_SUCCESS;
    }
    return fail(TWCC_BADPROTOCOL);
  }

  TW_UINT16 event(TW_MEMREF data) {
    auto* ev = static_cast<TW_EVENT*>(data);
    if (ev == nullptr || ev->pEvent == nullptr) return fail(TWCC_BADVALUE);
    if (state_ < 5) return fail(TWCC_SEQERROR);
    const MSG& msg = *static_cast<const MSG*>(ev->pEvent);
    ev->TWMessage = MSG_NULL;
    if (msg.message != twain::kSourceEventMessage || msg.lParam != cookie()) return TWRC_NOTDSEVENT;
    // Starts the scan at its first image. A second press still in the queue arrives in state 6 and
    // is consumed with MSG_NULL, as is a press when the script has no images. Requiring an image
    // here keeps pending_ above 0 throughout states 6 and 7.
    if (msg.wParam == MSG_XFERREADY && state_ == 5 && !script_.images.empty()) {
      pending_ = script_.images.size();
      current_ = 0;
      state_ = 6;
      ev->TWMessage = MSG_XFERREADY;
    } else if (msg.wParam == MSG_CLOSEDSREQ) {
      // Only passes the request on; the source stays enabled until the application sends
      // MSG_DISABLEDS.
      ev->TWMessage = MSG_CLOSEDSREQ;
    }
    return TWRC_DSEVENT;
  }

  TW_UINT16 imageInfo(TW_MEMREF data) {
    auto* info = static_cast<TW_IMAGEINFO*>(data);
    if (info == nullptr) return fail(TWCC_BADVALUE);
    if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
    if (script_.imageInfoFails) return fail(TWCC_BUMMER);
    // current_ is a valid index here, because states 6 and 7 last only while images are pending.
    const twain::ImageSpec& spec = script_.images[current_];
    std::memset(info, 0, sizeof *info);
    info->XResolution = toFix32(spec.xResolution);
    info->YResolution = toFix32(spec.yResolution);
    info->ImageWidth = spec.width;
    info->ImageLength = spec.height;
    info->SamplesPerPixel = spec.bitsPerPixel == 24 ? 3 : 1;
    info->BitsPerSample[0] = spec.bitsPerPixel == 24 ? 8 : spec.bitsPerPixel;
    info->BitsPerPixel = spec.bitsPerPixel;
    return TWRC_SUCCESS;
  }

  // A scripted failure stays in state 6, so the application can try again or skip the image with
  // MSG_ENDXFER. A cancelled or finished transfer is in state 7 and needs MSG_ENDXFER before the
  // next image.
  TW_UINT16 nativeTransfer(TW_MEMREF data) {
    if (data == nullptr) return fail(TWCC_BADVALUE);
    if (state_ != 6) return fail(TWCC_SEQERROR);
    const twain::ImageSpec& spec = script_.images[current_];
    auto* handle = static_cast<TW_HANDLE*>(data);
    *handle = nullptr;
    if (spec.transferResult == TWRC_FAILURE) return fail(TWCC_BUMMER);
    state_ = 7;
    if (spec.transferResult == TWRC_CANCEL) return TWRC_CANCEL;
    *handle = makeImage(spec, current_);
    if (*handle == nullptr) {
      state_ = 6;
      return fail(TWCC_LOWMEMORY);
    }
    return TWRC_XFERDONE;
  }

  // With two images, the first MSG_ENDXFER gives Count 1 and state 6, the second Count 0 and state
  // 5. MSG_RESET drops all that remain but is taken only in state 6, so an image just transferred
  // has to be ended first.
  TW_UINT16 pending(TW_UINT16 message, TW_MEMREF data) {
    auto* xfers = static_cast<TW_PENDINGXFERS*>(data);
    if (xfers == nullptr) return fail(TWCC_BADVALUE);
    if (message == MSG_ENDXFER) {
      if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
      --pending_;
      ++current_;
      state_ = pending_ == 0 ? 5 : 6;
      xfers->Count = static_cast<TW_UINT16>(pending_);
      return TWRC_SUCCESS;
    }
    if (message == MSG_RESET) {
      if (state_ != 6) return fail(TWCC_SEQERROR);
      pending_ = 0;
      state_ = 5;
      xfers->Count = 0;
      return TWRC_SUCCESS;
    }
    return fail(TWCC_BADPROTOCOL);
  }

  int state_ = 2;
  TW_UINT16 condition_ = TWCC_SUCCESS;
  HWND parent_ = nullptr;
  size_t pending_ = 0;
  size_t current_ = 0;
};

std::mutex sessionLock;
// Created and deleted by SimulatedTwain; while it is null DSM_Entry answers TWRC_FAILURE.
Session* session = nullptr;

TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group, TW_UINT16 dataType,
                    TW_UINT16 message, TW_MEMREF data) {
  std::lock_guard lock(sessionLock);
  if (session == nullptr) return TWRC_FAILURE;
  const TW_UINT16 rc = session->entry(origin, destination, group, dataType, message, data);
  session->calls_.push_back(twain::Call{group, dataType, message, rc});
  return rc;
}

}  // namespace

namespace twain {

// The session exists before the library is registered, so a call through the entry point finds it.
// The destructor goes the other way round.
SimulatedTwain::SimulatedTwain(SourceScript script, Installation installation) {
  {
    std::lock_guard lock(sessionLock);
    session = new Session(std::move(script));
  }
  if (installation == Installation::Installed) {
    win32::registerLibrary(kLibraryName, {{1, "DSM_Entry", reinterpret_cast<FARPROC>(&DSM_Entry)}});
  } else if (installation == Installation::NoEntry) {
    // A manager of another make: the entry exists by name only, not as ordinal 1.
    win32::registerLibrary(kLibraryName, {{0, "DSM_Entry", reinterpret_cast<FARPROC>(&DSM_Entry)}});
  }
}

SimulatedTwain::~SimulatedTwain() {
  win32::unregisterLibrary(kLibraryName);
  std::lock_guard lock(sessionLock);
  delete std::exchange(session, nullptr);
}

// The session itself starts at state 2; state 1 is told from the library's load count.
int SimulatedTwain::state() const {
  if (win32::libraryLoadCount(kLibraryName) == 0) return 1;
  std::lock_guard lock(sessionLock);
  return session->state();
}

bool SimulatedTwain::pressScan() {
  std::lock_guard lock(sessionLock);
  return session->post(MSG_XFERREADY);
}

bool SimulatedTwain::pressClose() {
  std::lock_guard lock(sessionLock);
  return session->post(MSG_CLOSEDSREQ);
}

std::vector<Call> SimulatedTwain::calls() const {
  std::lock_guard lock(sessionLock);
  return session->calls_;
}

std::vector<TransferCountSet> SimulatedTwain::transferCountsSet() const {
  std::lock_guard lock(sessionLock);
  return session->countsSet_;
}

size_t SimulatedTwain::selectionDialogsShown() const {
  std::lock_guard lock(sessionLock);
  return session->selectionsShown_;
}

bool SimulatedTwain::userInterfaceShown() const {
  std::lock_guard lock(sessionLock);
  return session->uiShown_;
}

}  // namespace twain

#pragma once
/*
 * The image-acquisition source manager ("TWAIN_32.DLL", DSM_Entry as its ordinal-1 export) with one
 * simulated scanner source behind it.
 *
 * Promises:
 * - While a SimulatedTwain lives, LoadLibraryA("TWAIN_32.DLL") loads the manager (library.h) unless the
 *   installation says the library or its entry is missing.
 * - DSM_Entry keeps the protocol's states: 1 nothing loaded, 2 loaded, 3 manager open, 4 source open,
 *   5 source enabled, 6 transfer ready, 7 transferring. A triplet sent in a state that does not take it
 *   fails (TWRC_FAILURE) with the condition code TWCC_SEQERROR and changes nothing; a destination that is
 *   not the open source gives TWCC_BADDEST; an unknown triplet TWCC_BADPROTOCOL. DG_CONTROL/DAT_STATUS/
 *   MSG_GET answers the condition code of the last failed call.
 * - The source follows its script: the user's answers in the selection dialog (pick or cancel), whether a
 *   default source exists, how it takes a transfer count (accept, answer TWRC_CHECKSTATUS until its own
 *   value is set back, refuse), the images of one scan (size, depth, resolution, native transfer outcome)
 *   and whether the image information fails.
 * - Native transfer hands out a packed DIB in a moveable global memory handle (the caller frees it). Its
 *   rows carry a pattern that depends on the image's position in the scan, so images can be told apart.
 * - The person's actions in the source's own window (pressScan, pressClose) post kSourceEventMessage to
 *   the parent window given with MSG_ENABLEDS; DAT_EVENT/MSG_PROCESSEVENT turns exactly those messages
 *   into MSG_XFERREADY and MSG_CLOSEDSREQ (TWRC_DSEVENT), every other message gives TWRC_NOTDSEVENT.
 * Does not: show windows, run more than one source or application at a time, or transfer by memory or
 * file.
 */
#include <deque>
#include <string>
#include <vector>

#include "platform/imaging/twain.h"
#include "platform/win32/window.h"

namespace twain {

constexpr UINT kSourceEventMessage = 0xC7A1;
constexpr TW_UINT32 kSimulatedSourceId = 2;

struct ImageSpec {
  TW_INT32 width = 32;
  TW_INT32 height = 24;
  TW_INT16 bitsPerPixel = 24;
  double xResolution = 300.0;
  double yResolution = 300.0;
  TW_UINT16 transferResult = TWRC_XFERDONE;  // or TWRC_CANCEL, TWRC_FAILURE
};

enum class TransferCountAnswer { Accept, CheckStatus, Refuse };

struct SourceScript {
  std::string manufacturer = "Simulated";
  std::string productName = "Simulated Flatbed";
  bool hasDefault = true;
  // Answers of the selection dialog in order: true picks the source, false cancels. Picks when empty.
  std::deque<bool> selections;
  TransferCountAnswer transferCount = TransferCountAnswer::Accept;
  TW_UINT16 currentTransferCount = 1;
  std::vector<ImageSpec> images{ImageSpec{}};
  bool imageInfoFails = false;
  bool managerOpenFails = false;
};

enum class Installation { Installed, NoLibrary, NoEntry };

struct Call {
  TW_UINT32 group;
  TW_UINT16 dataType;
  TW_UINT16 message;
  TW_UINT16 returnCode;
};

struct TransferCountSet {
  TW_UINT16 itemType;
  TW_UINT32 value;
};

class SimulatedTwain {
 public:
  explicit SimulatedTwain(SourceScript script = {}, Installation installation = Installation::Installed);
  ~SimulatedTwain();
  SimulatedTwain(const SimulatedTwain&) = delete;
  SimulatedTwain& operator=(const SimulatedTwain&) = delete;

  int state() const;
  // The person presses Scan / closes the source's window; false unless the source is enabled.
  bool pressScan();
  bool pressClose();

  std::vector<Call> calls() const;
  std::vector<TransferCountSet> transferCountsSet() const;
  size_t selectionDialogsShown() const;
  bool userInterfaceShown() const;  // ShowUI of the last enabling
};

}  // namespace twain

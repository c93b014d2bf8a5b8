#pragma once
/*
 * What the two device-request windows share: text colours per control, the description's font, and the
 * picture painted into a hidden frame.
 *
 * Promises:
 * - A control's colour entry is made once; setting a colour again changes that entry (the windows are
 *   reused for every request, so entries never pile up). The first entry of a control decides its
 *   colour in the static-control colour query, with a transparent background.
 * - The description's "Arial" font is made once and lives as long as the window object.
 * - A picture that cannot be loaded leaves the debug line "Can't Load Scanned Image\n" and draws nothing.
 */
#include <string>
#include <vector>

#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/gdi.h"

// The colours the request windows use (0x00BBGGRR).
constexpr COLORREF kRequestBlue = 0xFF0000;
constexpr COLORREF kRequestGreen = 0x009900;
constexpr COLORREF kRequestRed = 0x0000FF;

// The rows both windows show: who asks or holds, the server box and the device, with their labels.
constexpr UINT IDC_REQUEST_USER = 1033;
constexpr UINT IDC_REQUEST_SERVER = 1034;
constexpr UINT IDC_REQUEST_DEVICE = 1035;
constexpr UINT IDC_REQUEST_USER_LABEL = 1036;
constexpr UINT IDC_REQUEST_SERVER_LABEL = 1037;
constexpr UINT IDC_REQUEST_DEVICE_LABEL = 1038;

// Those six rows of a template, labels right-aligned beside their values.
void AddRequestDetailRows(std::vector<DialogItem>& items);

struct CTextFormat {
  int controlId;
  COLORREF colour;
};

class CRequestDialog : public CDialog {
 public:
  CRequestDialog(const DialogTemplate& dialogTemplate, CWnd* owner, HubDeskWorkers& workers);
  // Creates the hidden window.
  BOOL CreateModeless() { return Create(GetOwner()); }

  // The colour entry of a control, or nullptr.
  const CTextFormat* ColourOf(int controlId) const;
  const std::vector<CTextFormat>& TextFormats() const { return m_pTextFormats; }
  // Centres the window on the screen, shows it and brings it to the front.
  void ShowCentred();

 protected:
  // Makes the control's entry, or gives its existing entry this colour.
  void SetTextColour(int controlId, COLORREF colour);
  // The description control gets the "Arial" font and is redrawn.
  void UseDescriptionFont(CWnd& description);
  // Paints the program's res picture into the frame control's rectangle, stretched with HALFTONE.
  void PaintPicture(const std::string& fileName, CWnd& frame);
  void SetItemText(UINT id, const std::string& text);

  HubDeskWorkers& m_workers;
  SmallProgramIcon m_icon;

 private:
  LRESULT OnCtlColor(WPARAM dc, LPARAM control);

  std::vector<CTextFormat> m_pTextFormats;
  CFont m_descriptionFont;
};

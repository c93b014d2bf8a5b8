#pragma once
/*
 * The screen as programs ask for it: GetSystemMetrics, SystemParametersInfo(SPI_GETWORKAREA) and the
 * mouse cursor's position.
 *
 * Promises: headless, the screen is 1280 x 1024 with a work area that leaves 40 pixels at the bottom
 * for a task bar, so placements computed from it are the same on every run; a renderer that opens a
 * display sets the display's size (and a work area of the whole screen). Icon sizes are 32 and 16.
 * The cursor is where the last mouse input was (a renderer's, or a tray icon's click), in screen
 * pixels; at the screen's centre before any. Thread-safe. Does not: know several monitors, or change the work
 * area when windows move.
 */
#include <string>

#include "platform/mfc/messages.h"

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;

constexpr UINT SPI_GETWORKAREA = 0x0030;

// 0 for a metric not listed above.
int GetSystemMetrics(int index);
// SPI_GETWORKAREA fills the RECT `data` points at; anything else fails (FALSE, ERROR_INVALID_PARAMETER).
BOOL SystemParametersInfo(UINT action, UINT param, void* data, UINT winIni);

// The cursor's position in screen pixels.
BOOL GetCursorPos(POINT* point);
// Moves the cursor (a renderer on mouse input, the tray on a click of its icon).
BOOL SetCursorPos(int x, int y);

namespace mfc {

constexpr int kHeadlessScreenWidth = 1280;
constexpr int kHeadlessScreenHeight = 1024;
constexpr int kHeadlessTaskBarHeight = 40;

// The screen's size and its work area (a renderer's display, or a test's own).
void SetScreen(int width, int height, const RECT& workArea);
// Back to the headless screen.
void ResetScreen();

// The pixels a text takes in the dialog font: lines break at '\n' and, when wrapWidth is above 0, between
// words so that no line is wider than wrapWidth (a word longer than that stands alone on its line).
struct TextExtent {
  int width = 0;
  int height = 0;
};
TextExtent MeasureText(const std::string& text, int wrapWidth = 0);
// What a renderer measures with: its font's real metrics. Null: back to the headless estimate, 6 pixels
// a character (UTF-8 sequences count once) and 15 a line, the width of the renderer's font on average.
using TextMeasurer = TextExtent (*)(const std::string& text, int wrapWidth);
void SetTextMeasurer(TextMeasurer measurer);

}  // namespace mfc

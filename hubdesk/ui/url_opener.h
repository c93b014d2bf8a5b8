#pragma once
// Which program shows a server box's web page: the desktop's opener (xdg-open) when there is a display
// and the opener is on PATH; otherwise none, and the shell only records the address.
#include <string>
#include <vector>

// The opener's argument vector for this display state and search path (PATH's form), empty for none;
// says in the debug output why there is none on a display.
std::vector<std::string> ChooseUrlOpener(bool display, const std::string& searchPath);
// Chooses with the process's PATH and hands the choice to the shell.
void SetUpUrlOpener(bool display);
// True once SetUpUrlOpener found no opener on a display: a web address is then recorded and nothing
// shows it, so the person has to be told.
bool UrlOpenerMissing();
// What the person is told then, with the address to open by hand.
std::string NoUrlOpenerNotice(const std::string& url);

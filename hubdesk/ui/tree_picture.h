#pragma once
// The main window's device tree as text, as a person sees it: one line per server node, its device
// nodes indented below it, each with its text and image (the demo and the end-to-end tests read it).
#include <string>

class CLumoraHubDeskDlg;

// Callers hold the dialog's tree lock.
std::string TreePicture(const CLumoraHubDeskDlg& dialog);

// Unattended mode: no window and no dialog; every message box and label change becomes one line
// on standard error, a stable interface that scripts and tests parse:
//   box: <title> | <text>
//   label: <tip> | <progress>
#pragma once

#include <string>

namespace kit {

// BRANNOCK_HEADLESS=1, or no display to show a window on; decided once.
bool isUnattended();

// Writes one line (a line end is added) to standard error in one piece.
void unattendedLine(const std::string& line);

// A message box with no owner, an OK button only and no icon; returns when it was closed. In
// unattended mode it is a "box:" line and counts as answered.
void MessageBoxUI(const std::string& text, const std::string& title);

}  // namespace kit

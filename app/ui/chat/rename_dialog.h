#pragma once

#include <QString>

class QWidget;

namespace halvern {

class AppState;

// Opens the modal rename dialog for `peerId` over the window of `screen` and
// returns at once. The dialog belongs to the window, not to the screen, so a
// change of screen leaves it open.
// Tab stays inside the dialog, Enter presses the focused button, Escape
// cancels; when it closes, the control that had the keyboard gets it back.
void showRenameDialog(QWidget *screen, AppState &state, const QString &peerId);

// True while a rename dialog is open over `window`.
bool isRenameDialogOpen(const QWidget *window);

} // namespace halvern

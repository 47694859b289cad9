#pragma once

#include <QString>

class QWidget;

namespace halvern {

class AppState;

// Opens the modal rename dialog for `peerId` over the window of `screen` and
// returns at once. The dialog belongs to the window, not to the screen, so a
// change of screen leaves it open.
void showRenameDialog(QWidget *screen, AppState &state, const QString &peerId);

} // namespace halvern

// Makes the window markup's module known to the QML engines of this process.
#pragma once

namespace ui {

// Registers the types of the module Ferrowisp.Ui; idempotent. Call before the
// first window is loaded. Windows load by their resource path,
// "qrc:/Ferrowisp/Ui/<folder>/<Name>.qml" (main/MainWindow.qml,
// dialogs/ConfirmDialog.qml), with "qrc:/" on the engine's import path.
void register_windows();

}  // namespace ui

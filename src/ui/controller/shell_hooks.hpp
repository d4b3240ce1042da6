// What the window controller asks of the desktop shell: the folder and file
// pickers, the file manager, the default handlers and the clipboard. Tests put
// their own in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace ui {

struct ShellHooks {
    // The native folder picker: titled, starting in a folder when one is given;
    // none when the user cancels.
    std::function<std::optional<std::string>(const QString& title, const std::string& start)> pick_folder;
    // The native open-file picker: titled, and with one filter of that name for
    // the extensions when there are any (all files otherwise); none when the
    // user cancels.
    std::function<std::optional<std::string>(const QString& title, const QString& filter_name,
                                             const std::vector<std::string>& extensions)>
        pick_file;
    // The native open picker for several files, with one filter of that name
    // for the extensions; empty when the user cancels.
    std::function<std::vector<std::string>(const QString& title, const QString& filter_name,
                                           const std::vector<std::string>& extensions)>
        pick_files;
    // The native save-file picker: titled, proposing a file name, with one
    // filter of that name for the extensions; none when the user cancels.
    std::function<std::optional<std::string>(const QString& title, const QString& proposed_name,
                                             const QString& filter_name, const std::vector<std::string>& extensions)>
        pick_save_file;
    // Shows a folder or file in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
    // Opens a file or web address with its default handler.
    std::function<bool(const std::string&)> open;
    // Writes the clipboard; false when it cannot be written.
    std::function<bool(const QString&)> copy;
    // The clipboard's text; none when it holds none or cannot be read.
    std::function<std::optional<QString>()> paste;
};

// The desktop's own: QFileDialog, the file manager, the default handlers.
[[nodiscard]] ShellHooks desktop_shell();

}  // namespace ui

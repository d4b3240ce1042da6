// The desktop's shell hooks.
#include "ui/shell_hooks.hpp"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>

#include "core/utils.hpp"

namespace ui {

ShellHooks desktop_shell() {
    ShellHooks hooks;
    hooks.pick_folder = [](const QString& title, const std::string& start) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, title, QString::fromStdString(start));
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.pick_existing_file = [](const QString& title) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getOpenFileName(nullptr, title);
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.reveal = [](const std::filesystem::path& path) { core::utils::reveal_in_explorer(path); };
    hooks.open = [](const std::string& path) { return core::utils::open_path(path); };
    hooks.copy = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) {
            return false;
        }
        clipboard->setText(text);
        return true;
    };
    return hooks;
}

}  // namespace ui

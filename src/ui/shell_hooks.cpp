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
    hooks.pick_file = [](const QString& title) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getOpenFileName(nullptr, title);
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.pick_files = [](const QString& title, const QString& filter_name,
                          const QString& extension) -> std::vector<std::string> {
        const QString filter = QStringLiteral("%1 (*.%2)").arg(filter_name, extension);
        std::vector<std::string> chosen;
        for (const QString& file : QFileDialog::getOpenFileNames(nullptr, title, QString(), filter)) {
            chosen.push_back(file.toStdString());
        }
        return chosen;
    };
    hooks.pick_save_file = [](const QString& title, const std::string& proposed, const QString& filter_name,
                              const QString& extension) -> std::optional<std::string> {
        const QString filter = QStringLiteral("%1 (*.%2)").arg(filter_name, extension);
        const QString chosen = QFileDialog::getSaveFileName(nullptr, title, QString::fromStdString(proposed), filter);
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
    hooks.paste = []() -> std::optional<QString> {
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) {
            return std::nullopt;
        }
        const QString text = clipboard->text();
        if (text.isEmpty()) {
            return std::nullopt;
        }
        return text;
    };
    return hooks;
}

}  // namespace ui

// The desktop's shell hooks.
#include "ui/shell_hooks.hpp"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QStringList>

#include "core/utils.hpp"

namespace ui {

namespace {

// "Name (*.a *.b)", or empty for all files.
QString filter_of(const QString& name, const std::vector<std::string>& extensions) {
    if (extensions.empty()) {
        return {};
    }
    QStringList patterns;
    for (const auto& extension : extensions) {
        patterns.push_back(QStringLiteral("*.") + QString::fromStdString(extension));
    }
    return name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace

ShellHooks desktop_shell() {
    ShellHooks hooks;
    hooks.pick_folder = [](const QString& title, const std::string& start) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, title, QString::fromStdString(start));
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.pick_file = [](const QString& title, const QString& filter_name,
                         const std::vector<std::string>& extensions) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getOpenFileName(nullptr, title, {}, filter_of(filter_name, extensions));
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.pick_files = [](const QString& title, const QString& filter_name,
                          const std::vector<std::string>& extensions) -> std::vector<std::string> {
        std::vector<std::string> chosen;
        for (const QString& file :
             QFileDialog::getOpenFileNames(nullptr, title, {}, filter_of(filter_name, extensions))) {
            chosen.push_back(file.toStdString());
        }
        return chosen;
    };
    hooks.pick_save_file = [](const QString& title, const QString& proposed_name, const QString& filter_name,
                              const std::vector<std::string>& extensions) -> std::optional<std::string> {
        const QString chosen =
            QFileDialog::getSaveFileName(nullptr, title, proposed_name, filter_of(filter_name, extensions));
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

// The desktop's shell hooks.
#include "ui/controller/shell_hooks.hpp"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QStringList>
#include <QWindow>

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

// The window a picker is opened from: the one with the keyboard (the press on
// its browse button gave it that), else the modal one.
QWindow* opener() {
    if (QWindow* focused = QGuiApplication::focusWindow()) {
        return focused;
    }
    return QGuiApplication::modalWindow();
}

// Runs a picker as a dialog of the window it was opened from. A modal picker
// without a transient parent is stacked by the window manager as a window of
// its own, under the software-drawn windows, and shows black until it closes.
QStringList run_picker(QFileDialog& picker) {
    (void)picker.winId();
    if (QWindow* handle = picker.windowHandle()) {
        handle->setTransientParent(opener());
    }
    if (picker.exec() != QDialog::Accepted) {
        return {};
    }
    return picker.selectedFiles();
}

std::optional<std::string> first_of(const QStringList& chosen) {
    if (chosen.isEmpty() || chosen.front().isEmpty()) {
        return std::nullopt;
    }
    return chosen.front().toStdString();
}

// Where a picker opens that was given no folder: the user's home, not the
// folder the program happened to be started from.
QString start_folder(const std::string& start = {}) {
    return start.empty() ? QDir::homePath() : QString::fromStdString(start);
}

}  // namespace

ShellHooks desktop_shell() {
    ShellHooks hooks;
    hooks.pick_folder = [](const QString& title, const std::string& start) -> std::optional<std::string> {
        QFileDialog picker(nullptr, title, start_folder(start));
        picker.setFileMode(QFileDialog::Directory);
        picker.setOption(QFileDialog::ShowDirsOnly);
        return first_of(run_picker(picker));
    };
    hooks.pick_file = [](const QString& title, const QString& filter_name,
                         const std::vector<std::string>& extensions) -> std::optional<std::string> {
        QFileDialog picker(nullptr, title, start_folder(), filter_of(filter_name, extensions));
        picker.setFileMode(QFileDialog::ExistingFile);
        return first_of(run_picker(picker));
    };
    hooks.pick_files = [](const QString& title, const QString& filter_name,
                          const std::vector<std::string>& extensions) -> std::vector<std::string> {
        QFileDialog picker(nullptr, title, start_folder(), filter_of(filter_name, extensions));
        picker.setFileMode(QFileDialog::ExistingFiles);
        std::vector<std::string> chosen;
        for (const QString& file : run_picker(picker)) {
            chosen.push_back(file.toStdString());
        }
        return chosen;
    };
    hooks.pick_save_file = [](const QString& title, const QString& proposed_name, const QString& filter_name,
                              const std::vector<std::string>& extensions) -> std::optional<std::string> {
        QFileDialog picker(nullptr, title, start_folder(), filter_of(filter_name, extensions));
        picker.setAcceptMode(QFileDialog::AcceptSave);
        picker.setFileMode(QFileDialog::AnyFile);
        picker.selectFile(proposed_name);
        return first_of(run_picker(picker));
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

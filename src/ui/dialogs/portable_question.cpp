// The portable-copy question, asked in an event loop of its own.
#include "ui/dialogs/portable_question.hpp"

#include <memory>

#include <QApplication>
#include <QEventLoop>
#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/system_theme.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

// The question's answer cell: the answer, then the question hides.
class PortableAnswer : public QObject {
    Q_OBJECT

public:
    explicit PortableAnswer(QQuickWindow* dialog) : m_dialog(dialog) {}
    bool copy = false;

public Q_SLOTS:
    void on_answered(bool accepted) {
        copy = accepted;
        m_dialog->hide();
    }

private:
    QQuickWindow* m_dialog;
};

}  // namespace

bool ask_portable_copy(const i18n::Translations& translations, const std::filesystem::path& portable_folder,
                       const std::filesystem::path& installed_folder) {
    if (!QCoreApplication::instance() && !display_available()) {
        log::error(k_target,
                   "cannot show the profile question (there is no display to open it on); starting with a "
                   "new profile");
        return false;
    }
    choose_renderer(nullptr, std::nullopt);
    // Before the window run's own; it goes again before that one is made.
    std::unique_ptr<QApplication> app;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "ferrowisp-gui";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    register_windows();
    // The four texts, worded once in the installed profile's language.
    QHash<QString, QString> texts;
    for (const char* key : {"portable_copy_title", "portable_copy_yes", "portable_copy_no"}) {
        texts.insert(QString::fromLatin1(key), ui_text(translations, key));
    }
    texts.insert(QStringLiteral("portable_copy_body"),
                 QString::fromStdString(i18n::translate_with(translations, "portable_copy_body",
                                                             {portable_folder.string(), installed_folder.string()})));

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    auto* globals = new SharedGlobals();
    globals->translator()->set_handler([texts](const QString& key) { return texts.value(key); });
    SystemTheme theme;
    globals->palette()->set_system_dark(theme.dark());
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ferrowisp/Ui/dialogs/QuestionDialog.qml")));
    QObject* made = component.isReady() ? component.createWithInitialProperties(
                                              {{QStringLiteral("globals"), QVariant::fromValue(globals)},
                                               {QStringLiteral("title_key"), QStringLiteral("portable_copy_title")},
                                               {QStringLiteral("heading_key"), QStringLiteral("portable_copy_title")},
                                               {QStringLiteral("body_key"), QStringLiteral("portable_copy_body")},
                                               {QStringLiteral("decline_key"), QStringLiteral("portable_copy_no")},
                                               {QStringLiteral("accept_key"), QStringLiteral("portable_copy_yes")},
                                               {QStringLiteral("dialog_width"), 520}})
                                        : nullptr;
    std::unique_ptr<QQuickWindow> dialog(qobject_cast<QQuickWindow*>(made));
    if (!dialog) {
        delete made;
        delete globals;
        std::string error = component.errorString().trimmed().toStdString();
        log::error(k_target, "cannot show the profile question ({}); starting with a new profile",
                   error.empty() ? std::string("the markup made no window") : error);
        return false;
    }
    globals->setParent(dialog.get());
    dialog->setObjectName(QStringLiteral("portable_question"));
    dialog->setIcon(QIcon(QPixmap::fromImage(application_icon_image())));

    // Its answer hides the only window, which ends the loop; so does the close
    // button of its frame, which leaves the answer at "start fresh".
    PortableAnswer answer(dialog.get());
    QObject::connect(dialog.get(), SIGNAL(answered(bool)), &answer, SLOT(on_answered(bool)));
    QEventLoop loop;
    QObject::connect(dialog.get(), &QWindow::visibleChanged, &loop, [&loop](bool visible) {
        if (!visible) {
            loop.quit();
        }
    });
    dialog->show();
    loop.exec();
    dialog->hide();
    return answer.copy;
}

}  // namespace ui

#include "portable_question.moc"

// The Add magnet links dialog's unit.
#include "ui/dialogs/add_magnet.hpp"

#include <QEvent>

#include "bittorrent/session.hpp"
#include "bittorrent/v2.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/dialogs/dialogs.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

bool is_hex_hash(const QString& text) {
    if (text.size() != 40) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> magnet_links_of(const QString& text) {
    std::vector<std::string> links;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString piece = line.trimmed();
        if (piece.startsWith(QLatin1String("magnet:"))) {
            links.push_back(piece.toStdString());
        } else if (is_hex_hash(piece)) {
            links.push_back("magnet:?xt=urn:btih:" + piece.toStdString());
        }
    }
    return links;
}

QString magnet_links_in_clipboard(const QString& clipboard) {
    QStringList kept;
    for (const QString& line : clipboard.split(QLatin1Char('\n'))) {
        const QString piece = line.trimmed();
        if (!piece.startsWith(QLatin1String("magnet:?"))) {
            continue;
        }
        const auto hashes = bittorrent::v2::magnet_info_hashes(piece.toStdString());
        if (hashes.v1 || hashes.v2) {
            kept.push_back(piece);
        }
    }
    return kept.join(QLatin1Char('\n'));
}

AddMagnetController::AddMagnetController(UiController& owner) : m_owner(owner) {}

AddMagnetController::~AddMagnetController() { delete m_dialog.data(); }

std::expected<void, std::string> AddMagnetController::open() {
    if (m_dialog) {
        show_over(m_dialog, m_owner.window());
        return {};
    }
    std::string error;
    QQuickWindow* dialog = m_owner.dialogs()->create("AddMagnetDialog", error);
    if (!dialog) {
        return std::unexpected(std::move(error));
    }
    if (const auto& paste = m_owner.shell().paste) {
        if (const auto clipboard = paste()) {
            dialog->setProperty("magnet_text", magnet_links_in_clipboard(*clipboard));
        }
    }
    connect(dialog, SIGNAL(accepted()), this, SLOT(on_accepted()));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_cancelled()));
    dialog->installEventFilter(this);
    m_owner.dialogs()->present(dialog);
    m_dialog = dialog;
    return {};
}

bool AddMagnetController::any_open() {
    if (!m_dialog) {
        return false;
    }
    // A hidden one is kept with its text for the next opening.
    return m_dialog->isVisible();
}

bool AddMagnetController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && m_dialog && watched == static_cast<QObject*>(m_dialog.get())) {
        // The window's close button is Cancel; the dialog only hides.
        event->ignore();
        close();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void AddMagnetController::close() {
    if (m_dialog) {
        m_dialog->hide();
    }
    Q_EMIT closed();
}

void AddMagnetController::on_accepted() {
    if (!m_dialog || sender() != m_dialog.get()) {
        return;
    }
    std::vector<std::string> links = magnet_links_of(m_dialog->property("magnet_text").toString());
    if (links.empty()) {
        log::info(k_target, "add magnet: no magnet links or info hashes in the input");
        return;
    }
    std::vector<bs::TorrentSource> items;
    items.reserve(links.size());
    for (auto& link : links) {
        items.emplace_back(bs::Magnet{std::move(link)});
    }
    m_dialog->setProperty("magnet_text", QString());
    close();
    m_owner.open_add_torrent_dialog(std::move(items));
}

void AddMagnetController::on_cancelled() {
    if (m_dialog && sender() == m_dialog.get()) {
        close();
    }
}

}  // namespace ui

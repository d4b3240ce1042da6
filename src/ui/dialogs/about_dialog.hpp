// The About dialog's unit: makes the dialog (dialogs/AboutDialog.qml) with the
// version, the build stamp, the product's web site and the maker's name, opens
// the two web sites with the desktop's default handler, and closes it. A request
// while the dialog is still held shows that dialog again. UI thread only.
#pragma once

#include <QObject>
#include <QQuickWindow>

#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

// The product's home page (also the text of the web-site link) and the maker's page.
inline constexpr const char* k_product_site = "https://github.com/Brantwick/ferrowisp";
inline constexpr const char* k_maker_site = "https://github.com/Brantwick";
inline constexpr const char* k_maker_name = "Brantwick";

class AboutDialogController : public QObject {
    Q_OBJECT

public:
    explicit AboutDialogController(UiController& owner);

    void open();
    [[nodiscard]] QQuickWindow* window() const { return m_slot.window(); }
    [[nodiscard]] DialogSlot& slot() { return m_slot; }

private Q_SLOTS:
    void on_website_clicked();
    void on_maker_clicked();
    void on_close_clicked();

private:
    UiController& m_owner;
    DialogSlot m_slot;
};

}  // namespace ui

// The module registration.
#include "ui/runtime/register.hpp"

// Generated with the module; calling it also keeps its object in a static link.
extern void qml_register_types_Ferrowisp_Ui();

namespace ui {

void register_windows() {
    static const bool once = [] {
        qml_register_types_Ferrowisp_Ui();
        return true;
    }();
    (void)once;
}

}  // namespace ui

// The desktop's services for this user, through the freedesktop.org conventions:
// the XDG autostart entry (start at login), a desktop entry that claims .torrent
// files and magnet links, the default handler (xdg-open) and the file manager's
// D-Bus interface for showing a file selected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "swarmkeep/base/error.hpp"

namespace platform::desktop {

// The file name of both desktop entries.
inline constexpr std::string_view entry_name = "ferrowisp.desktop";

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder joined with
// ".config". Error: no home folder is known.
swarmkeep::base::Result<std::filesystem::path> config_home();
// $XDG_DATA_HOME when it is an absolute path, else the home folder joined with
// ".local/share". Error: no home folder is known.
swarmkeep::base::Result<std::filesystem::path> data_home();

// config_home()/autostart/ferrowisp.desktop
swarmkeep::base::Result<std::filesystem::path> autostart_entry_path();
// data_home()/applications/ferrowisp.desktop
swarmkeep::base::Result<std::filesystem::path> association_entry_path();

// One argument of a desktop entry's Exec line, quoted and escaped so that the
// launcher passes it on as exactly one argument whatever it contains.
std::string exec_argument(std::string_view argument);

// The texts of the two entries for the given program file.
std::string autostart_entry(const std::filesystem::path& program);
std::string association_entry(const std::filesystem::path& program);

// Writes (or replaces) the autostart entry that starts the program with
// --autostart at login. Error: the path could not be made or written.
swarmkeep::base::Status write_autostart_entry(const std::filesystem::path& program);
// Removes the autostart entry; an entry that does not exist is success.
swarmkeep::base::Status remove_autostart_entry();

// Writes the desktop entry that handles .torrent files and magnet links, then
// makes it the default handler with `xdg-mime default` when that command exists
// (its absence is no failure). Error: the entry could not be written, or
// xdg-mime failed.
swarmkeep::base::Status register_handlers(const std::filesystem::path& program);

// Starts the default handler of a path or URL (xdg-open) without waiting for it.
// Error: xdg-open is missing or could not be started.
swarmkeep::base::Status open_with_default(std::string_view target);

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems,
// through dbus-send or gdbus) to show the file selected, and waits a few seconds
// for its answer. Error: neither command exists or no file manager answered.
swarmkeep::base::Status show_in_file_manager(const std::filesystem::path& file);

// "file://" and the absolute path, every byte other than unreserved characters
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace platform::desktop

// Feed items as torrent sites publish them, numbered: RSS with a web page, a
// guid, a date, a description and the torrent as the enclosure; Atom with the
// torrent as its link, an author and a summary. Shared by the RSS plugin's
// tests and its benchmark, so that both measure the same items.
#pragma once

#include <string>

namespace plugins_test {

inline std::string everyday_rss_item(int i) {
    const std::string n = std::to_string(i);
    return "<item><title>Show.Name.S01E" + n + ".1080p.WEB.h264-GROUP</title><link>https://example.org/view/" + n +
           "</link><guid isPermaLink=\"false\">https://example.org/view/" + n +
           "</guid><pubDate>Mon, 01 Jan 2024 00:00:00 +0000</pubDate><description>Show Name S01E" + n +
           " 1080p WEB h264 GROUP, 1.2 GB</description><enclosure url=\"https://example.org/get/" + n +
           ".torrent\" length=\"1234567\" type=\"application/x-bittorrent\"/></item>\n";
}

inline std::string everyday_atom_entry(int i) {
    const std::string n = std::to_string(i);
    return "<entry><title>Show.Name.S01E" + n +
           ".1080p.WEB.h264-GROUP</title><link rel=\"alternate\" href=\"https://example.org/get/" + n +
           ".torrent\"/><id>urn:uuid:" + n +
           "</id><updated>2024-01-02T00:00:00Z</updated><author><name>uploader</name></author><summary>Show Name S01E" +
           n + " 1080p</summary></entry>\n";
}

}  // namespace plugins_test

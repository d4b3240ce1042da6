// A small pull reader of XML events for plugin documents (RSS and Atom feeds):
// start, end and self-closing tags, text, CDATA sections and references, with
// end tags checked against the open start tags. Comments, processing
// instructions, the XML declaration and the document type are skipped. It
// resolves nothing itself, so that a reference the document does not define can
// be kept as written, which standard readers refuse.
//
// The reader works on a view of the document, which must outlive it; it reads
// only as far as it is asked to.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::xml {

struct Event {
    enum class Kind : unsigned char {
        start,      // <name attributes>
        end,        // </name>
        empty,      // <name attributes/>
        text,       // character data between markup, references excluded
        cdata,      // the contents of <![CDATA[ ... ]]>
        reference,  // &name; in character data: name holds what stands between & and ;
        eof,        // the end of the input
    };
    Kind kind = Kind::eof;
    std::string_view name;        // tag or reference name
    std::string_view text;        // text or CDATA contents
    std::string_view attributes;  // what follows the name in a start or self-closing tag
};

class Reader {
public:
    explicit Reader(std::string_view document) noexcept : m_doc(document) {}

    // The next event; the error describes malformed markup (an unterminated
    // construct, a tag without a name, an end tag that does not match).
    [[nodiscard]] std::expected<Event, std::string> next();

private:
    // None for a construct that is skipped.
    std::expected<std::optional<Event>, std::string> markup();
    Event text();

    std::string_view m_doc;
    std::size_t m_pos = 0;
    std::vector<std::string_view> m_open;
};

struct Attribute {
    std::string_view name;
    std::string_view value;  // references unresolved
};

// The attributes of a tag that can be read (name="value" or name='value');
// anything else in the tag is skipped.
[[nodiscard]] std::vector<Attribute> attributes(std::string_view raw);

// The text of a reference: the five predefined entities and character
// references of Unicode scalar values; none for anything else.
[[nodiscard]] std::optional<std::string> resolve_reference(std::string_view name);

// The text with every reference resolved; none when one cannot be.
[[nodiscard]] std::optional<std::string> unescape(std::string_view raw);

}  // namespace plugins::xml

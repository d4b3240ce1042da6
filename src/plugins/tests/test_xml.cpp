// XML documents as element maps: tags and attributes without prefixes, own text
// with references resolved (undefined entities kept as written), children, the
// nesting limit, and what counts as not parsing.
#include <gtest/gtest.h>

#include "plugins/api.hpp"
#include "plugins/xml_reader.hpp"

namespace {

using rhai::Value;

Value element(const std::string& tag, rhai::Map attrs, const std::string& text, rhai::Array children) {
    return Value(rhai::Map{{"tag", Value(tag)},
                           {"attrs", Value(std::move(attrs))},
                           {"text", Value(text)},
                           {"children", Value(std::move(children))}});
}

std::string nested(int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<e>";
        close += "</e>";
    }
    return open + close;
}

struct XmlCase {
    const char* name;
    std::string document;
    Value expected;
};
std::ostream& operator<<(std::ostream& os, const XmlCase& c) { return os << c.name; }

class ParseXml : public testing::TestWithParam<XmlCase> {};

TEST_P(ParseXml, GivesTheRootElement) {
    EXPECT_EQ(plugins::api::parse_xml(GetParam().document).to_debug(), GetParam().expected.to_debug());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseXml,
    testing::Values(XmlCase{"prefixes_text_and_a_child", R"(<a x:y="1">hi <b/> there</a>)",
                            element("a", {{"y", Value("1")}}, "hi  there", {element("b", {}, "", {})})},
                    XmlCase{"amp_lt_is_not_unescaped_twice", "<a>&amp;lt;</a>", element("a", {}, "&lt;", {})},
                    XmlCase{"predefined_and_character_references", "<a>&lt;&gt;&apos;&quot;&#65;&#x42;&#X43;</a>",
                            element("a", {}, "<>'\"ABC", {})},
                    XmlCase{"undefined_entity_kept_in_text", "<a>x&nbsp;y</a>", element("a", {}, "x&nbsp;y", {})},
                    XmlCase{"surrogate_reference_kept", "<a>&#xD800;</a>", element("a", {}, "&#xD800;", {})},
                    XmlCase{"undefined_entity_empties_an_attribute", R"(<a v="x&nbsp;" w="&amp;ok"/>)",
                            element("a", {{"v", Value("")}, {"w", Value("&ok")}}, "", {})},
                    XmlCase{"cdata_and_text_in_order", "<a> one <![CDATA[<two>]]> three </a>",
                            element("a", {}, "one <two> three", {})},
                    XmlCase{"children_in_order_their_text_apart", "<r><i>1</i>text<i>2</i></r>",
                            element("r", {}, "text", {element("i", {}, "1", {}), element("i", {}, "2", {})})},
                    XmlCase{"declaration_doctype_comments_and_instructions_skipped",
                            "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x \"y\">]><!-- c --><rss><?pi x?>ok</rss>",
                            element("rss", {}, "ok", {})},
                    XmlCase{"later_attribute_of_a_name_wins", R"(<a p:id="1" q:id='2'/>)",
                            element("a", {{"id", Value("2")}}, "", {})},
                    XmlCase{"unreadable_attribute_skipped", R"(<a bare v=unquoted ok="1"></a>)",
                            element("a", {{"ok", Value("1")}}, "", {})},
                    XmlCase{"atom_namespaced_root",
                            R"(<feed xmlns="http://www.w3.org/2005/Atom"><link href="h"/></feed>)",
                            element("feed", {{"xmlns", Value("http://www.w3.org/2005/Atom")}}, "",
                                    {element("link", {{"href", Value("h")}}, "", {})})},
                    XmlCase{"malformed_after_the_root_is_never_read", "<a>x</a><b><<<", element("a", {}, "x", {})},
                    XmlCase{"empty_document", "", Value()}, XmlCase{"only_a_comment", "<!-- nothing -->", Value()},
                    XmlCase{"end_tag_that_does_not_match", "<a><b></a></b>", Value()},
                    XmlCase{"end_tag_without_start", "</a>", Value()}, XmlCase{"unclosed_root", "<a><b/>", Value()},
                    XmlCase{"unterminated_tag", "<a attr=\"1\"", Value()},
                    XmlCase{"unterminated_comment", "<a><!-- </a>", Value()},
                    XmlCase{"text_only", "just text", Value()}),
    [](const testing::TestParamInfo<XmlCase>& p) { return std::string(p.param.name); });

TEST(ParseXml, SixtyFourLevelsParseAndSixtyFiveDoNot) {
    // The table above cannot build the deep expected value; count the levels here.
    Value v = plugins::api::parse_xml(nested(64));
    int depth = 0;
    while (v.is_map()) {
        ++depth;
        const auto& kids = v.as_map().at("children").as_array();
        v = kids.empty() ? Value() : kids[0];
    }
    EXPECT_EQ(depth, 64);
    EXPECT_TRUE(plugins::api::parse_xml(nested(65)).is_unit());
}

TEST(ParseXml, ManyCommentsInARowDoNotExhaustTheStack) {
    std::string doc = "<a>";
    for (int i = 0; i < 200000; ++i) {
        doc += "<!---->";
    }
    doc += "x</a>";
    EXPECT_EQ(plugins::api::parse_xml(doc).to_debug(), element("a", {}, "x", {}).to_debug());
}

TEST(XmlReader, ReportsReferencesApartFromText) {
    plugins::xml::Reader reader("<a>x &amp; y & z</a>");
    std::vector<std::pair<plugins::xml::Event::Kind, std::string>> seen;
    while (true) {
        auto e = reader.next();
        ASSERT_TRUE(e) << e.error();
        if (e->kind == plugins::xml::Event::Kind::eof) {
            break;
        }
        seen.emplace_back(e->kind, std::string(e->kind == plugins::xml::Event::Kind::text ? e->text : e->name));
    }
    using K = plugins::xml::Event::Kind;
    EXPECT_EQ(seen, (std::vector<std::pair<K, std::string>>{
                        {K::start, "a"}, {K::text, "x "}, {K::reference, "amp"}, {K::text, " y & z"}, {K::end, "a"}}));
}

TEST(XmlReader, ResolvesOnlyDefinedReferences) {
    EXPECT_EQ(plugins::xml::resolve_reference("#x1F600"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(plugins::xml::resolve_reference("#1114112"), std::nullopt);
    EXPECT_EQ(plugins::xml::resolve_reference("#"), std::nullopt);
    EXPECT_EQ(plugins::xml::resolve_reference("#x"), std::nullopt);
    EXPECT_EQ(plugins::xml::resolve_reference("#12a"), std::nullopt);
    EXPECT_EQ(plugins::xml::unescape("a&amp;b&#33;"), "a&b!");
    EXPECT_EQ(plugins::xml::unescape("a & b"), std::nullopt);
}

}  // namespace

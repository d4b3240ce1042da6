// Script text to tokens, following the Rhai book's literal syntax: C-style nested
// comments, decimal/hex/octal/binary integers with _ separators, floats, strings
// with escapes and line continuation, characters, and back-tick strings with
// interpolation.
#include "lexer.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "utf8.hpp"

namespace rhai::detail {

namespace {

// The table is built on the first call and shared by later ones. Its keys are views of string
// literals, so they stay valid for the whole run. Matching is exact and case-sensitive: `let` is a
// keyword, `Let` an ordinary name.
const std::unordered_map<std::string_view, Tok>& keywords() {
    static const std::unordered_map<std::string_view, Tok> table = {
        {"true", Tok::True},       {"false", Tok::False},       {"let", Tok::Let},       {"const", Tok::Const},
        {"if", Tok::If},           {"else", Tok::Else},         {"switch", Tok::Switch}, {"do", Tok::Do},
        {"while", Tok::While},     {"until", Tok::Until},       {"loop", Tok::Loop},     {"for", Tok::For},
        {"in", Tok::In},           {"continue", Tok::Continue}, {"break", Tok::Break},   {"return", Tok::Return},
        {"throw", Tok::Throw},     {"try", Tok::Try},           {"catch", Tok::Catch},   {"fn", Tok::Fn},
        {"private", Tok::Private}, {"import", Tok::Import},     {"export", Tok::Export}, {"as", Tok::As},
        {"global", Tok::Global},   {"this", Tok::This},
    };
    return table;
}

// "'text'" (built by appending: GCC 12 misreads "'" + std::string(...)).
std::string quoted_text(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '\'';
    s += text;
    s += '\'';
    return s;
}

// A single-use scanner: run() moves the token list out at the end, so tokenize() makes a new one
// for each text. The scanning methods share one cursor and report failure through m_failed, which
// run() tests after each step.
class Lexer {
public:
    Lexer(std::string_view text, std::size_t max_tokens) : m_text(text), m_max_tokens(max_tokens) {}

    // Alternates between skipping blanks and reading one token until the end of the text or the
    // first failure. On failure the tokens read so far are dropped and only the error is returned.
    LexResult run() {
        LexResult result;
        // Checked before anything is scanned, because advance() and the decoding calls step
        // through the text by whole characters and count on well-formed sequences.
        if (!valid_utf8(m_text)) {
            result.ok = false;
            result.error = {ErrorKind::Syntax, "Script is not valid UTF-8", 1, 1, {}};
            return result;
        }
        // A first line starting with #! (a Unix shebang) is skipped.
        if (m_text.starts_with("#!")) {
            while (m_i < m_text.size() && peek() != '\n') {
                advance();
            }
        }
        while (true) {
            skip_space();
            if (m_failed) {
                break;
            }
            if (m_i >= m_text.size()) {
                // The text ended inside a ${ block. The innermost open block is reported, at the
                // start of the literal piece that led into it.
                if (!m_interp.empty()) {
                    fail("Unterminated interpolated string", m_interp_start.back());
                    break;
                }
                // Eof is added after the limit check, so it doesn't count against the budget: with
                // a limit of 3, a text of three tokens passes and gives four entries, while a
                // fourth real token fails.
                push(Tok::Eof, pos());
                break;
            }
            next_token();
            if (m_failed) {
                break;
            }
            // Tokens and the tree built from them grow with the text: a text past
            // the budget is refused before the rest of it is read.
            if (m_max_tokens != 0 && m_tokens.size() > m_max_tokens) {
                // Set by hand rather than through fail(), which would record the error as
                // ErrorKind::Syntax.
                m_failed = true;
                m_error = {ErrorKind::DataTooLarge,
                           "Script is too large to compile: more than " + std::to_string(m_max_tokens) + " tokens",
                           m_tokens.back().pos.line,
                           m_tokens.back().pos.col,
                           {}};
                break;
            }
        }
        if (m_failed) {
            result.ok = false;
            result.error = m_error;
            return result;
        }
        result.tokens = std::move(m_tokens);
        return result;
    }

private:
    [[nodiscard]] Pos pos() const { return {m_line, m_col}; }
    // Past the end this gives '\0', so lookahead needs no bounds checks. A NUL byte in the text
    // looks the same, which is why loops that accept arbitrary characters test m_i for the end
    // instead.
    [[nodiscard]] char peek(std::size_t ahead = 0) const {
        return m_i + ahead < m_text.size() ? m_text[m_i + ahead] : '\0';
    }
    // Moves by one character, not one byte, and is the one place where m_i, m_line and m_col
    // change, so the three stay in step. An é takes two bytes, so m_i grows by 2 and m_col by 1.
    void advance() {
        if (m_i >= m_text.size()) {
            return;
        }
        const char c = m_text[m_i++];
        if (c == '\n') {
            ++m_line;
            m_col = 1;
            return;
        }
        while (m_i < m_text.size() && is_continuation(static_cast<unsigned char>(m_text[m_i]))) {
            ++m_i;
        }
        ++m_col;
    }
    // Decodes through a copy of the index and leaves the move to advance(), so a line break inside
    // a raw or back-tick string still updates the line count. Callers make sure first that the end
    // hasn't been reached.
    char32_t advance_char() {
        std::size_t j = m_i;
        const char32_t c = decode_utf8(m_text, j);
        advance();
        return c;
    }
    // The first error wins; a later call leaves its message and position untouched.
    void fail(std::string message, Pos at) {
        if (!m_failed) {
            m_failed = true;
            m_error = {ErrorKind::Syntax, std::move(message), at.line, at.col, {}};
        }
    }
    // The returned reference points into m_tokens and may dangle after the next push, so callers
    // fill in the value at once and don't keep it.
    Token& push(Tok kind, Pos at) {
        Token t;
        t.kind = kind;
        t.pos = at;
        m_tokens.push_back(std::move(t));
        return m_tokens.back();
    }

    // Stops at the first character of a token, at the end of the text, or with m_failed set by an
    // unterminated block comment. Blanks and comments can alternate any number of times.
    void skip_space() {
        while (m_i < m_text.size()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (m_i < m_text.size() && peek() != '\n') {
                    advance();
                }
            } else if (c == '/' && peek(1) == '*') {
                skip_block_comment();
                if (m_failed) {
                    return;
                }
            } else {
                return;
            }
        }
    }

    void skip_block_comment() {
        const Pos start = pos();
        int depth = 0;
        while (m_i < m_text.size()) {
            if (peek() == '/' && peek(1) == '*') {
                advance();
                advance();
                ++depth;
            } else if (peek() == '*' && peek(1) == '/') {
                advance();
                advance();
                if (--depth == 0) {
                    return;
                }
            } else {
                advance();
            }
        }
        // Reported where the outermost comment began, since the end of the text says nothing about
        // which comment was left open.
        fail("Unterminated comment", start);
    }

    // Picks the reader from the first character; run() has already skipped blanks and ruled out
    // the end of the text. The special cases for `#` and `}` must come before punctuation(), which
    // would otherwise take them.
    void next_token() {
        const Pos at = pos();
        const char c = peek();
        // The casts to unsigned char matter here and in the other character tests: the <cctype>
        // functions have undefined behaviour for negative values, which bytes above 0x7F become
        // where char is signed.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            identifier(at);
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            number(at);
        } else if (c == '"') {
            advance();
            std::string text;
            if (string_body(at, text)) {
                push(Tok::String, at).text = std::move(text);
            }
        } else if (c == '\'') {
            character(at);
        } else if (c == '#' && raw_string_start() > 0) {
            // Reached only when the run of `#` ends in a quote; `#{` goes on to punctuation() as
            // the start of a map.
            raw_string(at);
        } else if (c == '`') {
            advance();
            backtick(at, true);
        } else if (c == '}' && !m_interp.empty() && m_interp.back() == 0) {
            // A `}` at depth 0 closes the ${ block, and the string's literal text resumes. In `${
            // {1} }` the inner braces take the depth to 1 and back to 0, so only the last `}` gets
            // here. The block is popped before backtick() runs, because that may push a new one
            // for the next ${.
            advance();
            m_interp.pop_back();
            m_interp_start.pop_back();
            backtick(at, false);
        } else {
            punctuation(at);
        }
    }

    void identifier(Pos at) {
        const std::size_t start = m_i;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') {
            advance();
        }
        const std::string_view word = m_text.substr(start, m_i - start);
        // Only a lone underscore is special; `_x` and `__` become ordinary identifiers.
        if (word == "_") {
            push(Tok::Underscore, at);
            return;
        }
        const auto& table = keywords();
        if (const auto it = table.find(word); it != table.end()) {
            push(it->second, at);
            return;
        }
        push(Tok::Ident, at).text = std::string(word);
    }

    // Collects the digits as text with separators removed, then converts them in one go. A sign is
    // never part of the literal: `-5` gives a minus token and the number 5.
    void number(Pos at) {
        int radix = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' ||
                              peek(1) == 'B')) {
            const char r = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(1))));
            radix = r == 'x' ? 16 : r == 'o' ? 8 : 2;
            advance();
            advance();
        }
        std::string digits;
        // Characters that aren't hexadecimal digits map to 99, above any radix used here, so a
        // single comparison rejects them as well as digits too large for the radix.
        auto is_digit = [&](char ch) {
            const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                          : std::isxdigit(static_cast<unsigned char>(ch))
                              ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                              : 99;
            return d < radix;
        };
        // A separator is accepted only after a digit: `1_000` gives "1000", while `0x_1` stops
        // with no digits and fails below.
        while (is_digit(peek()) || (peek() == '_' && !digits.empty())) {
            if (peek() != '_') {
                digits += peek();
            }
            advance();
        }
        if (digits.empty()) {
            fail("Invalid number", at);
            return;
        }
        bool is_float = false;
        std::string text = digits;
        // The dot belongs to the number only if neither a second dot nor a name follows. `1..5`
        // stays a range, `1.abs` stays a number, a dot and a name, and `1.` is read as 1.0.
        if (radix == 10 && peek() == '.' && peek(1) != '.' && !std::isalpha(static_cast<unsigned char>(peek(1))) &&
            peek(1) != '_') {
            is_float = true;
            advance();
            text += '.';
            while (std::isdigit(static_cast<unsigned char>(peek())) || (peek() == '_' && text.back() != '.')) {
                if (peek() != '_') {
                    text += peek();
                }
                advance();
            }
            if (text.back() == '.') {
                text += '0';
            }
        }
        // The exponent is taken only if a digit really follows, after an optional sign. For `1e`
        // or `1e+` the `e` is left in place and the check for trailing characters rejects the
        // literal.
        if (radix == 10 && (peek() == 'e' || peek() == 'E') &&
            (std::isdigit(static_cast<unsigned char>(peek(1))) ||
             ((peek(1) == '+' || peek(1) == '-') && std::isdigit(static_cast<unsigned char>(peek(2)))))) {
            is_float = true;
            text += 'e';
            advance();
            if (peek() == '+' || peek() == '-') {
                text += peek();
                advance();
            }
            while (std::isdigit(static_cast<unsigned char>(peek()))) {
                text += peek();
                advance();
            }
        }
        // A number must not run into a letter, digit or underscore. This refuses `12abc`, `0b12`
        // (the 2 isn't a binary digit) and `1e1_0`, since exponents take no separators, instead of
        // splitting them into two tokens.
        if (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') {
            fail("Invalid number", at);
            return;
        }
        if (is_float) {
            const double value = std::strtod(text.c_str(), nullptr);
            // strtod returns infinity when the value is too large, so `1e999` fails here.
            if (!std::isfinite(value)) {
                fail("Invalid number: " + text, at);
                return;
            }
            push(Tok::Float, at).float_value = value;
            return;
        }
        std::uint64_t value = 0;
        for (const char ch : digits) {
            const std::uint64_t d =
                std::isdigit(static_cast<unsigned char>(ch))
                    ? static_cast<std::uint64_t>(ch - '0')
                    : static_cast<std::uint64_t>(std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10);
            // Tests for overflow before multiplying, since unsigned arithmetic would wrap
            // silently. For hexadecimal 1 followed by sixteen zeros, value is 2^60 before the last
            // digit and the bound is 2^60 - 1, so the literal is refused.
            if (value > (UINT64_MAX - d) / static_cast<std::uint64_t>(radix)) {
                fail("Invalid number: " + digits, at);
                return;
            }
            value = value * static_cast<std::uint64_t>(radix) + d;
        }
        // Beyond i64 only 2^63 survives, and only as the operand of a minus sign;
        // the other radixes write the 64 bits of the number.
        if (radix == 10 && value > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            fail("Invalid number: " + digits, at);
            return;
        }
        Token& t = push(Tok::Int, at);
        t.int_value = value;
        // Needed to tell 9223372036854775808 from 0x8000000000000000, which have the same
        // int_value.
        t.decimal = radix == 10;
    }

    // An escape after the backslash; appends the character to `out`.
    bool escape(std::string& out, Pos at) {
        const char e = peek();
        // Reads exactly `count` digits; fewer is an error. Eight digits fill the 32 bits of v
        // exactly, so it can't overflow.
        auto hex = [&](int count) -> bool {
            std::uint32_t v = 0;
            for (int k = 0; k < count; ++k) {
                const char h = peek();
                if (!std::isxdigit(static_cast<unsigned char>(h))) {
                    fail("Invalid escape sequence", at);
                    return false;
                }
                v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                            ? h - '0'
                                                            : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
                advance();
            }
            // The two-digit form stops at 0x7F: `\x41` is A, but `\xFF` is refused.
            if (!is_scalar(v) || (count == 2 && v > 0x7F)) {
                fail("Invalid escape sequence", at);
                return false;
            }
            append_utf8(out, v);
            return true;
        };
        switch (e) {
        case 'n':
            out += '\n';
            advance();
            return true;
        case 't':
            out += '\t';
            advance();
            return true;
        case 'r':
            out += '\r';
            advance();
            return true;
        case '\\':
            out += '\\';
            advance();
            return true;
        case '"':
            out += '"';
            advance();
            return true;
        case '\'':
            out += '\'';
            advance();
            return true;
        case '0':
            out += '\0';
            advance();
            return true;
        case 'x':
            advance();
            return hex(2);
        case 'u':
            advance();
            return hex(4);
        case 'U':
            advance();
            return hex(8);
        // Also reached when the text ends right after the backslash, because peek() then gives
        // '\0', which is not the digit '0' of the NUL escape.
        default:
            fail("Invalid escape sequence", at);
            return false;
        }
    }

    // A double-quoted string after its opening quote.
    bool string_body(Pos at, std::string& out) {
        // Returns true with the cursor after the closing quote, or false once fail() has been
        // called; the caller pushes a token only for true.
        while (true) {
            // A bare line break ends the string with an error; only a backslash before the break
            // lets it span lines.
            if (m_i >= m_text.size() || peek() == '\n') {
                fail("Unterminated string", at);
                return false;
            }
            const char c = peek();
            if (c == '"') {
                advance();
                // Two quotes in a row stand for one: `"a""b"` is the single string a"b. `""` is
                // still empty, because its first quote was consumed by the caller.
                if (peek() == '"') {
                    out += '"';
                    advance();
                    continue;
                }
                return true;
            }
            if (c == '\\') {
                const Pos esc = pos();
                advance();
                if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
                    // Line continuation: the break and the indentation up to the
                    // opening quote's column disappear.
                    if (peek() == '\r') {
                        advance();
                    }
                    advance();
                    // The quote's own column is included. With the quote in column 5, blanks in
                    // columns 1 to 5 are dropped and a blank in column 6 is kept, so text lined up
                    // under the first character of the string loses no spaces. A tab counts as one
                    // column.
                    while ((peek() == ' ' || peek() == '\t') && m_col <= at.col) {
                        advance();
                    }
                    continue;
                }
                if (!escape(out, esc)) {
                    return false;
                }
                continue;
            }
            append_utf8(out, advance_char());
        }
    }

    // Accepts exactly one character or one escape. `''` fails because text stays empty, `'ab'`
    // because b stands where the closing quote should be; a quote itself has to be written `'\''`.
    void character(Pos at) {
        advance();
        std::string text;
        if (peek() == '\\') {
            const Pos esc = pos();
            advance();
            if (!escape(text, esc)) {
                return;
            }
        } else if (m_i < m_text.size() && peek() != '\'' && peek() != '\n') {
            append_utf8(text, advance_char());
        }
        if (peek() != '\'' || text.empty()) {
            fail("Invalid character literal", at);
            return;
        }
        advance();
        std::size_t k = 0;
        // escape() writes UTF-8, so the value is decoded back from text; this serves both the
        // plain and the escaped form.
        push(Tok::Char, at).char_value = decode_utf8(text, k);
    }

    // The number of '#' that open a raw string here (#"...", ##"..."), or 0.
    [[nodiscard]] std::size_t raw_string_start() const {
        // Only looks ahead and leaves the cursor alone, so next_token() can use it as a test and
        // raw_string() can call it again for the count.
        std::size_t n = 0;
        while (peek(n) == '#') {
            ++n;
        }
        return peek(n) == '"' ? n : 0;
    }

    // A raw string: everything up to a quote followed by as many '#' as opened
    // it, taken as written (no escapes, line breaks kept).
    void raw_string(Pos at) {
        const std::size_t hashes = raw_string_start();
        // Runs hashes + 1 times to step over the `#` marks and the opening quote.
        for (std::size_t k = 0; k <= hashes; ++k) {
            advance();
        }
        std::string text;
        while (true) {
            if (m_i >= m_text.size()) {
                fail("Unterminated raw string", at);
                return;
            }
            if (peek() == '"') {
                // A quote with too few `#` after it is ordinary text. In `##"a"#b"##` the second
                // quote is followed by one mark, so it is kept and the result is a"#b. Extra marks
                // beyond the needed number are left for the next token.
                std::size_t n = 0;
                while (n < hashes && peek(1 + n) == '#') {
                    ++n;
                }
                if (n == hashes) {
                    for (std::size_t k = 0; k <= hashes; ++k) {
                        advance();
                    }
                    push(Tok::String, at).text = std::move(text);
                    return;
                }
            }
            append_utf8(text, advance_char());
        }
    }

    // The literal part of a back-tick string, up to its end or the next ${.
    void backtick(Pos at, bool opening) {
        // Called after the opening back-tick (`opening` true) or after the `}` of a block (false);
        // that flag picks the token kind. A string a${x}b${y}c gives InterpBegin "a", x, InterpMid
        // "b", y, InterpEnd "c". Empty pieces are pushed too, so each begin has its matching end.
        // Backslashes aren't treated as escapes here.
        std::string text;
        if (opening) {
            // A back-tick at the end of a line starts the text on the next line.
            if (peek() == '\n') {
                advance();
            } else if (peek() == '\r' && peek(1) == '\n') {
                advance();
                advance();
            }
        }
        while (true) {
            if (m_i >= m_text.size()) {
                fail("Unterminated string", at);
                return;
            }
            const char c = peek();
            if (c == '`') {
                // A doubled back-tick stands for one in the text.
                if (peek(1) == '`') {
                    text += '`';
                    advance();
                    advance();
                    continue;
                }
                advance();
                push(opening ? Tok::String : Tok::InterpEnd, at).text = std::move(text);
                return;
            }
            // A `$` without a brace after it is plain text.
            if (c == '$' && peek(1) == '{') {
                advance();
                advance();
                push(opening ? Tok::InterpBegin : Tok::InterpMid, at).text = std::move(text);
                // Returns to the main loop, which reads the block as ordinary tokens until
                // next_token() meets a `}` at this depth of 0. Nested back-tick strings simply
                // stack another entry.
                m_interp.push_back(0);
                m_interp_start.push_back(at);
                return;
            }
            append_utf8(text, advance_char());
        }
    }

    void punctuation(Pos at) {
        struct Sym {
            std::string_view text;
            Tok kind;
        };
        // Longest first; reserved symbols are refused.
        static constexpr std::string_view reserved[] = {"===", "!==", "::<", "...", "++", "--", "->", "<-",
                                                        ":=",  "(*",  "*)",  "#!",  "~",  "@",  "$"};
        // The first match wins, so `**=` must precede `**`, and that must precede `*`; a new
        // symbol has to go before any shorter one that begins it.
        static constexpr Sym symbols[] = {
            {"**=", Tok::PowEq},    {"<<=", Tok::ShlEq},      {">>=", Tok::ShrEq},   {"..=", Tok::DotDotEq},
            {"#{", Tok::MapStart},  {"::", Tok::DoubleColon}, {"=>", Tok::FatArrow}, {"?.", Tok::QDot},
            {"?[", Tok::QBracket},  {"??", Tok::Coalesce},    {"**", Tok::Pow},      {"<<", Tok::Shl},
            {">>", Tok::Shr},       {"&&", Tok::AndAnd},      {"||", Tok::OrOr},     {"==", Tok::EqEq},
            {"!=", Tok::NotEq},     {"<=", Tok::Le},          {">=", Tok::Ge},       {"..", Tok::DotDot},
            {"+=", Tok::PlusEq},    {"-=", Tok::MinusEq},     {"*=", Tok::StarEq},   {"/=", Tok::SlashEq},
            {"%=", Tok::PercentEq}, {"&=", Tok::AmpEq},       {"|=", Tok::PipeEq},   {"^=", Tok::CaretEq},
            {"(", Tok::LParen},     {")", Tok::RParen},       {"[", Tok::LBracket},  {"]", Tok::RBracket},
            {"{", Tok::LBrace},     {"}", Tok::RBrace},       {",", Tok::Comma},     {";", Tok::Semi},
            {":", Tok::Colon},      {".", Tok::Dot},          {"+", Tok::Plus},      {"-", Tok::Minus},
            {"*", Tok::Star},       {"/", Tok::Slash},        {"%", Tok::Percent},   {"&", Tok::Amp},
            {"|", Tok::Pipe},       {"^", Tok::Caret},        {"!", Tok::Bang},      {"=", Tok::Assign},
            {"<", Tok::Lt},         {">", Tok::Gt},
        };
        const std::string_view rest = m_text.substr(m_i);
        // `!in` is one operator; `!inside` is `!` before a name.
        if (rest.starts_with("!in") &&
            (rest.size() == 3 || !(std::isalnum(static_cast<unsigned char>(rest[3])) || rest[3] == '_'))) {
            // Tested ahead of the table, where the lone `!` would match and leave `in` as a
            // separate keyword.
            advance();
            advance();
            advance();
            push(Tok::NotIn, at);
            return;
        }
        // Has to run before the symbol table, which would otherwise split `->` into `-` and `>`,
        // or `===` into `==` and `=`. It also means that `a--b` without spaces is an error.
        for (const std::string_view r : reserved) {
            if (rest.starts_with(r)) {
                fail(quoted_text(r) + " is a reserved symbol", at);
                return;
            }
        }
        for (const Sym& s : symbols) {
            if (rest.starts_with(s.text)) {
                // Symbols are pure ASCII, so one advance() per byte is right.
                for (std::size_t k = 0; k < s.text.size(); ++k) {
                    advance();
                }
                // Keeps the brace depth of the innermost ${ block. `#{` counts as well, because it
                // is closed by the same `}`. The depth can't go negative: a `}` at depth 0 is
                // taken by next_token() and never arrives here.
                if (!m_interp.empty()) {
                    if (s.kind == Tok::LBrace || s.kind == Tok::MapStart) {
                        ++m_interp.back();
                    } else if (s.kind == Tok::RBrace) {
                        --m_interp.back();
                    }
                }
                push(s.kind, at);
                return;
            }
        }
        std::string shown;
        // Decodes the whole character through a copy of the index, so the message shows é rather
        // than its first byte.
        std::size_t k = m_i;
        append_utf8(shown, decode_utf8(m_text, k));
        fail("Unexpected " + quoted_text(shown), at);
    }

    // A view, not a copy: the caller's text must live until run() returns. The tokens hold their
    // own strings and don't depend on it afterwards.
    std::string_view m_text;
    // A byte index, whereas m_col counts characters from 1.
    std::size_t m_i = 0;
    std::uint32_t m_line = 1;
    std::uint32_t m_col = 1;
    std::vector<Token> m_tokens;
    // Open ${ blocks of back-tick strings: brace depth inside each.
    std::vector<int> m_interp;
    // Pushed and popped together with m_interp, so the two have the same length; used for the
    // position of an unterminated block.
    std::vector<Pos> m_interp_start;
    bool m_failed = false;
    // 0 turns the limit off.
    std::size_t m_max_tokens = 0;
    // Meaningful only once m_failed is set.
    Error m_error;
};

}  // namespace

LexResult tokenize(std::string_view text, std::size_t max_tokens) { return Lexer(text, max_tokens).run(); }

// Names show their own text, literals only their category, and the pieces of an interpolated
// string all read as "string". The remaining kinds have a fixed spelling and are looked up in the
// table below.
std::string describe(const Token& token) {
    switch (token.kind) {
    case Tok::Eof:
        return "end of script";
    case Tok::Ident:
        return quoted_text(token.text);
    case Tok::Int:
        return "number";
    case Tok::Float:
        return "number";
    case Tok::String:
    case Tok::InterpBegin:
    case Tok::InterpMid:
    case Tok::InterpEnd:
        return "string";
    case Tok::Char:
        return "character";
    case Tok::Underscore:
        return "'_'";
    default:
        break;
    }
    static const std::unordered_map<Tok, std::string_view> names = {
        {Tok::True, "true"},
        {Tok::False, "false"},
        {Tok::Let, "let"},
        {Tok::Const, "const"},
        {Tok::If, "if"},
        {Tok::Else, "else"},
        {Tok::Switch, "switch"},
        {Tok::Do, "do"},
        {Tok::While, "while"},
        {Tok::Until, "until"},
        {Tok::Loop, "loop"},
        {Tok::For, "for"},
        {Tok::In, "in"},
        {Tok::Continue, "continue"},
        {Tok::Break, "break"},
        {Tok::Return, "return"},
        {Tok::Throw, "throw"},
        {Tok::Try, "try"},
        {Tok::Catch, "catch"},
        {Tok::Fn, "fn"},
        {Tok::Private, "private"},
        {Tok::Import, "import"},
        {Tok::Export, "export"},
        {Tok::As, "as"},
        {Tok::Global, "global"},
        {Tok::This, "this"},
        {Tok::LParen, "("},
        {Tok::RParen, ")"},
        {Tok::LBracket, "["},
        {Tok::RBracket, "]"},
        {Tok::LBrace, "{"},
        {Tok::RBrace, "}"},
        {Tok::MapStart, "#{"},
        {Tok::Comma, ","},
        {Tok::Semi, ";"},
        {Tok::Colon, ":"},
        {Tok::DoubleColon, "::"},
        {Tok::FatArrow, "=>"},
        {Tok::Dot, "."},
        {Tok::QDot, "?."},
        {Tok::QBracket, "?["},
        {Tok::Coalesce, "??"},
        {Tok::Plus, "+"},
        {Tok::Minus, "-"},
        {Tok::Star, "*"},
        {Tok::Slash, "/"},
        {Tok::Percent, "%"},
        {Tok::Pow, "**"},
        {Tok::Shl, "<<"},
        {Tok::Shr, ">>"},
        {Tok::Amp, "&"},
        {Tok::Pipe, "|"},
        {Tok::Caret, "^"},
        {Tok::AndAnd, "&&"},
        {Tok::OrOr, "||"},
        {Tok::Bang, "!"},
        {Tok::NotIn, "!in"},
        {Tok::Assign, "="},
        {Tok::EqEq, "=="},
        {Tok::NotEq, "!="},
        {Tok::Lt, "<"},
        {Tok::Le, "<="},
        {Tok::Gt, ">"},
        {Tok::Ge, ">="},
        {Tok::DotDot, ".."},
        {Tok::DotDotEq, "..="},
        {Tok::PlusEq, "+="},
        {Tok::MinusEq, "-="},
        {Tok::StarEq, "*="},
        {Tok::SlashEq, "/="},
        {Tok::PercentEq, "%="},
        {Tok::PowEq, "**="},
        {Tok::ShlEq, "<<="},
        {Tok::ShrEq, ">>="},
        {Tok::AmpEq, "&="},
        {Tok::PipeEq, "|="},
        {Tok::CaretEq, "^="},
    };
    // A kind without an entry falls back to the word "token", so a new Tok value needs a line in
    // the table to be named in messages.
    const auto it = names.find(token.kind);
    return it == names.end() ? std::string("token") : quoted_text(it->second);
}

}  // namespace rhai::detail

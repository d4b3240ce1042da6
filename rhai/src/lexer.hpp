// The lexer: script text to tokens. Back-tick strings with ${...} come out as a
// begin piece, the tokens of each embedded block, middle pieces and an end piece,
// so that the parser reads the embedded blocks like any other code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/error.hpp"

namespace rhai::detail {

struct Pos {
    std::uint32_t line = 0;
    std::uint32_t col = 0;
};

enum class Tok : std::uint8_t {
    Eof,
    Ident,
    Int,
    Float,
    String,
    Char,
    InterpBegin,
    InterpMid,
    InterpEnd,
    Underscore,
    // keywords
    True,
    False,
    Let,
    Const,
    If,
    Else,
    Switch,
    Do,
    While,
    Until,
    Loop,
    For,
    In,
    Continue,
    Break,
    Return,
    Throw,
    Try,
    Catch,
    Fn,
    Private,
    Import,
    Export,
    As,
    Global,
    This,
    // punctuation
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    MapStart,
    Comma,
    Semi,
    Colon,
    DoubleColon,
    FatArrow,
    Dot,
    QDot,
    QBracket,
    Coalesce,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Pow,
    Shl,
    Shr,
    Amp,
    Pipe,
    Caret,
    AndAnd,
    OrOr,
    Bang,
    NotIn,
    Assign,
    EqEq,
    NotEq,
    Lt,
    Le,
    Gt,
    Ge,
    DotDot,
    DotDotEq,
    PlusEq,
    MinusEq,
    StarEq,
    SlashEq,
    PercentEq,
    PowEq,
    ShlEq,
    ShrEq,
    AmpEq,
    PipeEq,
    CaretEq,
};

struct Token {
    Tok kind = Tok::Eof;
    Pos pos;
    std::string text;  // identifiers, string pieces
    // Int: decimal literals may exceed the i64 range only as 9223372036854775808
    // (the operand of a minus sign); hexadecimal, octal and binary ones take all
    // 64 bits, the top one being the sign.
    std::uint64_t int_value = 0;
    bool decimal = true;
    double float_value = 0;
    char32_t char_value = 0;
};

// Tokenizes the whole text; the first lexical error fails the whole, and so do
// more than max_tokens tokens (0: any number), with DataTooLarge.
struct LexResult {
    std::vector<Token> tokens;
    bool ok = true;
    Error error;
};
LexResult tokenize(std::string_view text, std::size_t max_tokens = 0);

// Text of a token kind for messages ("'+'", "end of script").
std::string describe(const Token& token);

}  // namespace rhai::detail

// Table-driven script tests: a script and what it must give, written as the debug
// text of the value (so that 1, 1.0 and "1" differ), or "!Kind" for an error of
// that kind, or "!Kind:text" when the message must also contain text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rhai/engine.hpp"

namespace rhai_test {

struct ScriptCase {
    const char* name;
    const char* script;
    const char* expected;
};

inline std::ostream& operator<<(std::ostream& os, const ScriptCase& c) { return os << c.name; }

inline std::string_view kind_name(rhai::ErrorKind k) {
    using K = rhai::ErrorKind;
    switch (k) {
    case K::Syntax:
        return "Syntax";
    case K::Thrown:
        return "Thrown";
    case K::FunctionNotFound:
        return "FunctionNotFound";
    case K::VariableNotFound:
        return "VariableNotFound";
    case K::Arithmetic:
        return "Arithmetic";
    case K::IndexOutOfBounds:
        return "IndexOutOfBounds";
    case K::TypeMismatch:
        return "TypeMismatch";
    case K::Assignment:
        return "Assignment";
    case K::UnboundThis:
        return "UnboundThis";
    case K::Runtime:
        return "Runtime";
    case K::ModuleNotFound:
        return "ModuleNotFound";
    case K::TooManyVariables:
        return "TooManyVariables";
    case K::TooManyModules:
        return "TooManyModules";
    case K::TooManyOperations:
        return "TooManyOperations";
    case K::StackOverflow:
        return "StackOverflow";
    case K::DataTooLarge:
        return "DataTooLarge";
    }
    return "?";
}

// What a run gave, in the form of ScriptCase::expected.
inline std::string outcome(const std::expected<rhai::Value, rhai::Error>& r, bool with_message) {
    if (r) {
        return r->to_debug();
    }
    std::string text = "!" + std::string(kind_name(r.error().kind));
    if (with_message) {
        text += ":" + r.error().to_string();
    }
    return text;
}

// Checks a case with an engine the caller has set up.
inline void expect_case(rhai::Engine& engine, const ScriptCase& c) {
    const auto result = engine.eval(c.script);
    const std::string_view expected = c.expected;
    if (!expected.starts_with("!")) {
        EXPECT_EQ(outcome(result, true), expected) << c.script;
        return;
    }
    ASSERT_FALSE(result.has_value()) << c.script << "\ngave " << result->to_debug();
    const auto colon = expected.find(':');
    EXPECT_EQ("!" + std::string(kind_name(result.error().kind)), expected.substr(0, colon))
        << result.error().to_string();
    if (colon != std::string_view::npos) {
        EXPECT_NE(result.error().to_string().find(expected.substr(colon + 1)), std::string::npos)
            << result.error().to_string();
    }
}

// A fresh standard engine whose print and debug output is collected.
struct CapturingEngine {
    rhai::Engine engine;
    std::string out;
    CapturingEngine() {
        engine.on_print([this](std::string_view s) {
            out += s;
            out += '\n';
        });
        engine.on_debug([this](std::string_view s) {
            out += s;
            out += '\n';
        });
    }
};

inline std::string case_name(const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

}  // namespace rhai_test

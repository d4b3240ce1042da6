// Errors of compiling and running a script. Each carries its kind, the message in
// the wording the engine uses, and the line and character position (1-based) of the
// place in the script it concerns, when there is one.
#pragma once

#include <cstdint>
#include <string>

#include "rhai/value.hpp"

namespace rhai {

enum class ErrorKind : std::uint8_t {
    // The text does not compile: bad syntax, a duplicate function, nesting deeper
    // than the engine allows, or a construct the engine refuses (import, eval).
    Syntax,
    // A value thrown by the script's `throw` (the value is in Error::thrown).
    Thrown,
    // No function of that name takes arguments of those kinds.
    FunctionNotFound,
    // A variable that does not exist at that point.
    VariableNotFound,
    // Integer overflow, division by zero, a number that does not parse.
    Arithmetic,
    // An array or string index outside its bounds.
    IndexOutOfBounds,
    // A value of the wrong kind for an operation (indexing a number, a bad
    // property, a non-bool condition, iterating something not iterable).
    TypeMismatch,
    // Assignment to a constant or to something that is not a variable.
    Assignment,
    // `this` used outside a method call.
    UnboundThis,
    // An `import` whose module cannot be found (or read).
    ModuleNotFound,
    // Any other failure inside the script or a native function.
    Runtime,
    // Limits; a script cannot catch these.
    TooManyOperations,
    StackOverflow,
    DataTooLarge,
    TooManyVariables,
    TooManyModules,
};

// True for the kinds that end a run whatever the script's try/catch says.
[[nodiscard]] constexpr bool is_limit(ErrorKind kind) noexcept {
    return kind == ErrorKind::TooManyOperations || kind == ErrorKind::StackOverflow ||
           kind == ErrorKind::DataTooLarge || kind == ErrorKind::TooManyVariables || kind == ErrorKind::TooManyModules;
}

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;
    // 0 when the error concerns no particular place.
    std::uint32_t line = 0;
    std::uint32_t position = 0;
    // The thrown value for ErrorKind::Thrown.
    Value thrown;

    // The message followed by " (line L, position P)" when it has a place.
    [[nodiscard]] std::string to_string() const;
};

}  // namespace rhai

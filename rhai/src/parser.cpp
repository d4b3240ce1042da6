// Recursive-descent parser with precedence climbing for binary operators. Errors
// are thrown inside and come out of parse_script as values.
#include "parser.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include "native_stack.hpp"
#include "objects.hpp"
#include "resolver.hpp"

namespace rhai::detail {

namespace {

// Turns a token list into a Program: a tree of statements and expressions with variables resolved
// to slots and calls linked to functions. parse_script tokenizes, then Parser::run reads the
// top-level statements and functions by recursive descent; failures are thrown as ParseFailure
// from any depth and caught in parse_script. While nodes are built, the Resolver tracks scopes and
// fills in slot fields through bind, so its begin and end calls have to pair up. Call, method and
// free-variable nodes are collected on the way and linked in link_calls at the end, when the
// functions are known.
struct ParseFailure {
    Error error;
};

// The set is built on the first call and kept; its views point at string literals, which live as
// long as the program. A name listed here is refused both as a variable and as a function called
// directly.
const std::unordered_set<std::string_view>& reserved_words() {
    static const std::unordered_set<std::string_view> words = {
        "var",  "static", "is",    "goto",   "exit",    "match", "case",  "public", "protected",
        "new",  "use",    "with",  "module", "package", "super", "spawn", "thread", "go",
        "sync", "async",  "await", "yield",  "default", "void",  "null",  "nil",
    };
    return words;
}

// These are refused as variable and function names, yet may be called: parse_call lets them pass
// where it stops the other reserved words. special_of has an entry for each; a word added here
// alone would be callable but linked like an ordinary function.
const std::unordered_set<std::string_view>& keyword_functions() {
    static const std::unordered_set<std::string_view> words = {
        "Fn", "call", "curry", "type_of", "print", "debug", "eval", "is_def_fn", "is_def_var", "is_shared",
    };
    return words;
}

// Gives the tag that sets calls with their own rules apart from ordinary ones. With None,
// parse_call puts the call on the list for link_calls; Eval, IsDefVar and Call change what the
// parser itself does with a call.
Special special_of(std::string_view name) {
    if (name == "Fn")
        return Special::Fn;
    if (name == "call")
        return Special::Call;
    if (name == "curry")
        return Special::Curry;
    if (name == "type_of")
        return Special::TypeOf;
    if (name == "print")
        return Special::Print;
    if (name == "debug")
        return Special::Debug;
    if (name == "is_def_fn")
        return Special::IsDefFn;
    if (name == "is_def_var")
        return Special::IsDefVar;
    if (name == "is_shared")
        return Special::IsShared;
    if (name == "eval")
        return Special::Eval;
    return Special::None;
}

// A higher number binds tighter, and -1 marks a token that ends the expression. The order is not
// that of C: shifts bind tightest, so 1 + 2 << 3 is 1 + (2 << 3), which is 17. Operators on one
// level, such as || and |, group from the left; ** is the exception, see parse_binary.
int binary_precedence(Tok t) {
    switch (t) {
    case Tok::OrOr:
    case Tok::Pipe:
    case Tok::Caret:
        return 30;
    case Tok::AndAnd:
    case Tok::Amp:
        return 60;
    case Tok::EqEq:
    case Tok::NotEq:
        return 90;
    case Tok::In:
    case Tok::NotIn:
        return 110;
    case Tok::Lt:
    case Tok::Le:
    case Tok::Gt:
    case Tok::Ge:
        return 130;
    case Tok::Coalesce:
        return 135;
    case Tok::DotDot:
    case Tok::DotDotEq:
        return 140;
    case Tok::Plus:
    case Tok::Minus:
        return 150;
    case Tok::Star:
    case Tok::Slash:
    case Tok::Percent:
        return 180;
    case Tok::Pow:
        return 190;
    case Tok::Shl:
    case Tok::Shr:
        return 210;
    default:
        return -1;
    }
}

// Called only for tokens that binary_precedence gives a level to. The last of them, >>, is the
// default, so an operator added there and forgotten here would turn into a right shift.
Op binary_op(Tok t) {
    switch (t) {
    case Tok::OrOr:
        return Op::Or;
    case Tok::Pipe:
        return Op::BitOr;
    case Tok::Caret:
        return Op::BitXor;
    case Tok::AndAnd:
        return Op::And;
    case Tok::Amp:
        return Op::BitAnd;
    case Tok::EqEq:
        return Op::Eq;
    case Tok::NotEq:
        return Op::Ne;
    case Tok::In:
        return Op::In;
    case Tok::NotIn:
        return Op::NotIn;
    case Tok::Lt:
        return Op::Lt;
    case Tok::Le:
        return Op::Le;
    case Tok::Gt:
        return Op::Gt;
    case Tok::Ge:
        return Op::Ge;
    case Tok::Coalesce:
        return Op::Coalesce;
    case Tok::DotDot:
        return Op::RangeEx;
    case Tok::DotDotEq:
        return Op::RangeIn;
    case Tok::Plus:
        return Op::Add;
    case Tok::Minus:
        return Op::Sub;
    case Tok::Star:
        return Op::Mul;
    case Tok::Slash:
        return Op::Div;
    case Tok::Percent:
        return Op::Mod;
    case Tok::Pow:
        return Op::Pow;
    case Tok::Shl:
        return Op::Shl;
    default:
        return Op::Shr;
    }
}

// Gives false and leaves op alone for a token that is not a compound assignment, plain = included.
bool compound_op(Tok t, Op& op) {
    switch (t) {
    case Tok::PlusEq:
        op = Op::Add;
        return true;
    case Tok::MinusEq:
        op = Op::Sub;
        return true;
    case Tok::StarEq:
        op = Op::Mul;
        return true;
    case Tok::SlashEq:
        op = Op::Div;
        return true;
    case Tok::PercentEq:
        op = Op::Mod;
        return true;
    case Tok::PowEq:
        op = Op::Pow;
        return true;
    case Tok::ShlEq:
        op = Op::Shl;
        return true;
    case Tok::ShrEq:
        op = Op::Shr;
        return true;
    case Tok::AmpEq:
        op = Op::BitAnd;
        return true;
    case Tok::PipeEq:
        op = Op::BitOr;
        return true;
    case Tok::CaretEq:
        op = Op::BitXor;
        return true;
    default:
        return false;
    }
}

// Statements that end with a block need no semicolon after them.
bool ends_with_block(const Stmt& s) {
    // `do` is not in the list: it ends with its condition and not with a block, so it needs its
    // semicolon.
    switch (s.kind) {
    case Stmt::K::Block:
    case Stmt::K::If:
    case Stmt::K::Switch:
    case Stmt::K::While:
    case Stmt::K::Loop:
    case Stmt::K::For:
    case Stmt::K::Try:
        return true;
    case Stmt::K::Expr: {
        const Expr& e = *static_cast<const ExprStmt&>(s).expr;
        // A block or an `if` in parentheses arrives as an expression around a statement, and
        // counts as ending with a block too.
        return e.kind == Expr::K::Stmt;
    }
    default:
        return false;
    }
}

// One Parser reads one token list once: m_pos only moves forward and run fills a single Program. A
// ParseFailure may leave the counters and saved flags as they stood, which has no effect since
// parse_script then drops the parser. Nodes are owned by unique_ptr and keep their address when
// moved into the tree; the raw pointers in m_calls, m_methods and m_scope_vars and the field
// addresses held by the resolver depend on that.
class Parser {
public:
    Parser(std::vector<Token> tokens, const Limits& limits, const ParseOptions& options)
        : m_tokens(std::move(tokens)), m_limits(limits), m_options(options) {}

    // The top level is read as a function frame of its own, whose slot count goes into top_slots.
    // Functions go into the Program and leave no statement behind; the other statements are
    // collected in order.
    std::shared_ptr<Program> run() {
        m_program = std::make_shared<Program>();
        // A limit of 0 is taken as 1.
        m_max_depth = std::max<std::uint32_t>(m_limits.max_expr_depth, 1);
        m_resolver.begin_function(false);
        auto top = std::make_unique<BlockStmt>(peek().pos);
        while (peek().kind != Tok::Eof) {
            if (peek().kind == Tok::Semi) {
                next();
                continue;
            }
            // `private` counts as the start of a function only with `fn` behind it; alone it goes
            // to parse_statement, which refuses it.
            if (peek().kind == Tok::Fn || (peek().kind == Tok::Private && peek(1).kind == Tok::Fn)) {
                // link_calls looks up the names of an eval text in the script that runs it, where
                // a function defined in the text would not be found.
                if (m_options.eval_in != nullptr) {
                    fail("Functions cannot be defined in a text run by eval", peek().pos);
                }
                parse_function();
                continue;
            }
            StmtPtr s = parse_statement();
            terminate(*s, Tok::Eof);
            top->stmts.push_back(std::move(s));
        }
        const auto info = m_resolver.end_function();
        m_program->top = std::move(top);
        m_program->top_slots = info.slot_count;
        // This waits until the whole text is read, so a function may be called above its
        // definition.
        link_calls();
        return m_program;
    }

private:
    // --- tokens ---------------------------------------------------------------------

    [[nodiscard]] const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end gives the last token again. The reading loops stop on Eof, so the
        // list has to be non-empty and end with it.
        const std::size_t i = std::min(m_pos + ahead, m_tokens.size() - 1);
        return m_tokens[i];
    }
    const Token& next() {
        // The position stays on the last token once it is reached. The reference is good as long
        // as the parser lives, because m_tokens is not changed after construction; callers hold on
        // to it across further calls.
        const Token& t = m_tokens[m_pos];
        if (m_pos + 1 < m_tokens.size()) {
            ++m_pos;
        }
        return t;
    }
    bool accept(Tok kind) {
        if (peek().kind == kind) {
            next();
            return true;
        }
        return false;
    }
    [[noreturn]] void fail(std::string message, Pos at) const {
        throw ParseFailure{{ErrorKind::Syntax, std::move(message), at.line, at.col, {}}};
    }
    // The text is parsed where little native stack is left (deep in the eval
    // texts of a run).
    [[noreturn]] void stack_overflow(Pos at) const {
        throw ParseFailure{{ErrorKind::StackOverflow, "Stack overflow", at.line, at.col, {}}};
    }
    [[noreturn]] void unexpected() const { fail("Unexpected " + describe(peek()), peek().pos); }
    // `what` completes the sentence `Expecting ...`, so it names the token and, where that helps,
    // its place.
    const Token& expect(Tok kind, const char* what) {
        if (peek().kind != kind) {
            fail(std::string("Expecting ") + what, peek().pos);
        }
        return next();
    }

    // Counts nesting; too deep is a syntax error.
    class Depth {
    public:
        // A destructor does not run for an object whose constructor threw, so both failing paths
        // take `by` off again themselves. The first test enforces the script's limit, the second
        // the native stack actually left, which depends on how deep the caller already was.
        explicit Depth(Parser& p, std::uint32_t by = 1) : m_p(p), m_by(by) {
            m_p.m_depth += by;
            if (m_p.m_depth > m_p.m_max_depth) {
                m_p.m_depth -= by;
                m_p.fail("Expression exceeds maximum complexity", m_p.peek().pos);
            }
            if (stack_exhausted(m_p.m_stack_floor)) {
                m_p.m_depth -= by;
                m_p.stack_overflow(m_p.peek().pos);
            }
        }
        ~Depth() { m_p.m_depth -= m_by; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        Parser& m_p;
        std::uint32_t m_by;
    };

    // Takes a token that the caller has already consumed. Language keywords such as `let` have
    // token kinds of their own and fail the first test; reserved words that arrive as Ident are
    // stopped by check_name.
    std::string variable_name(const Token& t) {
        if (t.kind != Tok::Ident) {
            fail("Expecting a variable name, not " + describe(t), t.pos);
        }
        check_name(t.text, t.pos);
        return t.text;
    }
    // Both tests are needed: a reserved word such as `var` is well formed, while `_1` is not
    // reserved but has no letter before its digit.
    void check_name(const std::string& name, Pos at) const {
        if (is_reserved_name(name)) {
            fail("'" + name + "' is a reserved keyword", at);
        }
        if (!is_proper_name(name)) {
            fail("Variable name is not proper: " + name, at);
        }
    }

    // After a statement: a semicolon, or the end of its block, or nothing when the
    // statement ends with a block.
    void terminate(const Stmt& s, Tok end) {
        // `end` is the token that closes the surrounding block. It is looked at but left for the
        // caller, as only a semicolon is consumed here. So in `{ let x = 1 }` the last statement
        // needs no semicolon, and in an interpolated string either InterpMid or InterpEnd will do.
        const Tok k = peek().kind;
        if (k == Tok::Semi) {
            next();
            return;
        }
        if (k == end || k == Tok::Eof || ends_with_block(s) || (end == Tok::InterpMid && k == Tok::InterpEnd)) {
            return;
        }
        fail("Expecting ';' to terminate this statement", peek().pos);
    }

    // --- functions ---------------------------------------------------------------------

    void parse_function() {
        const bool is_private = accept(Tok::Private);
        const Pos at = next().pos;  // fn
        // The count goes up before the test, so max_functions definitions pass and the next one
        // fails. Closures are not counted.
        if (++m_function_count > m_limits.max_functions) {
            fail("Too many functions: the script may define " + std::to_string(m_limits.max_functions), at);
        }
        // `fn string.calc()` / `fn "Custom".calc()`: a method on one type.
        std::string this_type;
        if ((peek().kind == Tok::Ident || peek().kind == Tok::String) && peek(1).kind == Tok::Dot) {
            this_type = next().text;
            next();
            // `int` and `float` are other spellings of i64 and f64, so `fn int.f()` and `fn
            // "i64".f()` name the same method, and the second of them is a duplicate.
            if (this_type == "int") {
                this_type = "i64";
            } else if (this_type == "float") {
                this_type = "f64";
            }
        }
        const Token& name_tok = peek();
        if (name_tok.kind != Tok::Ident) {
            fail("Expecting a function name", name_tok.pos);
        }
        next();
        check_name(name_tok.text, name_tok.pos);
        auto def = std::make_unique<FnDef>();
        def->name = name_tok.text;
        def->this_type = this_type;
        def->is_private = is_private;
        def->pos = at;
        expect(Tok::LParen, "'(' after the function name");
        // The frame is opened before the parameters are declared and closed after the body, so
        // that parameters and locals share it and slot_count covers both. parse_params itself only
        // collects names.
        m_resolver.begin_function(false);
        std::vector<std::string> params = parse_params(Tok::RParen);
        for (const auto& p : params) {
            m_resolver.declare(p, false);
        }
        def->param_count = static_cast<std::uint32_t>(params.size());
        // Functions are told apart by name and number of parameters, methods by their type as
        // well: f(a) and f(a, b) may stand side by side, a second f(x) may not.
        const bool duplicate = this_type.empty()
                                   ? m_program->find(def->name, params.size()) != nullptr
                                   : m_program->find_typed(def->name, params.size(), this_type) != nullptr;
        if (duplicate) {
            fail("Function '" + def->name + "' with " + std::to_string(params.size()) +
                     (params.size() == 1 ? " parameter" : " parameters") + " is defined more than once",
                 at);
        }
        if (peek().kind != Tok::LBrace) {
            fail("Expecting '{' to start the function body", peek().pos);
        }
        def->body = parse_function_body(false, [&] { return parse_block(); });
        const auto info = m_resolver.end_function();
        def->slot_count = info.slot_count;
        (this_type.empty() ? m_program->by_name : m_program->typed_methods)[def->name].push_back(def.get());
        // The lists by name hold plain pointers to the definition, while `functions` owns it.
        // Moving the unique_ptr leaves the FnDef where it is, so the pointer stored just before
        // stays good.
        m_program->functions.push_back(std::move(def));
    }

    // Parameter names up to the closing token (')' or '|'), distinct.
    std::vector<std::string> parse_params(Tok close) {
        std::vector<std::string> params;
        // A comma may stand before the closing token, so (a, b,) gives two names. An empty list
        // gives an empty vector.
        while (peek().kind != close) {
            const Token& t = next();
            std::string name = variable_name(t);
            if (std::find(params.begin(), params.end(), name) != params.end()) {
                fail("Duplicated parameter: " + name, t.pos);
            }
            params.push_back(std::move(name));
            if (!accept(Tok::Comma)) {
                break;
            }
        }
        expect(close, close == Tok::RParen ? "')' to close the parameter list" : "'|' to close the parameter list");
        return params;
    }

    // A function or closure body: no enclosing loop. A function's body has its own
    // depth limit; a closure's body nests on inside the code that writes it, so
    // closures within closures cannot nest without bound.
    template <class F>
    std::unique_ptr<BlockStmt> parse_function_body(bool closure, F body) {
        // Saves the state that belongs to the code around, runs `body` with a fresh one and puts
        // the old one back. body is passed in because a closure may have a single statement where
        // a function has a block.
        const std::uint32_t saved_depth = m_depth;
        const std::uint32_t saved_max = m_max_depth;
        const int saved_loops = m_loops;
        const int saved_blocks = m_blocks;
        // Another frame: evals of the code around do not declare into it.
        auto saved_marks = std::move(m_eval_marks);
        m_eval_marks.clear();
        const bool saved_evals = m_block_evals;
        ++m_functions;
        // With m_depth at 0 a function body has the whole of its own limit; a closure goes on
        // counting from where it stands.
        if (!closure) {
            m_depth = 0;
            m_max_depth = std::max<std::uint32_t>(m_limits.max_function_expr_depth, 1);
        }
        // The loops around a closure are not its own, so `break` in a closure written inside a
        // loop is refused unless the closure has a loop around it too.
        m_loops = 0;
        m_blocks = 0;
        auto result = body();
        m_eval_marks = std::move(saved_marks);
        m_block_evals = saved_evals;
        --m_functions;
        m_depth = saved_depth;
        m_max_depth = saved_max;
        m_loops = saved_loops;
        m_blocks = saved_blocks;
        return result;
    }

    // --- statements --------------------------------------------------------------------

    std::unique_ptr<BlockStmt> parse_block() {
        // Reads `{ ... }` with a scope of its own, which close_block ends, so names declared
        // inside are not visible after it.
        Depth depth(*this);
        auto block = std::make_unique<BlockStmt>(expect(Tok::LBrace, "'{'").pos);
        const auto mark = m_resolver.begin_block();
        const bool outer_imports = m_block_imports;
        // The two flags say whether this very block imports or evals. They are cleared here,
        // copied into the node at the end and then set back, so a nested block does not mark the
        // one around it.
        m_block_imports = false;
        const bool outer_evals = m_block_evals;
        m_block_evals = false;
        const std::size_t outer_marks = m_eval_marks.size();
        ++m_blocks;
        while (peek().kind != Tok::RBrace) {
            // Reported here as a missing brace; parse_statement would only complain of an
            // unexpected token.
            if (peek().kind == Tok::Eof) {
                fail("Expecting '}' to close the block", peek().pos);
            }
            if (accept(Tok::Semi)) {
                continue;
            }
            StmtPtr s = parse_statement();
            terminate(*s, Tok::RBrace);
            block->stmts.push_back(std::move(s));
        }
        next();
        --m_blocks;
        close_block(*block, mark);
        block->imports = m_block_imports;
        m_block_imports = outer_imports;
        block->evals = m_block_evals;
        m_block_evals = outer_evals;
        // The marks of evals in this block are dropped, because the variables they declare end
        // with it and can no longer hide a name read later.
        m_eval_marks.resize(outer_marks);
        return block;
    }

    void close_block(BlockStmt& block, const Resolver::Mark& mark) {
        // The slots from first up to, but not including, end belong to the block's locals; the two
        // are equal when there are none. They are set through bind, which keeps the addresses of
        // the fields, so the BlockStmt must already be where it will stay.
        const auto [first, end] = m_resolver.end_block(mark);
        m_resolver.bind(block.first_slot, {Resolver::Ref::Kind::Local, first, false});
        m_resolver.bind(block.end_slot, {Resolver::Ref::Kind::Local, end, false});
    }

    // Picks the statement by its first token and leaves what follows it alone: the callers decide
    // whether a semicolon, a comma or nothing has to come next. The Depth here bounds how far
    // statements may nest.
    StmtPtr parse_statement() {
        Depth depth(*this);
        const Token& t = peek();
        switch (t.kind) {
        case Tok::Let:
        case Tok::Const:
            return parse_let();
        case Tok::If:
            return parse_if();
        case Tok::Switch:
            return parse_switch();
        case Tok::While:
            return parse_while();
        case Tok::Loop:
            return parse_loop();
        case Tok::Do:
            return parse_do();
        case Tok::For:
            return parse_for();
        case Tok::Break:
            return parse_break();
        case Tok::Continue: {
            if (m_loops == 0) {
                fail("'continue' can only be used inside a loop", t.pos);
            }
            next();
            // A value after `continue` is evaluated, and goes nowhere.
            auto s = std::make_unique<ContinueStmt>(t.pos);
            if (!at_statement_end()) {
                s->value = parse_expr();
            }
            return s;
        }
        case Tok::Return: {
            // `return` is accepted at the top level too; there is no test for an enclosing
            // function.
            next();
            auto s = std::make_unique<ReturnStmt>(t.pos);
            if (!at_statement_end()) {
                s->value = parse_expr();
            }
            return s;
        }
        case Tok::Throw: {
            next();
            auto s = std::make_unique<ThrowStmt>(t.pos);
            if (!at_statement_end()) {
                s->value = parse_expr();
            }
            return s;
        }
        case Tok::Try:
            return parse_try();
        case Tok::LBrace:
            return parse_block();
        case Tok::Fn:
        case Tok::Private:
            // run has already taken the functions at the top level, so what turns up here is
            // nested in something, or is a `private` without `fn`. fail does not return, so this
            // case does not run on into the next.
            fail("Functions can only be defined at the top level of a script", t.pos);
        case Tok::Import:
            return parse_import();
        case Tok::Export:
            return parse_export();
        default:
            return parse_expression_statement();
        }
    }

    // Where a break, continue, return or throw without a value ends (the closing
    // brackets for one after `??` inside an expression).
    [[nodiscard]] bool at_statement_end() const {
        // A closing brace ends a bare `return` just as a semicolon does, and the comma covers
        // switch cases such as `1 => return,`.
        const Tok k = peek().kind;
        return k == Tok::Semi || k == Tok::RBrace || k == Tok::Eof || k == Tok::InterpMid || k == Tok::InterpEnd ||
               k == Tok::Comma || k == Tok::RParen || k == Tok::RBracket;
    }

    // The initial value is read before the name is declared, so `let x = x + 1` uses the earlier x
    // on the right and declares a new one. Without `=` no initial value is set.
    StmtPtr parse_let() {
        const Token& kw = next();
        const bool constant = kw.kind == Tok::Const;
        const Token& name_tok = next();
        std::string name = variable_name(name_tok);
        auto s = std::make_unique<LetStmt>(kw.pos, 0, name);
        s->constant = constant;
        if (accept(Tok::Assign)) {
            s->init = parse_expr();
        }
        std::int32_t known = -1;
        // A constant whose initial value came out as a literal is remembered, and later uses fold
        // as well: `const N = 60 * 2;` stores 120, and `N * 2` becomes 240 while parsing. Ranges
        // and () are not kept. known is an index and not a pointer because m_known may move its
        // values as it grows.
        if (constant && s->init != nullptr && s->init->kind == Expr::K::Const) {
            const Value& v = static_cast<const ConstExpr&>(*s->init).value;
            const Type t = v.raw_type();
            if (t == Type::Int || t == Type::Float || t == Type::Bool || t == Type::Char || t == Type::String) {
                known = static_cast<std::int32_t>(m_known.size());
                m_known.push_back(v);
            }
        }
        const auto ref = m_resolver.declare(name, constant, known);
        m_resolver.bind(s->slot, ref);
        // Read after declare, so that it takes the new variable into account.
        s->scope_size = m_resolver.scope_size();
        // Both counters have to be 0 for the outermost block: m_blocks alone would not do, since
        // parse_function_body sets it to 0 for each function. These declarations are also listed
        // in top_decls, in the order written.
        if (m_functions == 0 && m_blocks == 0) {
            s->top_level = true;
            m_program->top_decls.push_back({name, ref.index, constant});
        }
        return s;
    }

    StmtPtr parse_if() {
        auto s = std::make_unique<IfStmt>(next().pos);
        s->cond = parse_expr();
        // parse_block would demand the brace as well; the test here gives a message that fits the
        // `if`.
        if (peek().kind != Tok::LBrace) {
            fail("Expecting '{' after the if condition", peek().pos);
        }
        s->then_branch = parse_block();
        if (accept(Tok::Else)) {
            if (peek().kind == Tok::If) {
                // `else if` calls parse_if directly and not through parse_statement, so a long
                // chain has to count its own depth here.
                Depth depth(*this);
                s->else_branch = parse_if();
            } else if (peek().kind == Tok::LBrace) {
                s->else_branch = parse_block();
            } else {
                fail("Expecting '{' or 'if' after 'else'", peek().pos);
            }
        }
        return s;
    }

    StmtPtr parse_while() {
        auto s = std::make_unique<WhileStmt>(next().pos);
        s->cond = parse_expr();
        s->body = parse_loop_body();
        return s;
    }

    StmtPtr parse_loop() {
        auto s = std::make_unique<LoopStmt>(next().pos);
        s->body = parse_loop_body();
        return s;
    }

    StmtPtr parse_do() {
        auto s = std::make_unique<DoStmt>(next().pos);
        s->body = parse_loop_body();
        // One of the two words must follow; the flag records which, as the condition is meant the
        // other way round with `until`.
        if (accept(Tok::Until)) {
            s->until = true;
        } else if (!accept(Tok::While)) {
            fail("Expecting 'while' or 'until' after the do block", peek().pos);
        }
        // The scope of the body is already closed, so its variables are not visible in the
        // condition.
        s->cond = parse_expr();
        return s;
    }

    // Only the body counts as inside the loop. A `break` written in the condition of a `while` or
    // in what a `for` goes over is read with the outer count, and is refused when there is no
    // outer loop.
    StmtPtr parse_loop_body() {
        if (peek().kind != Tok::LBrace) {
            fail("Expecting '{' to start the loop body", peek().pos);
        }
        ++m_loops;
        StmtPtr body = parse_block();
        --m_loops;
        return body;
    }

    StmtPtr parse_for() {
        auto s = std::make_unique<ForStmt>(next().pos);
        std::string var;
        std::string counter;
        // `for (x, i) in ...` has a counter beside the variable, `for x in ...` has none.
        if (accept(Tok::LParen)) {
            var = variable_name(next());
            expect(Tok::Comma, "',' between the loop variable and the counter");
            counter = variable_name(next());
            expect(Tok::RParen, "')'");
            s->has_counter = true;
        } else {
            var = variable_name(next());
        }
        expect(Tok::In, "'in' after the loop variable");
        // Read before the loop's scope is opened, so in `for x in x` the second x is the outer
        // one.
        s->iterable = parse_expr();
        // Variable and counter live in a scope around the body's own. The slot range that
        // end_block gives for it is not needed, as both slots are bound one by one.
        const auto mark = m_resolver.begin_block();
        m_resolver.bind(s->var_slot, m_resolver.declare(var, false));
        if (s->has_counter) {
            m_resolver.bind(s->counter_slot, m_resolver.declare(counter, false));
        }
        s->scope_size = m_resolver.scope_size();
        ++m_blocks;
        s->body = parse_loop_body();
        --m_blocks;
        m_resolver.end_block(mark);
        return s;
    }

    StmtPtr parse_break() {
        const Token& t = next();
        if (m_loops == 0) {
            fail("'break' can only be used inside a loop", t.pos);
        }
        auto s = std::make_unique<BreakStmt>(t.pos);
        if (!at_statement_end()) {
            s->value = parse_expr();
        }
        return s;
    }

    StmtPtr parse_import() {
        auto s = std::make_unique<ImportStmt>(next().pos);
        s->path = parse_expr();
        if (accept(Tok::As)) {
            // The alias is not declared to the resolver: names such as `m::x` keep their module as
            // text, see parse_namespaced.
            const Token& name = next();
            s->alias = variable_name(name);
        }
        // Marks an import in the outermost block. Inside a block, m_block_imports is what makes
        // parse_block mark that block.
        s->global = m_functions == 0 && m_blocks == 0;
        m_block_imports = true;
        return s;
    }

    // `export x, y as z;`, `export let x = ...;`, `export const x = ...;`: only at
    // the outermost block; what it names is exported when the script is a module.
    StmtPtr parse_export() {
        const Token& kw = next();
        if (m_functions != 0 || m_blocks != 0) {
            fail("Only variables of the outermost block can be exported", kw.pos);
        }
        if (peek().kind == Tok::Let || peek().kind == Tok::Const) {
            StmtPtr s = parse_let();
            // The declaration is returned and stays an ordinary statement; besides that its name
            // is noted, with the same name for the outside.
            const auto& let = static_cast<const LetStmt&>(*s);
            m_program->exports.emplace_back(let.name, let.name);
            return s;
        }
        while (true) {
            const Token& name = next();
            // Names are noted as pairs of variable and exported name: `export x, y as z` gives (x,
            // x) and (y, z). Whether such a variable exists is not tested here.
            std::string var = variable_name(name);
            std::string as = var;
            if (accept(Tok::As)) {
                as = variable_name(next());
            }
            m_program->exports.emplace_back(std::move(var), std::move(as));
            if (!accept(Tok::Comma)) {
                break;
            }
        }
        // Nothing runs: an empty block stands for the statement.
        return std::make_unique<BlockStmt>(kw.pos);
    }

    StmtPtr parse_try() {
        auto s = std::make_unique<TryStmt>(next().pos);
        if (peek().kind != Tok::LBrace) {
            fail("Expecting '{' after 'try'", peek().pos);
        }
        s->body = parse_block();
        expect(Tok::Catch, "'catch' after the try block");
        // The scope opens after the try block is closed, so the variable of the catch is visible
        // in the handler alone. `catch { ... }` without parentheses is accepted and declares
        // nothing.
        const auto mark = m_resolver.begin_block();
        if (accept(Tok::LParen)) {
            const std::string name = variable_name(next());
            m_resolver.bind(s->var_slot, m_resolver.declare(name, false));
            s->has_var = true;
            s->scope_size = m_resolver.scope_size();
            expect(Tok::RParen, "')'");
        }
        if (peek().kind != Tok::LBrace) {
            fail("Expecting '{' to start the catch block", peek().pos);
        }
        ++m_blocks;
        s->handler = parse_block();
        --m_blocks;
        m_resolver.end_block(mark);
        return s;
    }

    // Assignment is read here and not in parse_binary, so it is a statement without a value: `a =
    // b = c` stops at the second `=`, where terminate finds no semicolon.
    StmtPtr parse_expression_statement() {
        const Pos at = peek().pos;
        ExprPtr lhs = parse_expr();
        // Only a placeholder when the token is a plain `=`; compound says whether op counts.
        Op op = Op::Add;
        const bool compound = compound_op(peek().kind, op);
        if (compound || peek().kind == Tok::Assign) {
            const Pos op_pos = next().pos;
            // `x?[i] = v`, `x?.p = v`: the place is walked as any other, and the
            // assignment does nothing where a `?` link meets () (as in Rhai).
            if (lhs->kind == Expr::K::Chain) {
                lhs = std::move(static_cast<ChainExpr&>(*lhs).inner);
            }
            check_assignable(*lhs, op_pos);
            auto s = std::make_unique<AssignStmt>(at);
            s->target = std::move(lhs);
            s->compound = compound;
            s->op = op;
            s->value = parse_expr();
            return s;
        }
        return std::make_unique<ExprStmt>(at, std::move(lhs));
    }

    // An assignment target: a variable or `this`, then indexes and properties.
    void check_assignable(const Expr& target, Pos at) const {
        const Expr* e = &target;
        // Peels indexes and properties off until the root is reached: for `a.b[0]` that is `a`. A
        // call ends the walk and is refused, so `f().x = 1` is an error.
        while (e->kind == Expr::K::Index || e->kind == Expr::K::Prop) {
            e = e->kind == Expr::K::Index ? static_cast<const IndexExpr&>(*e).base.get()
                                          : static_cast<const PropExpr&>(*e).base.get();
        }
        switch (e->kind) {
        case Expr::K::Captured:
        case Expr::K::Local:
            // A constant cannot be assigned; changing an element of one fails when it
            // runs (ErrorAssignmentToConstant in Rhai).
            if (e == &target && static_cast<const LocalExpr*>(e)->constant) {
                fail("Cannot assign to constant '" + static_cast<const LocalExpr*>(e)->name + "'", at);
            }
            return;
        // No test for constants is made for these here.
        case Expr::K::ScopeVar:
        case Expr::K::This:
        case Expr::K::Namespace:
            return;
        default:
            fail("Cannot assign to this expression", at);
        }
    }

    // --- switch ------------------------------------------------------------------------

    StmtPtr parse_switch() {
        // bodies and conditions grow together and share an index; cases holds the patterns, each
        // with the index of its body. `1 | 2 if c => x` thus makes two cases with one body and one
        // condition, which is null when there is no `if`.
        auto s = std::make_unique<SwitchStmt>(next().pos);
        s->subject = parse_expr();
        expect(Tok::LBrace, "'{' to start the switch cases");
        bool seen_range = false;
        while (peek().kind != Tok::RBrace) {
            // Tested at the start of each case, so a second `_` is refused like any other case
            // after the default.
            if (s->default_body) {
                fail("The default case must be the last case of a switch", peek().pos);
            }
            if (peek().kind == Tok::Underscore) {
                next();
                if (peek().kind == Tok::If) {
                    fail("The default case cannot have a condition", peek().pos);
                }
                expect(Tok::FatArrow, "'=>' after the case");
                s->default_body = parse_case_body();
            } else {
                std::vector<SwitchCase> group;
                do {
                    group.push_back(parse_case_pattern());
                } while (accept(Tok::Pipe));
                ExprPtr condition;
                if (accept(Tok::If)) {
                    condition = parse_expr();
                }
                expect(Tok::FatArrow, "'=>' after the case");
                const std::size_t body = s->bodies.size();
                s->bodies.push_back(parse_case_body());
                s->conditions.push_back(std::move(condition));
                for (SwitchCase& c : group) {
                    if (c.is_range) {
                        // The flag is raised within a group as well, so `1..5 | 7` is refused just
                        // like a 7 in a later case.
                        seen_range = true;
                    } else if (seen_range && (c.value.raw_type() == Type::Int || c.value.raw_type() == Type::Float)) {
                        // Numbers are looked up before ranges are tried, so a number
                        // written after a range would never be reached in order.
                        fail("Number cases must come before range cases", s->bodies.back()->pos);
                    }
                    c.body = body;
                    s->cases.push_back(std::move(c));
                }
            }
            // A comma may be left out after a case that ends with a block, and after the last one.
            if (!accept(Tok::Comma)) {
                const Stmt& last = s->default_body ? *s->default_body : *s->bodies.back();
                if (peek().kind != Tok::RBrace && !ends_with_block(last)) {
                    fail("Expecting ',' between switch cases", peek().pos);
                }
            }
        }
        next();
        return s;
    }

    SwitchCase parse_case_pattern() {
        SwitchCase c;
        const Pos first = peek().pos;
        // `..end` / `..=end`
        if (peek().kind == Tok::DotDot || peek().kind == Tok::DotDotEq) {
            // `..5` gets INT64_MIN as its start, with open_start to tell it from a start that was
            // written out. A negative end needs nothing special, as parse_literal_pattern takes
            // the sign as part of the literal.
            c.inclusive = next().kind == Tok::DotDotEq;
            const Value end = parse_literal_pattern();
            if (end.raw_type() != Type::Int) {
                fail("Range cases must be integer ranges", first);
            }
            c.is_range = true;
            c.open_start = true;
            c.start = INT64_MIN;
            c.end = end.raw_int();
            return c;
        }
        // This is the start if the pattern turns out to be a range, and else the whole pattern;
        // only the next token tells.
        Value v = parse_literal_pattern();
        if (peek().kind == Tok::DotDot || peek().kind == Tok::DotDotEq) {
            const bool inclusive = next().kind == Tok::DotDotEq;
            const Pos at = peek().pos;
            if (v.raw_type() != Type::Int) {
                fail("Range cases must be integer ranges", first);
            }
            c.is_range = true;
            c.start = v.raw_int();
            c.inclusive = inclusive;
            // `start..` before `=>`, `|` or `if`
            const Tok k = peek().kind;
            // `5..` gets INT64_MAX as its end and sets open_end. `5..=` has no such form and goes
            // on to fail when no literal follows.
            if (!inclusive && (k == Tok::FatArrow || k == Tok::Pipe || k == Tok::If)) {
                c.open_end = true;
                c.end = INT64_MAX;
                return c;
            }
            Value end = parse_literal_pattern();
            if (end.raw_type() != Type::Int) {
                fail("Range cases must be integer ranges", at);
            }
            c.end = end.raw_int();
            return c;
        }
        c.value = std::move(v);
        return c;
    }

    // Builds the Value of a case at once, without names, operators or folding. Arrays and maps
    // call this again for their elements, which is why it counts depth.
    Value parse_literal_pattern() {
        Depth depth(*this);
        const Token& t = peek();
        switch (t.kind) {
        case Tok::Minus: {
            next();
            const Token& n = next();
            if (n.kind == Tok::Int) {
                // A decimal after a minus may be as large as 2^63, one more than without it, so
                // that -9223372036854775808 can be written.
                if (n.decimal && n.int_value > static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    fail("Invalid number", n.pos);
                }
                // The subtraction is done on the unsigned value, where wrapping is defined: 5
                // becomes 2^64 - 5, which the cast reads as -5, and 2^63 becomes INT64_MIN.
                return Value(static_cast<std::int64_t>(0 - n.int_value));
            }
            if (n.kind == Tok::Float) {
                return Value(-n.float_value);
            }
            fail("Expecting a literal case value", n.pos);
        }
        case Tok::Int:
            next();
            return Value(int_literal(t));
        case Tok::Float:
            next();
            return Value(t.float_value);
        case Tok::String:
            next();
            return make_string(t.text);
        case Tok::Char:
            next();
            return Value::from_char(t.char_value);
        case Tok::True:
            next();
            return Value(true);
        case Tok::False:
            next();
            return Value(false);
        case Tok::LParen:
            next();
            // `()` must be written without a space, as in parse_primary.
            if (peek().kind != Tok::RParen || !adjacent(t, peek())) {
                fail("Switch cases must be literal values", t.pos);
            }
            next();
            return Value();
        case Tok::LBracket: {
            next();
            Array items;
            while (peek().kind != Tok::RBracket) {
                items.push_back(parse_literal_pattern());
                if (!accept(Tok::Comma)) {
                    break;
                }
            }
            expect(Tok::RBracket, "']'");
            return make_array(std::move(items));
        }
        case Tok::MapStart: {
            next();
            Map items;
            while (peek().kind != Tok::RBrace) {
                const Token& key = next();
                if (key.kind != Tok::Ident && key.kind != Tok::String) {
                    fail("Expecting a property name", key.pos);
                }
                expect(Tok::Colon, "':' after the property name");
                // emplace gives false when the key is already there.
                if (!items.emplace(key.text, parse_literal_pattern())) {
                    fail("Duplicated property name: " + key.text, key.pos);
                }
                if (!accept(Tok::Comma)) {
                    break;
                }
            }
            expect(Tok::RBrace, "'}' to close the object map");
            return make_map(std::move(items));
        }
        default:
            fail("Switch cases must be literal values", t.pos);
        }
    }

    // Anything but a block is read as one statement, so `1 => return 2` and `2 => print(x)` are
    // both possible. The comma behind it is left to parse_switch.
    StmtPtr parse_case_body() {
        if (peek().kind == Tok::LBrace) {
            return parse_block();
        }
        return parse_statement();
    }

    // --- expressions ---------------------------------------------------------------------

    ExprPtr parse_expr() {
        Depth depth(*this);
        return parse_binary(0);
    }

    // Precedence climbing. Every link of a chain nests the tree one level deeper,
    // so links count against the depth limit like any other nesting.
    ExprPtr parse_binary(int min_prec) {
        // Reads an operand, then keeps adding operators whose level is at least min_prec, with the
        // tree so far as their left side. In `10 - 3 - 2` the first right side is read with 151
        // and so does not take the second minus, which gives (10 - 3) - 2.
        ExprPtr lhs = parse_unary();
        // What this call has added to m_depth, given back when it returns. A link that is folded
        // away below still counts.
        std::uint32_t links = 0;
        while (true) {
            const Tok k = peek().kind;
            const int prec = binary_precedence(k);
            if (prec < 0 || prec < min_prec) {
                m_depth -= links;
                return lhs;
            }
            // `start..` or `start..=` with nothing after it: a range open at the end.
            if ((k == Tok::DotDot || k == Tok::DotDotEq) && ends_open_range(peek(1).kind)) {
                const Pos at = next().pos;
                // The null end is what marks the range as open.
                lhs = std::make_unique<RangeExpr>(at, std::move(lhs), nullptr, k == Tok::DotDotEq);
                continue;
            }
            // `x ?? break`, `?? continue`, `?? return v`, `?? throw v`: leave when x is ().
            if (k == Tok::Coalesce && is_control_keyword(peek(1).kind)) {
                const Pos at = next().pos;
                StmtPtr control = parse_statement();
                auto rhs = std::make_unique<StmtExpr>(control->pos, std::move(control));
                lhs = std::make_unique<BinaryExpr>(at, Op::Coalesce, std::move(lhs), std::move(rhs));
                continue;
            }
            const Pos at = next().pos;
            ++links;
            if (++m_depth > m_max_depth) {
                fail("Expression exceeds maximum complexity", at);
            }
            if (stack_exhausted(m_stack_floor)) {
                stack_overflow(at);
            }
            // ** groups from the right by letting the right side take its own level again: 2 ** 3
            // ** 2 is 2 ** 9, which is 512.
            ExprPtr rhs = parse_binary(k == Tok::Pow ? prec : prec + 1);
            Value folded;
            // Asked for after the right side is read and not before: reading it may declare
            // constants, and m_known may then move the value that a pointer refers to.
            const Value* a = constant_value(*lhs);
            const Value* b = constant_value(*rhs);
            // When fold_constants declines, as for 1 / 0, the operator stays in the tree and its
            // error comes up only if the script gets there.
            if (a != nullptr && b != nullptr && fold_constants(binary_op(k), *a, *b, folded)) {
                lhs = std::make_unique<ConstExpr>(at, std::move(folded));
                continue;
            }
            lhs = std::make_unique<BinaryExpr>(at, binary_op(k), std::move(lhs), std::move(rhs));
        }
    }

    ExprPtr parse_unary() {
        const Token& t = peek();
        if (t.kind == Tok::Minus || t.kind == Tok::Plus || t.kind == Tok::Bang) {
            // A prefix takes a unary operand, so it binds tighter than a binary operator: -2 ** 2
            // is (-2) ** 2, which is 4.
            Depth depth(*this);
            return parse_prefix();
        }
        // `..end` and `..=end`: a range open at the start.
        if (t.kind == Tok::DotDot || t.kind == Tok::DotDotEq) {
            Depth depth(*this);
            next();
            // `..` on its own is a range open at both ends.
            if (ends_open_range(peek().kind)) {
                return std::make_unique<RangeExpr>(t.pos, nullptr, nullptr, t.kind == Tok::DotDotEq);
            }
            // The end is read one level above `..` itself, so `..n + 1` runs up to n + 1, while in
            // `..n == r` the comparison applies to the range.
            ExprPtr end = parse_binary(binary_precedence(Tok::DotDot) + 1);
            return std::make_unique<RangeExpr>(t.pos, nullptr, std::move(end), t.kind == Tok::DotDotEq);
        }
        return parse_postfix();
    }

    static bool is_control_keyword(Tok k) {
        return k == Tok::Break || k == Tok::Continue || k == Tok::Return || k == Tok::Throw;
    }

    // Tokens after `..` that end a range open at the end (`s[2..]`, `for i in 2.. {`).
    static bool ends_open_range(Tok k) {
        switch (k) {
        case Tok::RBracket:
        case Tok::RParen:
        case Tok::RBrace:
        case Tok::LBrace:
        case Tok::Comma:
        case Tok::Semi:
        case Tok::Eof:
        case Tok::FatArrow:
        case Tok::InterpMid:
        case Tok::InterpEnd:
            return true;
        default:
            return false;
        }
    }

    // The value of a literal, or of a constant whose value is known here.
    const Value* constant_value(const Expr& e) const {
        // The pointer leads into the node or into m_known, so it may be used only until the node
        // is dropped or another constant is added. Null means the value is not known while
        // parsing.
        if (e.kind == Expr::K::Const) {
            return &static_cast<const ConstExpr&>(e).value;
        }
        if (e.kind == Expr::K::Local && static_cast<const LocalExpr&>(e).known >= 0) {
            return &m_known[static_cast<std::size_t>(static_cast<const LocalExpr&>(e).known)];
        }
        return nullptr;
    }

    ExprPtr parse_prefix() {
        const Token& t = peek();
        if (t.kind == Tok::Minus) {
            next();
            // -9223372036854775808 is a literal of its own.
            if (peek().kind == Tok::Int && peek().decimal &&
                peek().int_value == static_cast<std::uint64_t>(INT64_MAX) + 1 && !is_postfix(peek(1).kind)) {
                // 2^63 alone is not a valid integer, so sign and digits are taken together. With a
                // `.` or `[` behind the digits the minus applies to the whole chain, and this form
                // is not used.
                next();
                return std::make_unique<ConstExpr>(t.pos, Value(INT64_MIN));
            }
            // The operand is read with its indexes and properties, so -a.b negates a.b.
            ExprPtr operand = parse_unary();
            if (const Value* c = constant_value(*operand); c != nullptr) {
                // INT64_MIN has no positive counterpart, so its negation stays in the tree for run
                // time. Otherwise the sign is folded in, and a second minus before -5 gives 5.
                if (c->raw_type() == Type::Int && c->raw_int() != INT64_MIN) {
                    return std::make_unique<ConstExpr>(t.pos, Value(-c->raw_int()));
                }
                if (c->raw_type() == Type::Float) {
                    return std::make_unique<ConstExpr>(t.pos, Value(-c->raw_float()));
                }
            }
            return std::make_unique<UnaryExpr>(t.pos, Unop::Neg, std::move(operand));
        }
        if (t.kind == Tok::Plus) {
            next();
            return std::make_unique<UnaryExpr>(t.pos, Unop::Plus, parse_unary());
        }
        // Only `!` is left, as parse_unary comes here for three tokens.
        next();
        return std::make_unique<UnaryExpr>(t.pos, Unop::Not, parse_unary());
    }

    // True when the second token follows the first with nothing between them.
    static bool adjacent(const Token& a, const Token& b) {
        // Compares the columns where the tokens start, so it holds for a first token of one
        // character, such as `(`.
        return a.pos.line == b.pos.line && b.pos.col == a.pos.col + 1;
    }

    static bool is_postfix(Tok k) {
        return k == Tok::Dot || k == Tok::QDot || k == Tok::LBracket || k == Tok::QBracket;
    }

    ExprPtr parse_postfix() {
        ExprPtr e = parse_primary();
        std::uint32_t links = 0;
        // One `?.` or `?[` anywhere sets this, and the finished chain is then wrapped in a single
        // ChainExpr, not each link by itself. An assignment takes the wrapper off again in
        // parse_expression_statement.
        bool elvis = false;
        while (is_postfix(peek().kind)) {
            elvis = elvis || peek().kind == Tok::QDot || peek().kind == Tok::QBracket;
            // Each link nests the tree one level deeper.
            ++links;
            ++m_depth;
            if (m_depth > m_max_depth) {
                m_depth -= links;
                fail("Expression exceeds maximum complexity", peek().pos);
            }
            if (stack_exhausted(m_stack_floor)) {
                m_depth -= links;
                stack_overflow(peek().pos);
            }
            const Token& t = next();
            if (t.kind == Tok::LBracket || t.kind == Tok::QBracket) {
                ExprPtr index = parse_expr();
                expect(Tok::RBracket, "']' to close the index");
                // Done while both parts are still at hand, as the next line moves them into the
                // node.
                check_index_literals(*e, *index);
                e = std::make_unique<IndexExpr>(t.pos, std::move(e), std::move(index), t.kind == Tok::QBracket);
                continue;
            }
            const Token& name = next();
            if (name.kind != Tok::Ident) {
                fail("Expecting a property or method name after '.'", name.pos);
            }
            if (peek().kind == Tok::Bang && peek(1).kind == Tok::LParen) {
                fail("A method cannot be called in the caller's scope ('!' is for function-call style)", name.pos);
            }
            if (peek().kind == Tok::LParen) {
                // The chain so far becomes the receiver. The node's position is that of the name,
                // not of the dot.
                auto m = std::make_unique<MethodExpr>(name.pos, std::move(e), name.text, t.kind == Tok::QDot);
                m->special = special_of(name.text);
                next();
                m->args = parse_args();
                // Kept for link_calls; the node does not move in memory when e takes it over.
                m_methods.push_back(m.get());
                e = std::move(m);
            } else {
                e = std::make_unique<PropExpr>(name.pos, std::move(e), name.text, t.kind == Tok::QDot);
            }
        }
        m_depth -= links;
        if (elvis) {
            const Pos at = e->pos;
            e = std::make_unique<ChainExpr>(at, std::move(e));
        }
        return e;
    }

    // A literal indexed by a literal of a kind it can never take is an error of
    // the script's text, as in Rhai.
    void check_index_literals(const Expr& base, const Expr& index) const {
        enum class L { Other, Int, String, Array, Map, Scalar } b = L::Other, i = L::Other;
        // Sorts an expression by what its text alone tells. A name is Other even when it stands
        // for a constant of known value, and a constant range counts as Scalar.
        auto kind = [](const Expr& e) {
            switch (e.kind) {
            case Expr::K::Array:
                return L::Array;
            case Expr::K::Map:
                return L::Map;
            case Expr::K::Interp:
                return L::String;
            case Expr::K::Const: {
                const Type t = static_cast<const ConstExpr&>(e).value.raw_type();
                return t == Type::Int ? L::Int : t == Type::String ? L::String : L::Scalar;
            }
            default:
                return L::Other;
            }
        };
        b = kind(base);
        i = kind(index);
        // With a base that is not a literal, nothing can be said before the script runs.
        if (b == L::Other) {
            return;
        }
        if (b == L::Scalar) {
            fail("Only arrays, object maps, strings and integers can be indexed", index.pos);
        }
        if (i == L::Other) {
            return;
        }
        if (b == L::Map && i != L::String) {
            fail("Object map access expects a string index", index.pos);
        }
        // Strings and bit-fields also take ranges.
        const bool range = index.kind == Expr::K::Const &&
                           static_cast<const ConstExpr&>(index).value.raw_type() == Type::Range &&
                           (b == L::String || b == L::Int);
        // "hello"[1..3] passes: the range was folded to a constant and so is a Scalar, but `range`
        // is true. [1, 2][0..1] fails, because an array does not take one here. A range that was
        // not folded is Other and has left above.
        if (b != L::Map && i != L::Int && !range) {
            fail(b == L::Array ? "Array access expects an integer index"
                 : b == L::Int ? "Bit-field access expects an integer index"
                               : "String access expects an integer index",
                 index.pos);
        }
    }

    // The `(` has been consumed by the caller. A comma may stand before the `)`.
    std::vector<ExprPtr> parse_args() {
        std::vector<ExprPtr> args;
        while (peek().kind != Tok::RParen) {
            args.push_back(parse_expr());
            if (!accept(Tok::Comma)) {
                break;
            }
        }
        expect(Tok::RParen, "')' to close the arguments");
        return args;
    }

    // Reads an operand without its prefix or postfix. Forms such as `if`, `loop` and blocks are
    // taken by parse_statement when they begin a statement, so they arrive here when used as a
    // value.
    ExprPtr parse_primary() {
        const Token& t = peek();
        switch (t.kind) {
        case Tok::Int:
            next();
            return std::make_unique<ConstExpr>(t.pos, Value(int_literal(t)));
        case Tok::Float:
            next();
            return std::make_unique<ConstExpr>(t.pos, Value(t.float_value));
        case Tok::String:
            next();
            return string_literal(t);
        case Tok::Char:
            next();
            return std::make_unique<ConstExpr>(t.pos, Value::from_char(t.char_value));
        case Tok::True:
            next();
            return std::make_unique<ConstExpr>(t.pos, Value(true));
        case Tok::False:
            next();
            return std::make_unique<ConstExpr>(t.pos, Value(false));
        case Tok::InterpBegin:
            return parse_interpolation();
        case Tok::LParen: {
            next();
            // `()` written as one is the unit value; `( )` is an empty expression.
            if (peek().kind == Tok::RParen && adjacent(t, peek())) {
                next();
                return std::make_unique<ConstExpr>(t.pos, Value());
            }
            // Parentheses leave no node behind; grouping shows only in the shape of the tree, so
            // (1 + 2) * 3 still folds to 9.
            ExprPtr e = parse_expr();
            expect(Tok::RParen, "')'");
            return e;
        }
        case Tok::LBracket:
            return parse_array();
        case Tok::MapStart:
            return parse_map();
        case Tok::LBrace:
            return std::make_unique<StmtExpr>(t.pos, parse_block());
        case Tok::If:
            return std::make_unique<StmtExpr>(t.pos, parse_if());
        case Tok::Switch:
            return std::make_unique<StmtExpr>(t.pos, parse_switch());
        case Tok::While:
            return std::make_unique<StmtExpr>(t.pos, parse_while());
        case Tok::Loop:
            return std::make_unique<StmtExpr>(t.pos, parse_loop());
        case Tok::Do:
            return std::make_unique<StmtExpr>(t.pos, parse_do());
        case Tok::For:
            return std::make_unique<StmtExpr>(t.pos, parse_for());
        case Tok::Pipe:
        case Tok::OrOr:
            // `||` arrives as a single token. Where an operand is expected it cannot be the
            // operator, so it opens a closure without parameters.
            return parse_closure();
        case Tok::This:
            next();
            return std::make_unique<ThisExpr>(t.pos);
        case Tok::Global: {
            next();
            expect(Tok::DoubleColon, "'::' after 'global'");
            const Token& name = next();
            if (name.kind != Tok::Ident) {
                fail("Expecting a constant name after 'global::'", name.pos);
            }
            // The name is kept as text and not looked up with the resolver.
            return std::make_unique<GlobalExpr>(t.pos, name.text);
        }
        case Tok::Ident:
            return parse_name();
        default:
            unexpected();
        }
    }

    // The value of an integer literal: decimal ones must fit, the other radixes
    // give their 64 bits (0xffffffffffffffff is -1).
    std::int64_t int_literal(const Token& t) const {
        // 2^63 and above are refused for decimals; the literal for INT64_MIN is put together in
        // parse_prefix.
        if (t.decimal && t.int_value > static_cast<std::uint64_t>(INT64_MAX)) {
            fail("Invalid number", t.pos);
        }
        return static_cast<std::int64_t>(t.int_value);
    }

    ExprPtr string_literal(const Token& t) {
        // 0 means no limit. The pieces of an interpolated string come here one by one, so each is
        // measured by itself.
        if (m_limits.max_string_size != 0 && t.text.size() > m_limits.max_string_size) {
            fail("Length of string literal exceeds the maximum limit", t.pos);
        }
        return std::make_unique<ConstExpr>(t.pos, make_string(t.text));
    }

    ExprPtr parse_interpolation() {
        // `"a${x}b${y}c"` arrives as InterpBegin with a, the tokens of x, InterpMid with b, the
        // tokens of y, and InterpEnd with c, and gives the parts a, x, b, y, c. Empty pieces of
        // text are left out.
        auto e = std::make_unique<InterpExpr>(peek().pos);
        const Token& begin = next();
        if (!begin.text.empty()) {
            e->parts.push_back(string_literal(begin));
        }
        while (true) {
            // Made anew for each `${...}`, so pieces side by side do not add up, while one inside
            // another does.
            Depth depth(*this);
            auto block = std::make_unique<BlockStmt>(peek().pos);
            const auto mark = m_resolver.begin_block();
            ++m_blocks;
            while (peek().kind != Tok::InterpMid && peek().kind != Tok::InterpEnd) {
                if (peek().kind == Tok::Eof) {
                    fail("Unterminated interpolated string", peek().pos);
                }
                if (accept(Tok::Semi)) {
                    continue;
                }
                StmtPtr s = parse_statement();
                terminate(*s, Tok::InterpMid);
                block->stmts.push_back(std::move(s));
            }
            --m_blocks;
            const Pos at = block->pos;
            const auto [first, end] = m_resolver.end_block(mark);
            // first == end means that the code declared no locals, so no scope is lost by dropping
            // the block.
            if (first == end && block->stmts.size() == 1 && block->stmts.front()->kind == Stmt::K::Expr) {
                // `${x}` is the expression itself, not a block around it.
                e->parts.push_back(std::move(static_cast<ExprStmt&>(*block->stmts.front()).expr));
            } else {
                // Bound only for a block that stays, because the resolver holds on to the
                // addresses of these fields.
                m_resolver.bind(block->first_slot, {Resolver::Ref::Kind::Local, first, false});
                m_resolver.bind(block->end_slot, {Resolver::Ref::Kind::Local, end, false});
                e->parts.push_back(std::make_unique<StmtExpr>(at, std::move(block)));
            }
            const Token& piece = next();
            if (!piece.text.empty()) {
                e->parts.push_back(string_literal(piece));
            }
            if (piece.kind == Tok::InterpEnd) {
                return e;
            }
        }
    }

    ExprPtr parse_array() {
        auto e = std::make_unique<ArrayExpr>(next().pos);
        while (peek().kind != Tok::RBracket) {
            e->items.push_back(parse_expr());
            if (!accept(Tok::Comma)) {
                break;
            }
        }
        expect(Tok::RBracket, "']' to close the array");
        // 0 means no limit. The items are counted as written, after the closing bracket has been
        // found.
        if (m_limits.max_array_size != 0 && e->items.size() > m_limits.max_array_size) {
            fail("Size of array literal exceeds the maximum limit", e->pos);
        }
        return e;
    }

    ExprPtr parse_map() {
        auto e = std::make_unique<MapExpr>(next().pos);
        std::set<std::string, std::less<>> seen;
        while (peek().kind != Tok::RBrace) {
            const Token& key = next();
            if (key.kind != Tok::Ident && key.kind != Tok::String) {
                fail("Expecting a property name", key.pos);
            }
            // Keys are compared as text, so `a` and `"a"` are the same name.
            if (!seen.insert(key.text).second) {
                fail("Duplicated property name: " + key.text, key.pos);
            }
            expect(Tok::Colon, "':' after the property name");
            e->items.emplace_back(key.text, parse_expr());
            if (!accept(Tok::Comma)) {
                break;
            }
        }
        expect(Tok::RBrace, "'}' to close the object map");
        if (m_limits.max_map_size != 0 && e->items.size() > m_limits.max_map_size) {
            fail("Size of object map literal exceeds the maximum limit", e->pos);
        }
        // For a small map the keys are also laid out apart, with their positions sorted by key:
        // #{b: 1, a: 2} has the keys b, a and the order 1, 0. The items themselves stay as
        // written. A position is one byte, so k_small must stay within what a byte and the order
        // array can hold.
        if (e->items.size() <= Map::k_small) {
            for (std::size_t i = 0; i < e->items.size(); ++i) {
                e->keys.push_back(e->items[i].first);
                e->order[i] = static_cast<std::uint8_t>(i);
            }
            std::sort(e->order, e->order + e->items.size(),
                      [&](std::uint8_t a, std::uint8_t b) { return e->keys[a] < e->keys[b]; });
        }
        return e;
    }

    // Reads `|a, b| body` or `|| body`. The code becomes a FnDef owned by the Program, and the
    // expression left in the tree refers to it and lists what it captures.
    ExprPtr parse_closure() {
        const Token& open = next();
        std::vector<std::string> params;
        if (open.kind == Tok::Pipe) {
            params = parse_params(Tok::Pipe);
        }
        auto def = std::make_unique<FnDef>();
        // The number is taken before the body is read, so a closure inside this one gets a higher
        // one.
        def->name = "anon$" + std::to_string(++m_anonymous);
        def->anonymous = true;
        def->pos = open.pos;
        m_resolver.begin_function(true);
        for (const auto& p : params) {
            m_resolver.declare(p, false);
        }
        def->body = parse_function_body(true, [&] {
            if (peek().kind == Tok::LBrace) {
                return parse_block();
            }
            // A body without braces is one statement, wrapped so that both forms give a BlockStmt.
            auto block = std::make_unique<BlockStmt>(peek().pos);
            block->stmts.push_back(parse_statement());
            return block;
        });
        auto info = m_resolver.end_function();
        def->capture_count = info.capture_count;
        // Captured variables count as parameters: with k a local outside, `|x| x * k` has one
        // capture and a param_count of 2.
        def->param_count = info.capture_count + static_cast<std::uint32_t>(params.size());
        def->slot_count = info.slot_count;
        auto e = std::make_unique<ClosureExpr>(open.pos, def.get());
        e->program = m_program;
        // Sized once before the loop: bind keeps the address of src.slot, and growing the vector
        // later would move it.
        e->captures.resize(info.captures.size());
        for (std::size_t k = 0; k < info.captures.size(); ++k) {
            CaptureSource& src = e->captures[k];
            src.name = info.captures[k].name;
            src.dynamic = info.captures[k].dynamic;
            // A dynamic capture has only its name and no slot to bind.
            if (!src.dynamic) {
                m_resolver.bind(src.slot, info.captures[k].outer);
            }
        }
        // Goes into functions alone and not into by_name, so link_calls does not find a closure by
        // its name.
        m_program->functions.push_back(std::move(def));
        return e;
    }

    ExprPtr parse_name() {
        const Token& t = next();
        // The token behind the name decides between a call, a call with `!`, a module path and a
        // plain variable. The keyword functions are tested after the calls, since calling them is
        // allowed.
        if (peek().kind == Tok::LParen) {
            return parse_call(t, false);
        }
        // `foo!(...)`: a call that runs in the caller's scope.
        if (peek().kind == Tok::Bang && peek(1).kind == Tok::LParen) {
            next();
            return parse_call(t, true);
        }
        if (peek().kind == Tok::DoubleColon) {
            return parse_namespaced(t);
        }
        if (keyword_functions().contains(t.text)) {
            fail("'" + t.text + "' is a keyword and cannot be used as a variable", t.pos);
        }
        check_name(t.text, t.pos);
        const auto ref = m_resolver.lookup(t.text);
        // A name with no declaration in the text is kept as text, to be looked up when the script
        // runs. The node is recorded so that link_calls can note whether a function has this name.
        if (ref.kind == Resolver::Ref::Kind::Free) {
            auto v = std::make_unique<ScopeVarExpr>(t.pos, t.text);
            m_scope_vars.push_back(v.get());
            return v;
        }
        // Declared before an eval of a block still open: a variable of this name
        // that the eval declared hides it, so the name is looked up when it runs.
        if (ref.kind == Resolver::Ref::Kind::Local && !m_eval_marks.empty() &&
            ref.order < *std::max_element(m_eval_marks.begin(), m_eval_marks.end())) {
            // Being declared before any one of the open evals is enough, which is the same as
            // being before the largest mark. The slot is kept beside the name, for the case that
            // the eval declared nothing of that name.
            auto v = std::make_unique<ScopeVarExpr>(t.pos, t.text);
            v->has_local = true;
            v->local_constant = ref.constant;
            m_resolver.bind(v->local_slot, ref);
            return v;
        }
        auto e = std::make_unique<LocalExpr>(t.pos, 0, t.text, ref.maybe_missing ? Expr::K::Captured : Expr::K::Local);
        e->constant = ref.constant;
        // known is what lets constant_value fold the variable; it is carried over only for a Local
        // reference.
        if (ref.kind == Resolver::Ref::Kind::Local) {
            e->known = ref.value;
        }
        m_resolver.bind(e->slot, ref);
        return e;
    }

    // `m::x`, `m::sub::x`, `m::f(...)`: members of imported modules.
    ExprPtr parse_namespaced(const Token& first) {
        // `a::b::c` ends with the path a, b and the name c: a part followed by another `::` joins
        // the path, and the last one is the variable or function.
        std::vector<std::string> path{first.text};
        while (true) {
            next();  // ::
            const Token& part = next();
            if (part.kind != Tok::Ident) {
                fail("Expecting a name after '::'", part.pos);
            }
            if (peek().kind == Tok::DoubleColon) {
                path.push_back(part.text);
                continue;
            }
            if (peek().kind == Tok::Bang) {
                fail("A function of a module cannot be called in the caller's scope", part.pos);
            }
            if (peek().kind == Tok::LParen) {
                // This call is not put on m_calls, so it is not linked to a function of the script
                // with the same name. special is not set either, so `m::eval(...)` gets none of
                // the extra handling that parse_call gives to eval.
                auto call = std::make_unique<CallExpr>(part.pos, part.text);
                call->modules = std::move(path);
                next();  // (
                call->args = parse_args();
                return call;
            }
            return std::make_unique<NamespaceExpr>(first.pos, std::move(path), part.text);
        }
    }

    ExprPtr parse_call(const Token& name, bool parent_scope) {
        // Keyword functions are reserved as well, but exist to be called.
        if (is_reserved_name(name.text) && !keyword_functions().contains(name.text)) {
            fail("'" + name.text + "' is a reserved keyword", name.pos);
        }
        auto call = std::make_unique<CallExpr>(name.pos, name.text);
        call->special = special_of(name.text);
        // `!` is accepted for ordinary functions and for `call`.
        if (parent_scope && call->special != Special::None && call->special != Special::Call) {
            fail("'" + name.text + "' cannot be called in the caller's scope", name.pos);
        }
        call->parent_scope = parent_scope;
        next();  // (
        call->args = parse_args();
        if (call->special == Special::Eval) {
            call->outermost = m_functions == 0 && m_blocks == 0;
            // The mark is set after the arguments are read, because they are evaluated before the
            // text runs and do not see its variables. Names read from here to the end of the block
            // are compared with it in parse_name.
            m_eval_marks.push_back(m_resolver.local_count());
            m_block_evals = true;
        }
        if (call->special == Special::IsDefVar || call->special == Special::Eval || call->parent_scope) {
            // These three forms work with the variables of the caller, so the call takes along a
            // list of the locals visible at this point, each with its name, its slot and whether
            // it is constant.
            const auto visible = m_resolver.visible();
            call->visible.resize(visible.size());
            // Bound once the vector has its final size: binding keeps the fields'
            // addresses for closures.
            for (std::size_t k = 0; k < visible.size(); ++k) {
                call->visible[k].name = visible[k].name;
                call->visible[k].constant = visible[k].ref.constant;
                m_resolver.bind(call->visible[k].slot, visible[k].ref);
            }
        }
        if (call->special == Special::None) {
            // Only ordinary calls are linked; a special one is recognised by its tag and is not
            // looked up among the script's functions.
            call->global_fallback = m_options.module;
            m_calls.push_back(call.get());
        }
        return call;
    }

    // Works out a shorter way to call a method when the receiver is a local variable, or a few
    // properties of one. A return before that leaves `way` as the node was built. typed and script
    // are read here, so link_calls has to fill them in first.
    static void link_native_receiver(MethodExpr& m) {
        if (!m.typed.empty() || m.special != Special::None) {
            return;
        }
        if (m.script != nullptr) {
            const Expr* e = m.receiver.get();
            // With a script function the receiver has to be the variable itself, without
            // properties, and not a constant.
            if (e->kind == Expr::K::Local && !static_cast<const LocalExpr*>(e)->constant) {
                m.native_root = static_cast<const LocalExpr*>(e);
                m.way = MethodExpr::Way::Script;
            }
            return;
        }
        std::vector<const PropExpr*> props;
        const Expr* e = m.receiver.get();
        while (e->kind == Expr::K::Prop) {
            const auto* p = static_cast<const PropExpr*>(e);
            // A `?.` link may stop the chain, so it rules out the direct path, as does a chain of
            // more than k_max_native_props properties.
            if (p->elvis || props.size() == MethodExpr::k_max_native_props) {
                return;
            }
            props.push_back(p);
            e = p->base.get();
        }
        if (e->kind != Expr::K::Local || static_cast<const LocalExpr*>(e)->constant) {
            return;
        }
        if (m.args.size() > 3) {
            return;
        }
        m.native_root = static_cast<const LocalExpr*>(e);
        // The walk went from the last property back to the variable, so the list is turned round:
        // `a.b.c.f()` collects c, b and stores b, c.
        m.native_props.assign(props.rbegin(), props.rend());
        const auto first = props.empty() ? MethodExpr::Way::Local0 : MethodExpr::Way::Path0;
        // Relies on the enumerators for 0 to 3 arguments following one another in order:
        // `a.b.f(x)` has one property and one argument, and gets the value one after Path0. A new
        // enumerator in between would break this.
        m.way = static_cast<MethodExpr::Way>(static_cast<int>(first) + static_cast<int>(m.args.size()));
    }

    void link_calls() {
        // Text run by eval calls the functions of the script that runs it.
        const Program& functions = m_options.eval_in != nullptr ? *m_options.eval_in : *m_program;
        for (CallExpr* c : m_calls) {
            // Looked up by name and number of arguments together. The pointer leads into the
            // Program it was found in; for an eval text that is the running script, which must
            // outlive this tree.
            c->script = functions.find(c->name, c->args.size());
        }
        for (MethodExpr* m : m_methods) {
            m->script = functions.find(m->name, m->args.size());
            // Several types may have a method of this name, so each one with the right number of
            // parameters is kept; the type of the receiver is not known here.
            if (const auto it = functions.typed_methods.find(m->name); it != functions.typed_methods.end()) {
                for (const FnDef* def : it->second) {
                    if (def->param_count == m->args.size()) {
                        m->typed.push_back(def);
                    }
                }
            }
            link_native_receiver(*m);
        }
        for (ScopeVarExpr* v : m_scope_vars) {
            // Here the name alone counts, whatever the number of parameters.
            v->names_function = functions.by_name.contains(v->name);
        }
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    Limits m_limits;
    ParseOptions m_options;
    std::shared_ptr<Program> m_program;
    Resolver m_resolver;
    // The values of constants declared with a constant of a standard kind, which
    // operators on them fold as on literals (the optimizer's constant propagation).
    std::vector<Value> m_known;
    // The current nesting, raised by Depth and by the links counted in parse_binary and
    // parse_postfix.
    std::uint32_t m_depth = 0;
    // Replaced at the start of run, and for the length of each named function's body.
    std::uint32_t m_max_depth = 64;
    // Taken on the thread that builds the parser, so run has to be called on the same one.
    std::uintptr_t m_stack_floor = thread_stack().floor;
    // Loops around the current position within the current function; 0 makes `break` and
    // `continue` an error.
    int m_loops = 0;
    int m_blocks = 0;
    // Functions and closures open around the current position. Only with this and m_blocks both at
    // 0 is the parser in the outermost block.
    int m_functions = 0;
    int m_anonymous = 0;
    std::size_t m_function_count = 0;
    bool m_block_imports = false;
    // Whether the block being read calls eval, and for each eval of the blocks
    // still open the number of locals visible at it.
    bool m_block_evals = false;
    std::vector<std::size_t> m_eval_marks;
    // This and the next two lists hold nodes that wait for link_calls; the tree owns them.
    std::vector<CallExpr*> m_calls;
    std::vector<MethodExpr*> m_methods;
    std::vector<ScopeVarExpr*> m_scope_vars;
};

}  // namespace

// Joins both lists, so a caller that allows the keyword functions has to except them itself, as
// parse_call does.
bool is_reserved_name(std::string_view name) {
    return reserved_words().contains(name) || keyword_functions().contains(name);
}

bool is_proper_name(std::string_view name) {
    bool letter_seen = false;
    for (const char c : name) {
        // std::isalpha and std::isdigit take no negative values, which a plain char may have for
        // the bytes of non-ASCII text.
        const auto u = static_cast<unsigned char>(c);
        // An underscore may stand anywhere but does not count as a letter, so `_a1` is proper
        // while `_`, `_1` and the empty name are not.
        if (c == '_') {
            continue;
        }
        if (std::isalpha(u) != 0) {
            letter_seen = true;
        } else if (std::isdigit(u) == 0 || !letter_seen) {
            return false;
        }
    }
    return letter_seen;
}

// Gives back a lexer error as it is, so the parser starts only with a complete token list. Only
// ParseFailure is turned into an error value; other exceptions, such as a failed allocation, pass
// through to the caller.
std::expected<std::shared_ptr<Program>, Error> parse_script(std::string_view text, const Limits& limits,
                                                            const ParseOptions& options) {
    LexResult lexed = tokenize(text, limits.max_tokens);
    if (!lexed.ok) {
        return std::unexpected(lexed.error);
    }
    try {
        Parser parser(std::move(lexed.tokens), limits, options);
        return parser.run();
    } catch (const ParseFailure& failure) {
        return std::unexpected(failure.error);
    }
}

}  // namespace rhai::detail

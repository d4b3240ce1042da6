// The compiled form of a script: a tree of expressions and statements in which
// every local variable is already a slot number in its function's frame. Free
// names (the host's scope) stay names. Nodes never change after compiling except
// the call-site caches, which remember the native function a call resolved to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lexer.hpp"
#include "rhai/value.hpp"

namespace rhai::detail {

struct Stmt;
struct FnDef;
struct Program;
struct NativeEntry;

using StmtPtr = std::unique_ptr<Stmt>;

enum class Op : std::uint8_t {
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Pow,
    Shl,
    Shr,
    BitAnd,
    BitOr,
    BitXor,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    RangeEx,
    RangeIn,
    In,
    NotIn,
    And,
    Or,
    Coalesce,
};

// Text of an operator as it is written, for messages ("+", "==").
const char* op_text(Op op) noexcept;

// Rhai's optimizer evaluates built-in operators on constant numbers and bools
// when the script compiles: the result of `op` on two such constants, when it
// is one (false for what fails when it runs, such as an overflow).
bool fold_constants(Op op, const Value& a, const Value& b, Value& out);

enum class Unop : std::uint8_t { Neg, Plus, Not };

// Remembers which native function a call site matched last time, for the same
// kinds of arguments from the same engine.
struct CallCache {
    const NativeEntry* entry = nullptr;
    std::uint64_t signature = 0;
    std::uint64_t generation = 0;
};

struct Expr {
    enum class K : std::uint8_t {
        Const,
        Interp,
        Array,
        Map,
        Local,
        ScopeVar,
        This,
        Global,
        Unary,
        Binary,
        Index,
        Prop,
        Call,
        Method,
        Closure,
        Stmt,
        Range,
        Chain,
        Namespace,
        // A local that is a captured name of the host's scope, which may not have
        // existed where the closure was made (a LocalExpr).
        Captured,
    };
    Expr(K k, Pos p) : kind(k), pos(p) {}
    virtual ~Expr() = default;
    K kind;
    Pos pos;
};
using ExprPtr = std::unique_ptr<Expr>;

struct ConstExpr : Expr {
    ConstExpr(Pos p, Value v) : Expr(K::Const, p), value(std::move(v)) {}
    Value value;
};

struct InterpExpr : Expr {
    explicit InterpExpr(Pos p) : Expr(K::Interp, p) {}
    std::vector<ExprPtr> parts;
};

struct ArrayExpr : Expr {
    explicit ArrayExpr(Pos p) : Expr(K::Array, p) {}
    std::vector<ExprPtr> items;
};

struct MapExpr : Expr {
    explicit MapExpr(Pos p) : Expr(K::Map, p) {}
    std::vector<std::pair<std::string, ExprPtr>> items;
    // A literal of a few entries is made in one piece: its keys (distinct, as
    // the parser allows no others) and their byte order are worked out once here.
    std::vector<std::string> keys;
    std::uint8_t order[Map::k_small] = {};
};

struct LocalExpr : Expr {
    LocalExpr(Pos p, std::uint32_t s, std::string n, K k = K::Local) : Expr(k, p), slot(s), name(std::move(n)) {}
    std::uint32_t slot;
    std::string name;
    bool constant = false;
    // A constant whose value the parser knows: its number there (-1 otherwise).
    std::int32_t known = -1;
};

// A name that is no local: looked up in the host's scope when the frame may see
// it (the top level, and a function entered through call_fn).
struct ScopeVarExpr : Expr {
    ScopeVarExpr(Pos p, std::string n) : Expr(K::ScopeVar, p), name(std::move(n)) {}
    std::string name;
    // The script defines a function of this name: read where no variable has it,
    // the name is a pointer to that function (`let f = double;`).
    bool names_function = false;
    // A local of the frame that an eval run since its declaration (in a block still
    // open) may hide: a variable that eval declared in the frame comes first.
    bool has_local = false;
    bool local_constant = false;
    std::uint32_t local_slot = 0;
};

struct ThisExpr : Expr {
    explicit ThisExpr(Pos p) : Expr(K::This, p) {}
};

struct GlobalExpr : Expr {
    GlobalExpr(Pos p, std::string n) : Expr(K::Global, p), name(std::move(n)) {}
    std::string name;
};

struct UnaryExpr : Expr {
    UnaryExpr(Pos p, Unop o, ExprPtr e) : Expr(K::Unary, p), op(o), operand(std::move(e)) {}
    Unop op;
    ExprPtr operand;
};

struct BinaryExpr : Expr {
    BinaryExpr(Pos p, Op o, ExprPtr l, ExprPtr r) : Expr(K::Binary, p), op(o), lhs(std::move(l)), rhs(std::move(r)) {}
    Op op;
    ExprPtr lhs, rhs;
};

// A range with an open end (`..5`, `..=5`, `2..`); ranges with both ends are
// binary operators.
struct RangeExpr : Expr {
    RangeExpr(Pos p, ExprPtr s, ExprPtr e, bool inc)
        : Expr(K::Range, p), start(std::move(s)), end(std::move(e)), inclusive(inc) {}
    ExprPtr start, end;
    bool inclusive;
};

// `m::x`, `m::sub::x`: a variable exported by an imported module.
struct NamespaceExpr : Expr {
    NamespaceExpr(Pos p, std::vector<std::string> path, std::string n)
        : Expr(K::Namespace, p), modules(std::move(path)), name(std::move(n)) {}
    std::vector<std::string> modules;
    std::string name;
};

// A chain of indexes, properties and methods with a `?.` or `?[` in it: when
// one of those finds (), the whole chain is ().
struct ChainExpr : Expr {
    ChainExpr(Pos p, ExprPtr e) : Expr(K::Chain, p), inner(std::move(e)) {}
    ExprPtr inner;
};

struct IndexExpr : Expr {
    IndexExpr(Pos p, ExprPtr b, ExprPtr i, bool e)
        : Expr(K::Index, p), base(std::move(b)), index(std::move(i)), elvis(e) {}
    ExprPtr base, index;
    bool elvis;
};

struct PropExpr : Expr {
    PropExpr(Pos p, ExprPtr b, std::string n, bool e)
        : Expr(K::Prop, p), base(std::move(b)), name(std::move(n)), getter("get$" + name), elvis(e) {}
    ExprPtr base;
    std::string name;
    // The native that reads this property from values other than maps.
    std::string getter;
    bool elvis;
    mutable CallCache cache;
    // Where the property was last found: valid while that map keeps its layout.
    mutable std::uint64_t found_layout = 0;
    mutable Value* found = nullptr;
    // Where the property was last read in a map of a few entries.
    mutable std::uint8_t read_hint = 0;
};

// Calls of the keyword functions, which the evaluator handles itself.
enum class Special : std::uint8_t {
    None,
    Fn,
    Call,
    Curry,
    TypeOf,
    Print,
    Debug,
    IsDefFn,
    IsDefVar,
    IsShared,
    Eval,
};

// A local variable visible at a place of the script, by name.
struct VisibleLocal {
    std::string name;
    std::uint32_t slot = 0;
    bool constant = false;
};

struct CallExpr : Expr {
    CallExpr(Pos p, std::string n) : Expr(K::Call, p), name(std::move(n)) {}
    std::string name;
    std::vector<ExprPtr> args;
    Special special = Special::None;
    // The script function of this name and arity, linked after parsing.
    const FnDef* script = nullptr;
    // `foo!(...)` and `call!(...)`: the function runs in the caller's scope.
    bool parent_scope = false;
    // `m::f(...)`: the module path of a function of an imported module.
    std::vector<std::string> modules;
    // In a module's text: a function of that name that the module does not
    // define is looked up among the functions of the script that imports it.
    bool global_fallback = false;
    // is_def_var and parent-scope calls: the locals visible at the call, oldest
    // first.
    std::vector<VisibleLocal> visible;
    // eval at the outermost block of a text: the constants it declares there
    // are the script's globals when the text is the script itself.
    bool outermost = false;
    mutable CallCache cache;
};

struct MethodExpr : Expr {
    MethodExpr(Pos p, ExprPtr r, std::string n, bool e)
        : Expr(K::Method, p), receiver(std::move(r)), name(std::move(n)), elvis(e) {}
    ExprPtr receiver;
    std::string name;
    std::vector<ExprPtr> args;
    bool elvis;
    Special special = Special::None;
    const FnDef* script = nullptr;
    // Methods of this name and arity declared on a type, tried first.
    std::vector<const FnDef*> typed;
    mutable CallCache cache;
    // Set when the call can only be a native's (no script function, typed method
    // or keyword function of its name) and its receiver is a variable followed
    // by a few map properties (`list`, `state.items`): the variable, and the
    // properties outermost first. Such calls take a short way. So do calls of a
    // script function (and no typed method) on a variable (`state.on_event(e)`):
    // native_root is that variable, and no properties.
    const LocalExpr* native_root = nullptr;
    std::vector<const PropExpr*> native_props;
    static constexpr std::size_t k_max_native_props = 4;
    // Which short way, by receiver and argument count (up to three for natives).
    enum class Way : std::uint8_t { General, Local0, Local1, Local2, Local3, Path0, Path1, Path2, Path3, Script };
    Way way = Way::General;
};

// Where a closure takes a captured variable from when it is made.
struct CaptureSource {
    bool dynamic = false;    // a name of the host's scope
    std::uint32_t slot = 0;  // else a slot of the frame that makes the closure
    std::string name;
};

struct ClosureExpr : Expr {
    ClosureExpr(Pos p, const FnDef* d) : Expr(K::Closure, p), def(d) {}
    const FnDef* def;
    std::vector<CaptureSource> captures;
    // The program the closure's function belongs to (the script's, or a text's
    // run by eval), which each pointer made here keeps alive.
    std::weak_ptr<const Program> program;
};

// A statement used as a value: a block, if, switch, a loop or try.
struct StmtExpr : Expr {
    StmtExpr(Pos p, StmtPtr s);
    ~StmtExpr() override;
    StmtPtr stmt;
};

// --- statements ---------------------------------------------------------------------

struct Stmt {
    enum class K : std::uint8_t {
        Expr,
        Let,
        Assign,
        Block,
        If,
        Switch,
        While,
        Loop,
        Do,
        For,
        Break,
        Continue,
        Return,
        Throw,
        Try,
        Import,
    };
    Stmt(K k, Pos p) : kind(k), pos(p) {}
    virtual ~Stmt() = default;
    K kind;
    Pos pos;
};

struct ExprStmt : Stmt {
    ExprStmt(Pos p, ExprPtr e) : Stmt(K::Expr, p), expr(std::move(e)) {}
    ExprPtr expr;
};

struct LetStmt : Stmt {
    LetStmt(Pos p, std::uint32_t s, std::string n) : Stmt(K::Let, p), slot(s), name(std::move(n)) {}
    std::uint32_t slot;
    std::string name;
    ExprPtr init;
    bool constant = false;
    // Declared at the top level's outermost block: kept in the scope after a run.
    bool top_level = false;
    // The scope's size with this variable (for the variables limit).
    std::uint32_t scope_size = 0;
};

// `target = value` or `target op= value`; the target is a variable or `this`
// followed by indexes and properties.
struct AssignStmt : Stmt {
    AssignStmt(Pos p) : Stmt(K::Assign, p) {}
    ExprPtr target;
    ExprPtr value;
    bool compound = false;
    Op op = Op::Add;
};

struct BlockStmt : Stmt {
    explicit BlockStmt(Pos p) : Stmt(K::Block, p) {}
    std::vector<StmtPtr> stmts;
    // Slots of the variables declared in the block, released when it ends.
    std::uint32_t first_slot = 0, end_slot = 0;
    // The block imports modules, which go when it ends (not for a program's
    // outermost block: its functions see them).
    bool imports = false;
    // The block calls eval: what eval declares goes when it ends (not for a
    // program's outermost block, whose variables stay).
    bool evals = false;
};

struct IfStmt : Stmt {
    explicit IfStmt(Pos p) : Stmt(K::If, p) {}
    ExprPtr cond;
    StmtPtr then_branch, else_branch;
};

struct SwitchCase {
    // A literal value, or an integer range when is_range.
    Value value;
    bool is_range = false;
    std::int64_t start = 0, end = 0;
    bool inclusive = false;
    bool open_start = false, open_end = false;
    // Alternatives joined with | share one body and its condition.
    std::size_t body = 0;
};
struct SwitchStmt : Stmt {
    explicit SwitchStmt(Pos p) : Stmt(K::Switch, p) {}
    ExprPtr subject;
    std::vector<SwitchCase> cases;
    std::vector<StmtPtr> bodies;
    // Condition of each body (null when it has none).
    std::vector<ExprPtr> conditions;
    StmtPtr default_body;
};

struct WhileStmt : Stmt {
    explicit WhileStmt(Pos p) : Stmt(K::While, p) {}
    ExprPtr cond;
    StmtPtr body;
};

struct LoopStmt : Stmt {
    explicit LoopStmt(Pos p) : Stmt(K::Loop, p) {}
    StmtPtr body;
};

struct DoStmt : Stmt {
    explicit DoStmt(Pos p) : Stmt(K::Do, p) {}
    StmtPtr body;
    ExprPtr cond;
    bool until = false;
};

struct ForStmt : Stmt {
    explicit ForStmt(Pos p) : Stmt(K::For, p) {}
    std::uint32_t var_slot = 0;
    bool has_counter = false;
    std::uint32_t counter_slot = 0;
    ExprPtr iterable;
    StmtPtr body;
    std::uint32_t scope_size = 0;
};

struct BreakStmt : Stmt {
    explicit BreakStmt(Pos p) : Stmt(K::Break, p) {}
    ExprPtr value;
};

struct ContinueStmt : Stmt {
    explicit ContinueStmt(Pos p) : Stmt(K::Continue, p) {}
    ExprPtr value;
};

struct ReturnStmt : Stmt {
    explicit ReturnStmt(Pos p) : Stmt(K::Return, p) {}
    ExprPtr value;
};

struct ThrowStmt : Stmt {
    explicit ThrowStmt(Pos p) : Stmt(K::Throw, p) {}
    ExprPtr value;
};

struct TryStmt : Stmt {
    explicit TryStmt(Pos p) : Stmt(K::Try, p) {}
    StmtPtr body;
    bool has_var = false;
    std::uint32_t var_slot = 0;
    StmtPtr handler;
    std::uint32_t scope_size = 0;
};

// `import path as name;` (or without a name, for what the module's text does).
struct ImportStmt : Stmt {
    explicit ImportStmt(Pos p) : Stmt(K::Import, p) {}
    ExprPtr path;
    std::string alias;
    // At the outermost block of the program: seen by its functions, and a
    // sub-module when the program is a module.
    bool global = false;
};

inline StmtExpr::StmtExpr(Pos p, StmtPtr s) : Expr(K::Stmt, p), stmt(std::move(s)) {}
inline StmtExpr::~StmtExpr() = default;

// --- functions and the whole script ------------------------------------------------

struct FnDef {
    std::string name;
    // All parameters in call order: captured variables first (closures), then the
    // declared ones.
    std::uint32_t param_count = 0;
    std::uint32_t capture_count = 0;
    std::uint32_t slot_count = 0;
    std::unique_ptr<BlockStmt> body;
    bool is_private = false;
    bool anonymous = false;
    // `fn string.calc()`: a method only for a `this` of that type (its type_of
    // name, or int / float); empty for any.
    std::string this_type;
    Pos pos;
};

struct TopDecl {
    std::string name;
    std::uint32_t slot;
    bool constant;
};

// Hashing for maps keyed by std::string that are searched with string_views.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Program {
    std::vector<std::unique_ptr<FnDef>> functions;
    // Named functions by name; methods declared on a type apart.
    std::unordered_map<std::string, std::vector<const FnDef*>, StringHash, std::equal_to<>> by_name;
    std::unordered_map<std::string, std::vector<const FnDef*>, StringHash, std::equal_to<>> typed_methods;
    std::unique_ptr<BlockStmt> top;
    std::uint32_t top_slots = 0;
    std::vector<TopDecl> top_decls;
    // `export x as y`: the variables the program exports when it is a module,
    // (variable, exported name).
    std::vector<std::pair<std::string, std::string>> exports;

    [[nodiscard]] const FnDef* find_typed(std::string_view name, std::size_t arity, std::string_view type) const {
        const auto it = typed_methods.find(name);
        if (it == typed_methods.end()) {
            return nullptr;
        }
        for (const FnDef* f : it->second) {
            if (f->param_count == arity && f->this_type == type) {
                return f;
            }
        }
        return nullptr;
    }

    [[nodiscard]] const FnDef* find(std::string_view name, std::size_t arity) const {
        const auto it = by_name.find(name);
        if (it == by_name.end()) {
            return nullptr;
        }
        for (const FnDef* f : it->second) {
            if (f->param_count == arity) {
                return f;
            }
        }
        return nullptr;
    }
};

}  // namespace rhai::detail

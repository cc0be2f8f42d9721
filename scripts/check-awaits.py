#!/usr/bin/env python3
"""Finds awaits that g++ 12 compiles wrongly (the await rule in velmora/base/deadline.h).

    check-awaits.py PATH...      checks every C++ file under the given folders (or files);
                                 prints file:line for each await of the faulty form, exits 1
                                 when there is one
    check-awaits.py --self-test  runs the table of forms below, exits 1 on a wrong verdict

g++ 12 destroys the members of an aggregate temporary made in the full-expression of a
co_await twice. The check reads each awaiting statement (the statement, or the condition of
an if/while/for, that holds `co_await`; a statement inside a lambda body or a block nested
in it is a statement of its own) and reports what in it may make such a temporary:
- a lambda with a capture by copy (`[x]`, `[=]`, `[x = ...]`, `[*this]`): the closure is an
  aggregate of its captures, also when it is turned into a std::function on the way.
  Captures by reference and `this` have no destructor; a lambda without them passes.
- a braced initialisation (`{...}`, `Type{...}`), unless `Type` is a struct defined in the
  checked files whose members all lack destructors (such as plain limits).
- a call, in that statement, of an awaitable function of the checked files that leaves out
  an argument whose default is a braced struct with a member that has a destructor.
This is stricter than the fault itself (a copied int in a capture, a braced std::vector),
so that the check needs no types it cannot see; the form that always passes names the
awaitable first:  auto op = call(std::move(work), ...);  auto r = co_await std::move(op);

The reading is lexical: comments, literals and preprocessor lines are skipped, brackets are
matched, and a `{` is told apart as a block or an initialisation by what stands before it.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")

# ---------------------------------------------------------------------------------------
# Tokens

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]{0,16})\()
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<num>\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|\.\.\.|&&|\|\||<<=|>>=|<=>|==|!=|<=|>=|\+\+|--|\+=|-=|\*=|/=|%=|&=|\|=|\^=|.)
    """,
    re.VERBOSE | re.DOTALL,
)


DIRECTIVE = re.compile(r"[ \t]*#")


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def tokens(text):
    out = []
    pos, line = 0, 1
    at_line_start = True
    n = len(text)
    while pos < n:
        if at_line_start:
            # A preprocessor line, with its continuations, is skipped whole.
            m = DIRECTIVE.match(text, pos)
            if m:
                end = pos
                while True:
                    nl = text.find("\n", end)
                    if nl == -1:
                        end = n
                        break
                    if text[nl - 1] == "\\":
                        end = nl + 1
                        continue
                    end = nl
                    break
                line += text.count("\n", pos, end)
                pos = end
                continue
        m = TOKEN.match(text, pos)
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        value = m.group(0)
        if kind == "raw":
            close = ")" + m.group("delim") + '"'
            end = text.find(close, m.end())
            end = n if end == -1 else end + len(close)
            value = text[pos:end]
            out.append(Tok("str", value, line))
        elif kind in ("str", "chr"):
            out.append(Tok("str", value, line))
        elif kind in ("num", "id", "punct"):
            out.append(Tok(kind, value, line))
        newlines = value.count("\n")
        if newlines:
            line += newlines
            at_line_start = True
        elif kind != "space" and kind != "comment":
            at_line_start = False
        elif kind == "space" and "\n" in value:
            at_line_start = True
        pos += len(value)
    return out


# ---------------------------------------------------------------------------------------
# Statements

# Words after which `[` opens a lambda rather than a subscript.
LAMBDA_AFTER_WORDS = {"return", "co_return", "co_await", "co_yield", "throw", "case", "else"}
# Words after which `{` opens a block: bodies of functions, lambdas and statements.
BLOCK_AFTER_WORDS = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable", "namespace"}
# Words whose parenthesis holds a condition or a loop's head.
CONTROL_WORDS = {"if", "constexpr", "while", "for", "switch", "catch"}
# Words that make a `{` at the top of a statement the body of a type or namespace.
TYPE_WORDS = {"struct", "class", "union", "enum", "namespace", "extern"}


class Statement:
    """The tokens of one statement at one block level, without the bodies nested in it."""

    def __init__(self):
        self.toks = []
        self.lambdas = []  # (line, captures: list of token lists)
        self.inits = []  # (line, index in toks of the token before the `{`, or -1)


class Block:
    def __init__(self, kind, opener):
        self.kind = kind  # "file", "block", "lambda"
        self.opener = opener  # the Statement that opened it (None for the file)
        self.members = []  # finished statements at this level
        self.current = Statement()


def split_top(toks, sep=","):
    """Splits a token list at `sep` outside brackets and template angles."""
    parts, cur, depth, angle = [], [], 0, 0
    for i, t in enumerate(toks):
        x = t.text
        if x in "([{":
            depth += 1
        elif x in ")]}":
            depth -= 1
        elif depth == 0 and x == "<" and i > 0 and toks[i - 1].kind == "id":
            angle += 1
        elif depth == 0 and x == ">" and angle > 0:
            angle -= 1
        elif depth == 0 and x == ">>" and angle > 0:
            angle = max(0, angle - 2)
        if x == sep and depth == 0 and angle == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur or parts:
        parts.append(cur)
    return parts


def trailing_return(head):
    """Whether a statement's words so far end in `f(...) -> T`, before its body's `{`."""
    depth, seen_params = 0, False
    for k, s in enumerate(head):
        if s in ("(", "["):
            depth += 1
        elif s in (")", "]"):
            depth -= 1
            seen_params = seen_params or depth == 0
        elif depth == 0 and s in ("=", "co_await", "return", "co_return", ";"):
            return False
        elif depth == 0 and s == "->" and seen_params and head[k - 1] == ")":
            return True
    return False


def parse(toks):
    """Returns every statement as (statement, the block it stands in)."""
    finished = []
    blocks = [Block("file", None)]
    # Open brackets: ("(" or "[", "(" / "[" / "lambda[", index in the statement, line), or
    # ("{", "init") for a braced initialisation, or ("{", Block) for a body.
    brackets = []
    # After a lambda's `]`: (bracket depth, Statement, captures, line) until its body's `{`.
    pending_lambda = None
    prev = None

    def depth_in_statement():
        # Brackets opened since the innermost block began.
        d = 0
        for b in reversed(brackets):
            if isinstance(b[1], Block):
                break
            d += 1
        return d

    def finish(block):
        st = block.current
        if st.toks:
            block.members.append(st)
            finished.append((st, block))
        block.current = Statement()

    for i, t in enumerate(toks):
        block = blocks[-1]
        st = block.current
        x = t.text
        if t.kind == "punct" and x == "{":
            depth = depth_in_statement()
            kind = None
            if pending_lambda is not None and pending_lambda[0] == depth and pending_lambda[1] is st:
                kind = "lambda"
                st.lambdas.append((pending_lambda[3], pending_lambda[2]))
            elif depth > 0:
                kind = "block" if prev is not None and prev.text == ")" else "init"
            elif prev is None or prev.text in (";", "{", "}", ":", ")") or prev.text in BLOCK_AFTER_WORDS:
                kind = "block"
            elif prev.kind == "str" and st.toks and st.toks[0].text == "extern":
                kind = "block"
            elif prev.kind == "id" or prev.text in (">", ">>"):
                head = [s.text for s in st.toks]
                if any(w in TYPE_WORDS for w in head):
                    kind = "block"
                else:
                    kind = "block" if trailing_return(head) else "init"
            else:
                kind = "init"
            if kind == "lambda":
                pending_lambda = None
            if kind == "init":
                st.inits.append((t.line, len(st.toks) - 1))
                st.toks.append(t)
                brackets.append(("{", "init"))
            else:
                new = Block(kind, st)
                if kind == "block" and depth == 0:
                    # `if (...) {`, a function body, a type's body: the head is a statement
                    # of its own, which the block belongs to.
                    st.toks.append(t)
                    finish(block)
                    new.opener = st
                brackets.append(("{", new))
                blocks.append(new)
        elif t.kind == "punct" and x == "}":
            # Brackets left open inside the braces (a misread) close with them.
            while brackets and brackets[-1][0] != "{":
                brackets.pop()
            if brackets:
                _, kind = brackets.pop()
                if isinstance(kind, Block):
                    finish(kind)
                    blocks.pop()
                    pending_lambda = None
                else:
                    st.toks.append(t)
        elif t.kind == "punct" and x in "([":
            kind = x
            if x == "[":
                nxt = toks[i + 1].text if i + 1 < len(toks) else ""
                before = toks[i - 1] if i > 0 else None
                attribute = nxt == "[" or (before is not None and before.text == "[")
                if not attribute and (
                    prev is None
                    or (prev.kind == "id" and prev.text in LAMBDA_AFTER_WORDS)
                    or (prev.kind == "punct" and prev.text not in (")", "]", ">", ">>"))
                ):
                    kind = "lambda["
            if x == "(" and prev is not None and prev.text in CONTROL_WORDS:
                kind = "control("
            st.toks.append(t)
            brackets.append((x, kind, len(st.toks) - 1, t.line))
        elif t.kind == "punct" and x in ")]":
            st.toks.append(t)
            if brackets and brackets[-1][0] in "([":
                opened = brackets.pop()
                if opened[1] == "lambda[":
                    captures = split_top(st.toks[opened[2] + 1 : -1])
                    pending_lambda = (depth_in_statement(), st, captures, opened[3])
                elif opened[1] == "control(" and depth_in_statement() == 0:
                    # `if (...)`: the condition is a full-expression of its own, apart
                    # from the statement it guards.
                    finish(block)
        elif t.kind == "punct" and x == ";" and depth_in_statement() == 0:
            st.toks.append(t)
            finish(block)
            pending_lambda = None
        else:
            st.toks.append(t)
        prev = t
    for b in blocks:
        finish(b)
    return finished


# ---------------------------------------------------------------------------------------
# Types

TRIVIAL_WORDS = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long",
    "signed", "unsigned", "float", "double", "size_t", "ptrdiff_t", "intptr_t", "uintptr_t",
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
    "std", "chrono", "milliseconds", "microseconds", "nanoseconds", "seconds", "minutes",
    "hours", "steady_clock", "system_clock", "time_point", "duration", "Clock", "const",
    "volatile", "mode_t", "uid_t", "gid_t", "pid_t", "off_t", "optional", "array", "pair",
    "atomic", "byte",
}


def struct_members(name, members):
    """The data members' type words of a struct's body, or None when it has constructors.

    A destructor of its own counts as a member with a destructor."""
    words = []
    for st in members:
        texts = [t.text for t in st.toks]
        while len(texts) >= 2 and texts[0] in ("public", "private", "protected") and texts[1] == ":":
            texts = texts[2:]
        if not texts or texts[0] in ("static", "using", "friend", "template", "typedef", "enum", "struct", "class"):
            continue
        if "operator" in texts:
            continue
        # The declarator ends at `=`, `{`, `;`, `[` or a function's `(`, outside template
        # arguments (a std::function<void(int)> member has parentheses of its own).
        angle, cut, function = 0, len(texts), False
        for k, s in enumerate(texts):
            if s == "<" and k > 0 and re.match(r"[A-Za-z_]", texts[k - 1]):
                angle += 1
            elif s == ">" and angle > 0:
                angle -= 1
            elif s == ">>" and angle > 0:
                angle = max(0, angle - 2)
            elif angle == 0 and s in ("=", "{", ";", "[", "("):
                cut, function = k, s == "("
                break
        head = texts[:cut]
        if function:
            if head[-1:] == [name]:
                if len(head) >= 2 and head[-2] == "~":
                    words.append(["~"])  # a destructor of its own
                    continue
                return None  # a constructor: no aggregate
            continue  # a member function
        if head[-2:-1] in (["*"], ["&"], ["&&"]):
            continue  # a pointer or a reference has no destructor
        words.append([s for s in head[:-1] if re.match(r"[A-Za-z_]", s)])
    return words


def collect_types(statements):
    """struct name -> list of member type words (None: has constructors); enum names."""
    structs, enums = {}, set()
    for st, block in statements:
        texts = [t.text for t in st.toks]
        if not texts or texts[-1] != "{":
            continue
        for k, s in enumerate(texts):
            if s == "enum":
                rest = [w for w in texts[k + 1 :] if re.match(r"[A-Za-z_]", w) and w not in ("class", "struct")]
                if rest:
                    enums.add(rest[0])
                break
            if s in ("struct", "class", "union") and (k == 0 or texts[k - 1] in ("template", ">", ">>")):
                names = []
                for w in texts[k + 1 :]:
                    if w in (":", "{", "final"):
                        break
                    if re.match(r"[A-Za-z_]", w):
                        names.append(w)
                if names:
                    st.struct_name = names[-1]
                    st.struct_is_class = s == "class"
                break
    # The body's statements belong to the block whose opener is the struct's head.
    bodies = {}
    for st, block in statements:
        opener = block.opener
        if opener is not None and getattr(opener, "struct_name", None):
            bodies.setdefault(id(opener), (opener, []))[1].append(st)
    for opener, members in bodies.values():
        words = None if opener.struct_is_class else struct_members(opener.struct_name, members)
        # One name defined twice (in two namespaces): an aggregate reading holds, with
        # the members of both.
        prior = structs.get(opener.struct_name, "none")
        if prior not in ("none", None):
            words = prior + (words or [])
        structs[opener.struct_name] = words
    return structs, enums


class Types:
    def __init__(self, structs, enums):
        self.structs, self.enums = structs, enums
        self._trivial = {}

    def trivially_destructible(self, name, seen=()):
        """For a struct of the checked files: do all its members lack destructors?"""
        if name in self._trivial:
            return self._trivial[name]
        members = self.structs.get(name)
        if members is None:
            return False
        ok = True
        for words in members:
            for w in words:
                if w in TRIVIAL_WORDS or w in self.enums or w.isdigit():
                    continue
                if w in self.structs and w not in seen and self.trivially_destructible(w, seen + (name,)):
                    continue
                ok = False
        self._trivial[name] = ok
        return ok

    def aggregate_with_destructor(self, name):
        return name in self.structs and self.structs[name] is not None and not self.trivially_destructible(name)


# ---------------------------------------------------------------------------------------
# The check

def awaitable_declaration(toks):
    """(name, params) of an awaitable function declared by a statement, else None."""
    texts = [t.text for t in toks]
    if "awaitable" not in texts:
        return None
    k = texts.index("awaitable")
    if k + 1 >= len(texts) or texts[k + 1] != "<":
        return None
    j = skip_template_arguments(texts, k + 1)
    while j + 1 < len(texts) and texts[j + 1] == "::":
        j += 2
    if j + 1 >= len(texts) or toks[j].kind != "id" or texts[j + 1] != "(":
        return None
    return texts[j], arguments(toks, j + 1)


def defaulted_aggregates(statements, types):
    """Function name -> index of its first parameter defaulted to a braced struct with a destructor."""
    found = {}
    for st, _ in statements:
        decl = awaitable_declaration(st.toks)
        if not decl:
            continue
        name, params = decl
        for index, param in enumerate(params):
            texts = [t.text for t in param]
            if "=" not in texts:
                continue
            eq = texts.index("=")
            value = texts[eq + 1 :]
            braced = value[:1] == ["{"] or ("{" in value and all(re.match(r"[A-Za-z_0-9]", w) or w in ("::", "<", ">", ",") for w in value[: value.index("{")]))
            type_words = [w for w in texts[: eq - 1] if re.match(r"[A-Za-z_]", w)]
            if braced and any(types.aggregate_with_destructor(w) for w in type_words):
                found[name] = min(found.get(name, index), index)
                break
    return found


def lambda_copies(captures):
    """Whether a capture list holds a capture by copy."""
    for cap in captures:
        texts = [t.text for t in cap]
        if not texts:
            continue
        if texts[0] == "&" or texts == ["this"]:
            continue
        return True
    return False


def arguments(toks, open_paren):
    """The arguments (or parameters) in the parentheses that open at toks[open_paren]."""
    depth, end = 0, open_paren
    while end < len(toks):
        x = toks[end].text
        if x in "([{":
            depth += 1
        elif x in ")]}":
            depth -= 1
            if depth == 0:
                break
        end += 1
    return split_top(toks[open_paren + 1 : end]) if end > open_paren + 1 else []


def skip_template_arguments(texts, k):
    """The index after `<...>` when one starts at k, else k."""
    if k >= len(texts) or texts[k] != "<":
        return k
    depth = 0
    while k < len(texts):
        depth += {"<": 1, ">": -1, ">>": -2}.get(texts[k], 0)
        k += 1
        if depth <= 0:
            return k
    return k


def type_name_before(toks, k):
    """The name of the type whose `{` follows toks[k] (`Type`, `Type<...>`), else None."""
    if k < 0:
        return None
    if toks[k].text in (">", ">>"):
        depth = 0
        while k >= 0:
            depth += {">": 1, ">>": 2, "<": -1}.get(toks[k].text, 0)
            k -= 1
            if depth <= 0:
                break
    return toks[k].text if k >= 0 and toks[k].kind == "id" else None


def problems_of(st, types, defaulted):
    if not any(t.text == "co_await" for t in st.toks):
        return []
    found = []
    for lambda_line, captures in st.lambdas:
        if lambda_copies(captures):
            found.append((lambda_line, "a lambda capturing by copy in an awaiting statement"))
    for init_line, before in st.inits:
        name = type_name_before(st.toks, before)
        if name and name in types.structs and types.structs[name] is not None and types.trivially_destructible(name):
            continue
        what = f"`{name}{{...}}`" if name else "a braced `{...}`"
        found.append((init_line, f"{what} in an awaiting statement"))
    texts = [t.text for t in st.toks]
    for k, s in enumerate(texts):
        if s not in defaulted:
            continue
        open_paren = skip_template_arguments(texts, k + 1)
        if open_paren < len(texts) and texts[open_paren] == "(":
            if len(arguments(st.toks, open_paren)) <= defaulted[s]:
                found.append((st.toks[k].line, f"`{s}` awaited with its defaulted struct argument"))
    return found


def check_sources(sources):
    """sources: list of (name, text). Returns sorted (name, line, why)."""
    parsed = [(name, parse(tokens(text))) for name, text in sources]
    every = [s for _, sts in parsed for s in sts]
    types = Types(*collect_types(every))
    defaulted = defaulted_aggregates(every, types)
    out = []
    for name, sts in parsed:
        for st, _ in sts:
            for line, why in problems_of(st, types, defaulted):
                out.append((name, line, why))
    return sorted(set(out))


def read_sources(paths):
    """(path, text) of each file; bytes that are not UTF-8 are replaced, not fatal."""
    sources = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            sources.append((path, f.read()))
    return sources


def files_under(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, names in os.walk(path):
            dirs.sort()
            for n in sorted(names):
                if n.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, n)


# ---------------------------------------------------------------------------------------
# The table of forms

HEADER = """
struct Limits { std::size_t most = 0; std::chrono::milliseconds wait{0}; const char* name; };
struct Job { std::string path; int tag = 0; };
struct Hooks { std::function<void(std::optional<int> length)> on_start; };
struct Holder { int* p = nullptr; ~Holder() { delete p; } };
struct Outer::Inner { Limits limits; Job job; };
struct Made { Made(std::string p) : path(std::move(p)) {} std::string path; };
asio::awaitable<int> take_job(int tag, Job job = {});
asio::awaitable<int> take_limits(int tag, Limits limits = {});
asio::awaitable<int> take_flag(int tag, std::shared_ptr<int> flag = {});
template <typename F>
auto on_pool(Pool& pool, F fn) -> asio::awaitable<Outcome<decltype(fn())>> {
    auto start = [&pool, fn = std::move(fn)](Once<Outcome<R>> answer) mutable { answer(fn()); };
    auto operation = async_foreign<R>(std::move(start), asio::use_awaitable);
    co_return co_await std::move(operation);
}
"""

# (name, body of a coroutine, faulty?)
FORMS = [
    # The faulty forms.
    ("lambda capturing by copy", "int r = co_await take([value] { return 1; });", True),
    ("init capture", "int r = co_await take([v = std::move(value)] { return 1; });", True),
    ("copy by default", "int r = co_await take([=] { return 1; });", True),
    ("lambda turned into std::function", "auto r = co_await s->call<int>([p](Core& c) { return 1; }, d);", True),
    ("lambda inside std::function()", "co_await take(std::function<int()>([p] { return 1; }));", True),
    ("Type{...} argument", "int r = co_await take_box(Job{path, 1});", True),
    ("braced argument", "int r = co_await take_box({path, 1});", True),
    ("designated braces", "int r = co_await take_box(Job{.path = path});", True),
    ("defaulted struct argument", "int r = co_await take_job(1);", True),
    ("defaulted struct argument of a member", "int r = co_await self->take_job(1);", True),
    ("defaulted struct argument of a template", "int r = co_await take_job<int>(1);", True),
    ("Type<...>{...} argument", "int r = co_await take_box(Box<V>{value});", True),
    ("in a condition", "if (auto r = co_await take([value] { return 1; })) return;", True),
    ("in the statement a condition guards", "if (x) co_await take(Job{p});", True),
    ("returned", "co_return co_await take(Job{path});", True),
    ("in a lambda's body", "auto f = [&]() -> asio::awaitable<void> { co_await take(Job{p}); };", True),
    ("in a nested block", "if (x) { for (;;) { co_await take([value] { return 1; }); } }", True),
    ("braces after the await", "auto r = co_await take(std::move(op)) + Job{p}.tag;", True),
    ("struct with a std::function", "co_await fetch(url, Hooks{on_start});", True),
    ("struct with a destructor of its own", "co_await take(Holder{new int});", True),
    ("nested struct", "co_await take(Outer::Inner{});", True),
    ("a class's name, unknown here", "co_await take(Unknown{p});", True),
    ("multiline", "auto r = co_await s->call<int>(\n [p, q](Core& c) {\n return 1;\n },\n d);", True),
    # The correct forms.
    ("named awaitable", "auto op = take([value] { return 1; }); auto r = co_await std::move(op);", False),
    ("closure named first", "auto fn = [value] { return 1; }; int r = co_await take(std::move(fn));", False),
    ("deadline.h's form", """
        auto work = [path, session](SessionCore& core) { return 1; };
        auto listing = session->call<Entries>(std::move(work), deadline);
        auto entries = co_await std::move(listing);""", False),
    ("struct named first", "Job job{path, 1}; int r = co_await take_box(std::move(job));", False),
    ("default given named", "Job job; int r = co_await take_job(1, std::move(job));", False),
    ("default given named, of a template", "Job job; int r = co_await take_job<int>(1, std::move(job));", False),
    ("trivial default", "int r = co_await take_limits(1);", False),
    ("class default", "int r = co_await take_flag(1);", False),
    ("trivial struct braced", "int r = co_await take(Limits{10});", False),
    ("class temporaries", "int r = co_await take_value(std::string(64, 'x')) + co_await take(make_box());", False),
    ("lambda by reference", "int r = co_await take([&] { return 1; }) + co_await take([&v, this] { return 2; });", False),
    ("lambda without captures", "int r = co_await take([] { return 1; });", False),
    ("braces in a block after the await", "if (co_await std::move(op)) { Job j{p}; go([v] {}); }", False),
    ("braces in the statement an awaiting condition guards", "if (co_await std::move(op)) co_return Job{p};", False),
    ("braces in a loop's body", "while (co_await std::move(op)) items.push_back(Job{p});", False),
    ("braces before, in a statement of its own", "Job j{p}; auto r = co_await std::move(op);", False),
    ("await inside a named lambda", "auto f = [p]() -> asio::awaitable<void> { auto r = co_await std::move(op); };", False),
    ("timer", "asio::steady_timer timer(co_await asio::this_coro::executor, span);", False),
    ("write", "co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));", False),
    ("subscript, not a lambda", "auto r = co_await take(values[i]);", False),
    ("braces in a string", 'auto r = co_await take("[x] {}");', False),
    ("braces in a comment", "auto r = co_await take(p);  // not take([x] { }) nor Job{p}", False),
]


def self_test():
    failures = 0
    for name, body, faulty in FORMS:
        source = HEADER + "asio::awaitable<void> form() {\n" + body + "\n}\n"
        found = check_sources([("form.cpp", source)])
        if bool(found) != faulty:
            failures += 1
            verdict = "passed" if not found else "; ".join(why for _, _, why in found)
            print(f"self-test: {name}: expected {'a finding' if faulty else 'none'}, got {verdict}")
    # The line reported is the one of the lambda or brace, in the file given.
    found = check_sources([("a.cpp", "asio::awaitable<void> f() {\n  int x = 0;\n  co_await t(\n    Job{p});\n}\n")])
    if [(n, l) for n, l, _ in found] != [("a.cpp", 4)]:
        failures += 1
        print(f"self-test: line of the finding: got {found}")
    cases = len(FORMS) + 1
    # The reproduction of the fault (tests/base): each await of the probe, which runs the
    # faulty forms, is found; none of the test, which runs the correct ones.
    base = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "base")
    names = ["await_lives.h", "await_temporary_probe.cpp", "await_temporaries_test.cpp"]
    if all(os.path.isfile(os.path.join(base, n)) for n in names):
        cases += 1
        sources = [(os.path.basename(p), text) for p, text in read_sources(os.path.join(base, n) for n in names)]
        probe = sources[1][1].splitlines()
        expected = {("await_temporary_probe.cpp", k + 1) for k, l in enumerate(probe) if "co_await " in l and "//" not in l}
        found = {(n, l) for n, l, _ in check_sources(sources)}
        if len(expected) < 4 or found != expected:
            failures += 1
            print(f"self-test: the reproduction: expected {sorted(expected)}, got {sorted(found)}")
    print(f"self-test: {cases - failures} of {cases} cases right")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    found = check_sources(read_sources(files_under(argv[1:])))
    for name, line, why in found:
        print(f"{name}:{line}: {why} (see the await rule in velmora/base/deadline.h)")
    if found:
        print(f"awaits of the form g++ 12 compiles wrongly: {len(found)}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

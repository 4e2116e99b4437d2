/*
 * Compiles shell-style glob patterns into a small instruction program and matches names against
 * it. A pattern is decoded into code points, parsed into token sequences with nested brace
 * alternatives, then emitted as character, class, split and jump instructions that end in a single
 * Match. finish() records, for each consuming instruction, the set of instructions reachable after
 * it, so matching advances whole sets of live instructions, and for ASCII characters the step
 * between two sets is cached for the length of one call. ASCII letters compare without case, and
 * '/' is the separator that '?' and '*' never consume.
 */
#include "config/glob.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/text.hpp"
#include "json.hpp"

namespace quorvex::config {
namespace {

// Characters are handled as code points; a byte that is not part of a valid
// UTF-8 sequence becomes a value above the Unicode range that only wildcards match.
constexpr uint32_t kInvalidBase = text::kInvalidByte;
// Only the `**` forms, literals and classes can consume this character.
constexpr uint32_t kSep = '/';
using text::decode_utf8;

// One value per decoded UTF-8 sequence, invalid bytes included, so the parser and matcher see code
// points rather than bytes.
std::vector<uint32_t> decode(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Only ASCII letters are folded; any other code point compares exactly.
uint32_t fold(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// Lets class membership admit both cases, so `[a-c]` also takes 'B'.
uint32_t other_case(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
  return c;
}

// Re-encodes a code point for error text; a value at or above kInvalidBase turns back into its
// single raw byte. Example: 0xE9 gives the bytes 0xC3 0xA9.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp >= kInvalidBase) {
    s.push_back(static_cast<char>(cp - kInvalidBase));
  } else if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
  return s;
}

// ---- parsing ---------------------------------------------------------------

struct Token;
using Seq = std::vector<Token>;

// cp is read only for Literal, negated and ranges only for Class, and alts only for Alternates.
struct Token {
  enum Kind {
    Literal,              // one character
    Any,                  // `?`: one character other than "/"
    Star,                 // `*`: any run without "/"
    Class,                // `[...]`
    Alternates,           // `{a,b}`
    RecursivePrefix,      // leading `**/`: "" or "/" or "anything/"
    RecursiveSuffix,      // trailing `/**`: "/" then anything
    RecursiveZeroOrMore,  // inner `/**/`: "/" or "/anything/"
    MatchAll,             // the pattern `**` alone
  };
  Token(Kind k) : kind(k) {}  // NOLINT: tokens are built from their kind
  Kind kind;
  uint32_t cp = 0;
  bool negated = false;
  // Inclusive ranges; a single character c is stored as (c, c).
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // One sequence per comma-separated alternative, in pattern order.
  std::vector<Seq> alts;
};

struct ParseError {
  std::string kind;
};

// frames_ is a stack whose bottom frame holds one sequence, the whole pattern. '{' pushes a frame,
// ',' starts a new alternative in the top frame, and '}' pops the frame into an Alternates token
// in the enclosing sequence.
class Parser {
 public:
  explicit Parser(std::vector<uint32_t> p) : p_(std::move(p)) { frames_.push_back({Seq{}}); }

  std::optional<ParseError> run() {
    while (auto c = bump()) {
      std::optional<ParseError> err;
      switch (*c) {
        case '?': push(Token(Token::Any)); break;
        case '*': parse_star(); break;
        case '[': err = parse_class(); break;
        case '{': frames_.push_back({Seq{}}); break;
        case '}':
          if (frames_.size() < 2) return ParseError{"unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"};
          {
            Token t(Token::Alternates);
            t.alts = std::move(frames_.back());
            frames_.pop_back();
            push(std::move(t));
          }
          break;
        case ',':
          // Outside braces a comma is literal, so `a,b` matches only the name "a,b".
          if (frames_.size() < 2) push(literal(','));
          else frames_.back().push_back(Seq{});
          break;
        // Escapes any single code point, including '*', '{' and a multi-byte character.
        case '\\': {
          auto n = bump();
          if (!n) return ParseError{"dangling '\\'"};
          push(literal(*n));
          break;
        }
        default: push(literal(*c)); break;
      }
      if (err) return err;
    }
    if (frames_.size() > 1) return ParseError{"unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"};
    Seq& top = frames_.front().front();
    // The pattern `**` alone parses to a lone RecursivePrefix, which would match only "", "/" or a
    // name ending in "/"; relabelled MatchAll, it matches every name.
    if (top.size() == 1 && top[0].kind == Token::RecursivePrefix) top[0].kind = Token::MatchAll;
    return std::nullopt;
  }

  // Valid only after run() returned no error; it moves the pattern's sequence out.
  Seq take() { return std::move(frames_.front().front()); }

 private:
  static Token literal(uint32_t c) {
    Token t(Token::Literal);
    t.cp = c;
    return t;
  }
  std::optional<uint32_t> peek() const {
    if (i_ < p_.size()) return p_[i_];
    return std::nullopt;
  }
  // prev_ keeps the character before the one just read, which parse_star needs to tell whether
  // `**` follows '/'.
  std::optional<uint32_t> bump() {
    if (i_ >= p_.size()) return std::nullopt;
    prev_ = cur_;
    cur_ = p_[i_];
    return p_[i_++];
  }
  Seq& seq() { return frames_.back().back(); }
  void push(Token t) { seq().push_back(std::move(t)); }
  bool in_braces() const { return frames_.size() > 1; }

  void parse_star() {
    const std::optional<uint32_t> prev = prev_;
    if (peek() != std::optional<uint32_t>('*')) {
      push(Token(Token::Star));
      return;
    }
    bump();
    // `**` counts as a whole component only between separators (or at the start
    // or end of the pattern or of an alternative); elsewhere it is a plain star.
    if (seq().empty()) {
      // seq() is empty at the start of the pattern or of an alternative.
      if (!peek() || *peek() == kSep) {
        if (peek()) bump();
        push(Token(Token::RecursivePrefix));
      } else {
        push(Token(Token::Star));
      }
      return;
    }
    if (prev != std::optional<uint32_t>(kSep)) {
      push(Token(Token::Star));
      return;
    }
    bool suffix;
    if (!peek() || (in_braces() && (*peek() == ',' || *peek() == '}'))) {
      suffix = true;
    } else if (*peek() == kSep) {
      bump();
      suffix = false;
    } else {
      push(Token(Token::Star));
      return;
    }
    // The previous token is the '/' literal just read or a recursive token that already consumed
    // it. It is replaced by the new token, which emits its own '/', unless it is a recursive
    // prefix or suffix, which is kept and the new `**` adds nothing.
    Token last = std::move(seq().back());
    seq().pop_back();
    if (last.kind == Token::RecursivePrefix || last.kind == Token::RecursiveSuffix) push(std::move(last));
    else push(Token(suffix ? Token::RecursiveSuffix : Token::RecursiveZeroOrMore));
  }

  // '!' or '^' right after '[' negates. A leading ']' or '-' and a trailing '-' are literal
  // members. In `[a-c]` the '-' opens a range that 'c' closes as (a, c); `[c-a]` is refused as an
  // invalid range.
  std::optional<ParseError> parse_class() {
    Token t(Token::Class);
    if (peek() == std::optional<uint32_t>('!') || peek() == std::optional<uint32_t>('^')) {
      bump();
      t.negated = true;
    }
    bool first = true, in_range = false;
    for (;;) {
      auto c = bump();
      if (!c) return ParseError{"unclosed character class; missing ']'"};
      auto extend = [&](uint32_t to) -> std::optional<ParseError> {
        auto& r = t.ranges.back();
        r.second = to;
        if (r.second < r.first)
          return ParseError{fmt::format("invalid range; '{}' > '{}'", utf8(r.first), utf8(r.second))};
        return std::nullopt;
      };
      if (*c == ']') {
        // ']' closes the class only after one member, so `[]]` is a class holding ']'.
        if (!first) break;
        t.ranges.push_back({']', ']'});
      } else if (*c == '-') {
        if (first) {
          t.ranges.push_back({'-', '-'});
        } else if (in_range) {
          if (auto e = extend('-')) return e;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          if (auto e = extend(*c)) return e;
        } else {
          t.ranges.push_back({*c, *c});
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range) t.ranges.push_back({'-', '-'});
    push(std::move(t));
    return std::nullopt;
  }

  std::vector<uint32_t> p_;
  size_t i_ = 0;
  std::optional<uint32_t> prev_, cur_;
  std::vector<std::vector<Seq>> frames_;  // open brace groups; each holds its alternatives
};

}  // namespace

// ---- automaton --------------------------------------------------------------

struct Glob::Program {
  // Char, AnyNoSep, AnyAll and Class consume one character; Split continues at both a and b, Jmp
  // at a, and Match is always the last instruction.
  enum Op : uint8_t { Char, AnyNoSep, AnyAll, Class, Split, Jmp, Match };
  struct Inst {
    Op op;
    // For Char, a is the folded code point; for Class, an index into classes; for Split and Jmp,
    // target instruction indexes.
    uint32_t a = 0, b = 0;
  };
  struct ClassSet {
    bool negated;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Tests c and its other ASCII case, then flips the result for a negated class, so `[!a]`
    // refuses both 'a' and 'A'.
    bool contains(uint32_t c) const {
      const uint32_t o = other_case(c);
      bool in = false;
      for (auto [lo, hi] : ranges)
        if ((c >= lo && c <= hi) || (o >= lo && o <= hi)) {
          in = true;
          break;
        }
      return in != negated;
    }
  };
  std::vector<Inst> code;
  std::vector<ClassSet> classes;

  // Filled by finish(): sets of instructions as bit vectors of `words` words.
  size_t words = 0;
  // One row of `words` words per instruction at pc * words; rows of Split, Jmp and Match stay
  // zero.
  std::vector<uint64_t> after;         // per consuming instruction: the set it leads to
  std::vector<uint64_t> start;         // the set before the first character

  void finish();
  std::vector<uint64_t> accepting(uint32_t c) const;
  void step(const uint64_t* cur, const uint64_t* accept, uint64_t* next) const;

  uint32_t pc() const { return static_cast<uint32_t>(code.size()); }
  uint32_t emit(Op op, uint32_t a = 0, uint32_t b = 0) {
    code.push_back({op, a, b});
    return pc() - 1;
  }

  // A loop over one character class: any run, empty included.
  void emit_loop(Op any) {
    const uint32_t split = emit(Split);
    code[split].a = pc();
    emit(any);
    emit(Jmp, split);
    code[split].b = pc();
  }

  // An alternation of already-built emitters, each alternative kept even when empty.
  template <class F>
  void emit_alternation(size_t n, F&& body) {
    std::vector<uint32_t> jumps;
    for (size_t k = 0; k < n; ++k) {
      uint32_t split = 0;
      const bool last = k + 1 == n;
      if (!last) split = emit(Split), code[split].a = pc();
      body(k);
      if (!last) {
        jumps.push_back(emit(Jmp));
        code[split].b = pc();
      }
    }
    for (uint32_t j : jumps) code[j].a = pc();
  }

  // True for a sequence made only of alternatives that consume nothing; such alternatives are
  // dropped, so `x{a,}` compiles to the same program as `xa`.
  static bool empty(const Seq& s) {
    for (const Token& t : s) {
      if (t.kind != Token::Alternates) return false;
      for (const Seq& alt : t.alts)
        if (!empty(alt)) return false;
    }
    return true;
  }

  void emit_seq(const Seq& s) {
    for (const Token& t : s) emit_token(t);
  }

  void emit_token(const Token& t) {
    switch (t.kind) {
      case Token::Literal: emit(Char, fold(t.cp)); break;
      case Token::Any: emit(AnyNoSep); break;
      case Token::Star: emit_loop(AnyNoSep); break;
      case Token::Class:
        classes.push_back({t.negated, t.ranges});
        emit(Class, static_cast<uint32_t>(classes.size() - 1));
        break;
      case Token::Alternates: {
        std::vector<const Seq*> kept;
        for (const Seq& alt : t.alts)
          if (!empty(alt)) kept.push_back(&alt);
        emit_alternation(kept.size(), [&](size_t k) { emit_seq(*kept[k]); });
        break;
      }
      // Three alternatives: nothing, a single '/', or any run followed by '/'.
      case Token::RecursivePrefix:
        emit_alternation(3, [&](size_t k) {
          if (k == 1) emit(Char, kSep);
          if (k == 2) emit_loop(AnyAll), emit(Char, kSep);
        });
        break;
      case Token::RecursiveSuffix:
        emit(Char, kSep);
        emit_loop(AnyAll);
        break;
      case Token::RecursiveZeroOrMore:
        emit(Char, kSep);
        emit_alternation(2, [&](size_t k) {
          if (k == 1) emit_loop(AnyAll), emit(Char, kSep);
        });
        break;
      case Token::MatchAll: emit_loop(AnyAll); break;
    }
  }

  bool step_matches(const Inst& in, uint32_t c) const {
    switch (in.op) {
      case Char: return fold(c) == in.a;
      case AnyNoSep: return c != kSep;
      case AnyAll: return true;
      case Class: return classes[in.a].contains(c);
      default: return false;
    }
  }
};

namespace {

using Bits = std::vector<uint64_t>;

// Sets are bit vectors with 64 instructions per word; bit pc lives in word pc / 64.
void set_bit(uint64_t* b, uint32_t i) { b[i >> 6] |= uint64_t{1} << (i & 63); }
bool test_bit(const uint64_t* b, uint32_t i) { return (b[i >> 6] >> (i & 63)) & 1; }

// The matcher works on sets of live instructions. Each consuming instruction
// knows the set it leads to (the closure over jumps and splits after it); for
// ASCII subjects, the set reached from a set by a character is remembered for
// the length of one match (a lazily built deterministic automaton). Characters
// outside ASCII are stepped through the sets without remembering.
void closure(const Glob::Program& prog, uint32_t start, uint64_t* out, std::vector<uint32_t>& stack,
             std::vector<uint8_t>& seen) {
  // seen is shared across calls, so it is cleared first; it also stops the Jmp back to a loop's
  // Split from being followed forever.
  std::fill(seen.begin(), seen.end(), 0);
  stack.assign(1, start);
  while (!stack.empty()) {
    const uint32_t pc = stack.back();
    stack.pop_back();
    if (seen[pc]) continue;
    seen[pc] = 1;
    const auto& in = prog.code[pc];
    if (in.op == Glob::Program::Jmp) {
      stack.push_back(in.a);
    } else if (in.op == Glob::Program::Split) {
      stack.push_back(in.b);
      stack.push_back(in.a);
    } else {
      // Only consuming instructions and Match enter a set; Split and Jmp are just followed.
      set_bit(out, pc);
    }
  }
}

}  // namespace

void Glob::Program::finish() {
  // Example: 70 instructions take 2 words per set.
  words = (code.size() + 63) / 64;
  const size_t n = code.size();
  std::vector<uint32_t> stack;
  std::vector<uint8_t> seen(n);
  after.assign(n * words, 0);
  // A consuming instruction moves on to the next instruction, so its row is the closure from pc +
  // 1.
  for (uint32_t pc = 0; pc < n; ++pc)
    if (code[pc].op != Split && code[pc].op != Jmp && code[pc].op != Match)
      closure(*this, pc + 1, &after[pc * words], stack, seen);
  start.assign(words, 0);
  // The start set is the closure of instruction 0.
  closure(*this, 0, start.data(), stack, seen);
}

// Split, Jmp and Match never accept, so only consuming instructions can have a bit in the result.
Bits Glob::Program::accepting(uint32_t c) const {
  Bits acc(words, 0);
  for (uint32_t pc = 0; pc < code.size(); ++pc)
    if (step_matches(code[pc], c)) set_bit(acc.data(), pc);
  return acc;
}

// The next set is the union of the after rows of instructions that are both live and accept the
// character.
void Glob::Program::step(const uint64_t* cur, const uint64_t* accept, uint64_t* next) const {
  std::fill(next, next + words, 0);
  for (size_t w = 0; w < words; ++w) {
    uint64_t live = cur[w] & accept[w];
    while (live) {
      const uint32_t pc = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(live)));
      live &= live - 1;
      const uint64_t* to = &after[pc * words];
      for (size_t k = 0; k < words; ++k) next[k] |= to[k];
    }
  }
}

namespace {

// Sets met during one match, with their remembered ASCII transitions.
class Automaton {
 public:
  // Bound of the cached sets; when it is reached the whole cache is cleared, not trimmed.
  static constexpr size_t kMaxStates = 4096;
  static constexpr uint32_t kUnknown = UINT32_MAX;

  explicit Automaton(const Glob::Program& prog) : prog_(prog), w_(prog.words) {}

  uint32_t intern(const uint64_t* bits) {
    // The raw words of the set serve as the map key, so equal sets share one id.
    std::string key(reinterpret_cast<const char*>(bits), w_ * sizeof(uint64_t));
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(ids_.size());
    ids_.emplace(std::move(key), id);
    sets_.insert(sets_.end(), bits, bits + w_);
    // Each new set gets 128 transitions, one per ASCII character, all unknown at first.
    trans_.resize(trans_.size() + 128, kUnknown);
    return id;
  }
  const uint64_t* set(uint32_t id) const { return &sets_[id * w_]; }
  uint32_t& transition(uint32_t id, uint32_t c) { return trans_[id * 128 + c]; }
  const uint64_t* accept_ascii(uint32_t c) {
    // Computed once per ASCII character within one call.
    if (accept_[c].empty()) accept_[c] = prog_.accepting(c);
    return accept_[c].data();
  }
  size_t size() const { return ids_.size(); }
  void reset() {
    ids_.clear();
    sets_.clear();
    trans_.clear();
  }

 private:
  const Glob::Program& prog_;
  size_t w_;
  std::unordered_map<std::string, uint32_t> ids_;
  Bits sets_;
  std::vector<uint32_t> trans_;
  Bits accept_[128];
};

}  // namespace

// Builds its cache afresh on each call and leaves the Glob unchanged.
bool Glob::matches(std::string_view subject) const {
  const Program& prog = *program_;
  const size_t w = prog.words;
  Automaton dfa(prog);
  Bits scratch(w);
  uint32_t cur = dfa.intern(prog.start.data());
  auto dead = [&](const uint64_t* b) {
    for (size_t k = 0; k < w; ++k)
      if (b[k]) return false;
    return true;
  };
  // Steps the current set over one character; returns the new set's id and
  // whether the current id stayed valid (the cache was not cleared).
  auto advance = [&](const uint64_t* accept) -> std::pair<uint32_t, bool> {
    prog.step(dfa.set(cur), accept, scratch.data());
    bool kept = true;
    // Clearing invalidates cur's id, so the step that caused it is not stored as a transition from
    // cur.
    if (dfa.size() >= Automaton::kMaxStates) dfa.reset(), kept = false;
    return {dfa.intern(scratch.data()), kept};
  };
  for (size_t i = 0; i < subject.size();) {
    auto [c, len] = decode_utf8(subject, i);
    i += len;
    if (c < 128) {
      uint32_t next = dfa.transition(cur, c);
      if (next == Automaton::kUnknown) {
        auto [id, kept] = advance(dfa.accept_ascii(c));
        if (kept) dfa.transition(cur, c) = id;
        next = id;
      }
      cur = next;
    } else {
      // Non-ASCII characters get their accepting set rebuilt every time and are never cached.
      const Bits accept = prog.accepting(c);
      cur = advance(accept.data()).first;
    }
    // An empty set can never reach Match, so the rest of the name is not read.
    if (dead(dfa.set(cur))) return false;
  }
  // compile_glob emits Match last, so its bit tells whether the whole name was consumed.
  const uint32_t last = static_cast<uint32_t>(prog.code.size() - 1);  // the Match instruction
  return test_bit(dfa.set(cur), last);
}

// A parse error is returned as an invalid-configuration error that quotes the pattern and gives
// the parser's reason.
Result<Glob> compile_glob(std::string_view pattern) {
  Parser parser(decode(pattern));
  if (auto err = parser.run()) {
    return fail(Error::invalid_configuration(fmt::format("invalid glob {}: error parsing glob '{}': {}",
                                                         json::text::quoted(pattern), pattern, err->kind)));
  }
  auto prog = std::make_shared<Glob::Program>();
  prog->emit_seq(parser.take());
  prog->emit(Glob::Program::Match);
  prog->finish();
  Glob g;
  g.pattern_ = std::string(pattern);
  g.program_ = std::move(prog);
  return g;
}

}  // namespace quorvex::config

namespace quorvex::paths {

// An empty list selects every name. Each pattern is compiled again on each call, and a pattern
// that fails to compile matches nothing.
bool matches_entries(std::span<const std::string> patterns, std::string_view name) {
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    auto g = config::compile_glob(p);
    if (g && g->matches(name)) return true;
  }
  return false;
}

}  // namespace quorvex::paths

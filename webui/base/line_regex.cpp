#include "base/line_regex.hpp"

#include <algorithm>
#include <cctype>

namespace lineregex {

namespace {

// Bytes that are not UTF-8 become characters of their own, beyond Unicode.
constexpr char32_t kRawByte = 0x110000;
constexpr char32_t kTop = kRawByte + 0xFF;
constexpr char32_t kNone = 0xFFFFFFFF;  // before the start or after the end

struct Node {
  enum Kind { Empty, Char, Any, Class, Cat, Alt, Repeat, Begin, End, WordB, NotWordB } kind = Empty;
  char32_t c = 0;
  std::uint32_t cls = 0;
  int min = 0;
  int max = 0;  // -1: no upper bound
  std::vector<Node> kids;
};

std::vector<Range> normalized(std::vector<Range> r) {
  std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> out;
  for (const Range& x : r) {
    if (!out.empty() && x.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

std::vector<Range> complement(const std::vector<Range>& r) {
  std::vector<Range> out;
  char32_t next = 0;
  for (const Range& x : r) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  if (next <= kTop) out.push_back({next, kTop});
  return out;
}

bool inRanges(const std::vector<Range>& r, char32_t c) {
  auto it = std::upper_bound(r.begin(), r.end(), c, [](char32_t v, const Range& x) { return v < x.lo; });
  return it != r.begin() && (it - 1)->hi >= c;
}

const std::vector<Range> kDigit{{'0', '9'}};
const std::vector<Range> kWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<Range> kSpace{{'\t', '\r'},     {' ', ' '},       {0xA0, 0xA0},     {0x1680, 0x1680},
                                {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                                {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};

bool isWord(char32_t c) { return c != kNone && inRanges(kWord, c); }
bool isLineBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// One code point of UTF-8 from s at i; i moves past it.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t c = 0;
  char32_t least = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, least = 0x10000;
  } else {
    ++i;
    return kRawByte + b0;
  }
  if (i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return kRawByte + b0;
  }
  for (int k = 1; k <= n; ++k) {
    const unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kRawByte + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kRawByte + b0;
  }
  i += static_cast<std::size_t>(n) + 1;
  return c;
}

class Parser {
 public:
  Parser(std::string_view p, bool ignoreCase, Program& prog) : p_(p), ignoreCase_(ignoreCase), prog_(prog) {}

  Result<Node> parse() {
    Node n = alternation();
    if (!error_.empty()) return Error{0, error_};
    if (i_ < p_.size()) return Error{0, "Unmatched ')'"};
    return n;
  }

 private:
  bool more() const { return i_ < p_.size() && error_.empty(); }
  char peek() const { return p_[i_]; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  Node alternation() {
    Node first = sequence();
    if (!more() || peek() != '|') return first;
    Node alt{.kind = Node::Alt};
    alt.kids.push_back(std::move(first));
    while (more() && peek() == '|') {
      ++i_;
      alt.kids.push_back(sequence());
    }
    return alt;
  }

  Node sequence() {
    Node cat{.kind = Node::Cat};
    while (more() && peek() != '|' && peek() != ')') {
      Node atom = this->atom();
      if (!error_.empty()) break;
      quantified(atom);
      cat.kids.push_back(std::move(atom));
    }
    return cat;
  }

  static bool assertion(const Node& n) {
    return n.kind == Node::Begin || n.kind == Node::End || n.kind == Node::WordB || n.kind == Node::NotWordB;
  }

  // Reads a {n}, {n,} or {n,m} at i_ if there is one.
  bool braces(int& min, int& max) {
    std::size_t k = i_ + 1;
    const auto number = [&](int& out) {
      const std::size_t start = k;
      long v = 0;
      while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') {
        v = std::min<long>(v * 10 + (p_[k] - '0'), 100000);
        ++k;
      }
      out = static_cast<int>(v);
      return k > start;
    };
    if (!number(min)) return false;
    max = min;
    if (k < p_.size() && p_[k] == ',') {
      ++k;
      if (!number(max)) max = -1;
    }
    if (k >= p_.size() || p_[k] != '}') return false;
    i_ = k + 1;
    return true;
  }

  void quantified(Node& atom) {
    if (!more()) return;
    int min = 0;
    int max = 0;
    const char q = peek();
    if (q == '*') {
      min = 0, max = -1, ++i_;
    } else if (q == '+') {
      min = 1, max = -1, ++i_;
    } else if (q == '?') {
      min = 0, max = 1, ++i_;
    } else if (q == '{') {
      if (!braces(min, max)) {
        fail("Incomplete quantifier");
        return;
      }
      if (max != -1 && max < min) {
        fail("numbers out of order in {} quantifier");
        return;
      }
    } else {
      return;
    }
    if (assertion(atom)) {
      fail("Nothing to repeat");
      return;
    }
    if (more() && peek() == '?') ++i_;  // lazy: the same lines match
    if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
      fail("Nothing to repeat");
      return;
    }
    Node rep{.kind = Node::Repeat, .min = min, .max = max};
    rep.kids.push_back(std::move(atom));
    atom = std::move(rep);
  }

  Node classNode(std::vector<Range> ranges, bool negated) {
    if (ignoreCase_) {
      std::vector<Range> more = ranges;
      for (const Range& r : ranges) {
        // Only capitals fold; walk the few blocks that have them.
        for (const Range block :
             {Range{'A', 'Z'}, Range{0xC0, 0xDE}, Range{0x391, 0x3A9}, Range{0x400, 0x42F}}) {
          const char32_t lo = std::max(r.lo, block.lo);
          const char32_t hi = std::min(r.hi, block.hi);
          for (char32_t c = lo; c <= hi && lo <= hi; ++c) more.push_back({fold(c), fold(c)});
        }
      }
      ranges = std::move(more);
    }
    ranges = normalized(std::move(ranges));
    if (negated) ranges = complement(ranges);
    prog_.classes.push_back(std::move(ranges));
    return Node{.kind = Node::Class, .cls = static_cast<std::uint32_t>(prog_.classes.size() - 1)};
  }

  Node charNode(char32_t c) { return Node{.kind = Node::Char, .c = ignoreCase_ ? fold(c) : c}; }

  std::uint32_t hexDigits(std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i_ >= p_.size() || !std::isxdigit(static_cast<unsigned char>(p_[i_]))) {
        fail("Invalid escape");
        return 0;
      }
      const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(p_[i_++])));
      v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
    }
    return v;
  }

  // After a backslash: a character, or a set (inClass: \b is a backspace).
  // Returns the set in `set` when the escape names one.
  char32_t escape(bool inClass, const std::vector<Range>** set, bool* negatedSet) {
    *set = nullptr;
    if (i_ >= p_.size()) {
      fail("\\ at end of pattern");
      return 0;
    }
    const char e = p_[i_++];
    switch (e) {
      case 'd':
        *set = &kDigit, *negatedSet = false;
        return 0;
      case 'D':
        *set = &kDigit, *negatedSet = true;
        return 0;
      case 'w':
        *set = &kWord, *negatedSet = false;
        return 0;
      case 'W':
        *set = &kWord, *negatedSet = true;
        return 0;
      case 's':
        *set = &kSpace, *negatedSet = false;
        return 0;
      case 'S':
        *set = &kSpace, *negatedSet = true;
        return 0;
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'b':
        if (inClass) return '\b';
        break;
      case '0':
        if (i_ < p_.size() && std::isdigit(static_cast<unsigned char>(p_[i_]))) break;
        return 0;
      case 'x':
        return hexDigits(2);
      case 'u':
        if (i_ < p_.size() && p_[i_] == '{') {
          ++i_;
          std::uint32_t v = 0;
          std::size_t digits = 0;
          while (i_ < p_.size() && std::isxdigit(static_cast<unsigned char>(p_[i_])) && digits < 8) {
            v = v * 16 + hexDigits(1);
            ++digits;
          }
          if (digits == 0 || i_ >= p_.size() || p_[i_] != '}' || v > 0x10FFFF) {
            fail("Invalid Unicode escape");
            return 0;
          }
          ++i_;
          return v;
        }
        return hexDigits(4);
      default:
        break;
    }
    if (e >= '1' && e <= '9') {
      fail("back-references are not supported by the log search");
      return 0;
    }
    if (e == 'k') {
      fail("back-references are not supported by the log search");
      return 0;
    }
    if (std::string_view("^$\\.*+?()[]{}|/-").find(e) != std::string_view::npos)
      return static_cast<unsigned char>(e);
    fail(std::string("Invalid escape \\") + e);
    return 0;
  }

  Node charClass() {
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::vector<Range> ranges;
    // One item of the class: a character, or a set added at once.
    const auto item = [&](char32_t& c) -> bool {
      if (p_[i_] == '\\') {
        ++i_;
        const std::vector<Range>* set = nullptr;
        bool neg = false;
        c = escape(true, &set, &neg);
        if (set) {
          const std::vector<Range> add = neg ? complement(*set) : *set;
          ranges.insert(ranges.end(), add.begin(), add.end());
          return false;
        }
        return true;
      }
      c = decode(p_, i_);
      return true;
    };
    for (;;) {
      if (i_ >= p_.size()) {
        fail("Unterminated character class");
        return {};
      }
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      char32_t lo = 0;
      const bool single = item(lo);
      if (!error_.empty()) return {};
      if (!single) continue;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        char32_t hi = 0;
        if (!item(hi)) {
          fail("Invalid character class");
          return {};
        }
        if (!error_.empty()) return {};
        if (hi < lo) {
          fail("Range out of order in character class");
          return {};
        }
        ranges.push_back({lo, hi});
      } else {
        ranges.push_back({lo, lo});
      }
    }
    return classNode(std::move(ranges), negated);
  }

  Node atom() {
    const char c = peek();
    switch (c) {
      case '(': {
        ++i_;
        if (p_.substr(i_).starts_with("?:")) {
          i_ += 2;
        } else if (p_.substr(i_).starts_with("?=") || p_.substr(i_).starts_with("?!") ||
                   p_.substr(i_).starts_with("?<=") || p_.substr(i_).starts_with("?<!")) {
          fail("look-ahead and look-behind are not supported by the log search");
          return {};
        } else if (p_.substr(i_).starts_with("?<")) {
          const std::size_t close = p_.find('>', i_);
          if (close == std::string_view::npos) {
            fail("Invalid capture group name");
            return {};
          }
          i_ = close + 1;
        } else if (i_ < p_.size() && p_[i_] == '?') {
          fail("Invalid group");
          return {};
        }
        Node inner = alternation();
        if (!error_.empty()) return {};
        if (i_ >= p_.size() || p_[i_] != ')') {
          fail("Unterminated group");
          return {};
        }
        ++i_;
        return inner;
      }
      case '[':
        ++i_;
        return charClass();
      case '.':
        ++i_;
        return Node{.kind = Node::Any};
      case '^':
        ++i_;
        return Node{.kind = Node::Begin};
      case '$':
        ++i_;
        return Node{.kind = Node::End};
      case '*':
      case '+':
      case '?':
        fail("Nothing to repeat");
        return {};
      case '{': {
        int a = 0;
        int b = 0;
        const std::size_t at = i_;
        fail(braces(a, b) ? "Nothing to repeat" : "Lone quantifier brackets");
        i_ = at;
        return {};
      }
      case '\\': {
        ++i_;
        if (i_ < p_.size() && (p_[i_] == 'b' || p_[i_] == 'B')) {
          return Node{.kind = p_[i_++] == 'b' ? Node::WordB : Node::NotWordB};
        }
        const std::vector<Range>* set = nullptr;
        bool neg = false;
        const char32_t ch = escape(false, &set, &neg);
        if (!error_.empty()) return {};
        if (set) return classNode(*set, neg);
        return charNode(ch);
      }
      default:
        return charNode(decode(p_, i_));
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool ignoreCase_;
  Program& prog_;
  std::string error_;
};

class Emitter {
 public:
  explicit Emitter(Program& prog) : prog_(prog) {}
  bool tooLarge = false;

  void emit(const Node& n) {
    if (tooLarge) return;
    if (prog_.code.size() > kMaxProgram) {
      tooLarge = true;
      return;
    }
    switch (n.kind) {
      case Node::Empty:
        return;
      case Node::Char:
        add({Op::Char, n.c});
        return;
      case Node::Any:
        add({Op::Any});
        return;
      case Node::Class:
        add({Op::Class, n.cls});
        return;
      case Node::Begin:
        add({Op::Begin});
        return;
      case Node::End:
        add({Op::End});
        return;
      case Node::WordB:
        add({Op::WordB});
        return;
      case Node::NotWordB:
        add({Op::NotWordB});
        return;
      case Node::Cat:
        for (const Node& k : n.kids) emit(k);
        return;
      case Node::Alt: {
        std::vector<std::size_t> jumps;
        for (std::size_t k = 0; k < n.kids.size(); ++k) {
          if (k + 1 < n.kids.size()) {
            const std::size_t split = add({Op::Split});
            prog_.code[split].a = here();
            emit(n.kids[k]);
            jumps.push_back(add({Op::Jmp}));
            prog_.code[split].b = here();
          } else {
            emit(n.kids[k]);
          }
        }
        for (std::size_t j : jumps) prog_.code[j].a = here();
        return;
      }
      case Node::Repeat: {
        const Node& body = n.kids[0];
        for (int k = 0; k < n.min && !tooLarge; ++k) emit(body);
        if (n.max == -1) {
          const std::size_t split = add({Op::Split});
          prog_.code[split].a = here();
          emit(body);
          add({Op::Jmp, static_cast<std::uint32_t>(split)});
          prog_.code[split].b = here();
          return;
        }
        std::vector<std::size_t> splits;
        for (int k = n.min; k < n.max && !tooLarge; ++k) {
          const std::size_t split = add({Op::Split});
          prog_.code[split].a = here();
          splits.push_back(split);
          emit(body);
        }
        for (std::size_t s : splits) prog_.code[s].b = here();
        return;
      }
    }
  }

  std::size_t add(Inst inst) {
    prog_.code.push_back(inst);
    if (prog_.code.size() > kMaxProgram) tooLarge = true;
    return prog_.code.size() - 1;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(prog_.code.size()); }

 private:
  Program& prog_;
};

// The threads of one step: each pc at most once.
class ThreadList {
 public:
  explicit ThreadList(std::size_t n) : sparse_(n), dense_(n) {}
  bool has(std::uint32_t pc) const { return sparse_[pc] < size_ && dense_[sparse_[pc]] == pc; }
  void insert(std::uint32_t pc) {
    sparse_[pc] = size_;
    dense_[size_++] = pc;
  }
  void clear() { size_ = 0; }
  std::uint32_t size() const { return size_; }
  std::uint32_t operator[](std::uint32_t k) const { return dense_[k]; }

 private:
  std::vector<std::uint32_t> sparse_;
  std::vector<std::uint32_t> dense_;
  std::uint32_t size_ = 0;
};

}  // namespace

char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

Result<Program> compile(std::string_view pattern, bool ignoreCase) {
  if (pattern.size() > kMaxPattern) {
    return Error{0, "the pattern is longer than " + std::to_string(kMaxPattern) + " bytes"};
  }
  Program prog;
  prog.ignoreCase = ignoreCase;
  Parser parser(pattern, ignoreCase, prog);
  Result<Node> tree = parser.parse();
  if (!tree) return tree.error();
  Emitter emitter(prog);
  emitter.emit(*tree);
  emitter.add({Op::Match});
  if (emitter.tooLarge) return Error{0, "the pattern is too large once its repetitions are counted out"};
  return prog;
}

Found find(const Program& prog, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) cps.push_back(decode(text, i));
  const std::size_t n = cps.size();
  const std::size_t size = prog.code.size();
  ThreadList current(size);
  ThreadList next(size);
  std::vector<std::uint32_t> stack;
  bool matched = false;

  // Follows every jump, split and assertion from pc at position `at`.
  const auto closure = [&](ThreadList& list, std::uint32_t start, std::size_t at) {
    const char32_t prev = at > 0 ? cps[at - 1] : kNone;
    const char32_t cur = at < n ? cps[at] : kNone;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t pc = stack.back();
      stack.pop_back();
      if (list.has(pc)) continue;
      list.insert(pc);
      const Inst& in = prog.code[pc];
      switch (in.op) {
        case Op::Jmp:
          stack.push_back(in.a);
          break;
        case Op::Split:
          stack.push_back(in.b);
          stack.push_back(in.a);
          break;
        case Op::Begin:
          if (at == 0) stack.push_back(pc + 1);
          break;
        case Op::End:
          if (at == n) stack.push_back(pc + 1);
          break;
        case Op::WordB:
          if (isWord(prev) != isWord(cur)) stack.push_back(pc + 1);
          break;
        case Op::NotWordB:
          if (isWord(prev) == isWord(cur)) stack.push_back(pc + 1);
          break;
        case Op::Match:
          matched = true;
          break;
        default:
          break;
      }
    }
  };

  for (std::size_t at = 0;; ++at) {
    closure(current, 0, at);  // a match may begin anywhere
    if (matched) return Found::Yes;
    if (at == n) return Found::No;
    if ((at & 1023) == 1023 && std::chrono::steady_clock::now() > deadline) return Found::OutOfTime;
    const char32_t c = cps[at];
    const char32_t fc = prog.ignoreCase ? fold(c) : c;
    next.clear();
    for (std::uint32_t k = 0; k < current.size(); ++k) {
      const std::uint32_t pc = current[k];
      const Inst& in = prog.code[pc];
      bool step = false;
      if (in.op == Op::Char) {
        step = in.a == fc;
      } else if (in.op == Op::Any) {
        step = !isLineBreak(c);
      } else if (in.op == Op::Class) {
        step = inRanges(prog.classes[in.a], fc);
      }
      if (step) closure(next, pc + 1, at + 1);
      if (matched) return Found::Yes;
    }
    std::swap(current, next);
  }
}

}  // namespace lineregex

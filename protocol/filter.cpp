/*
 * Turns a filter expression into a tree of nodes and then picks the records that satisfy it. The
 * text is split into tokens, Parser appends a node for each part to one list, and a failure on the
 * way ends up in the Filter instead of leaving its constructor. FilterMatcher runs the tree over
 * batches of record numbers, which must be ascending, and reads field values through FilterSource.
 * Costly conditions narrow a list of records step by step; subexpressions of cheap fields are
 * computed as masks over whole columns. The scratch buffers are reused between calls, so calls on
 * one matcher must not overlap.
 */
#include "filter.h"

#include "exchanges.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>
#include <type_traits>
#include <utility>

namespace {

// The order is that of FilterField: fieldOf casts an index of this array to the enum, and the
// messages index it with the enum's number. A field added without its name would leave a null
// pointer here, which fieldOf would pass on as a string_view.
const char *const fieldNames[filterFieldCount] = {
    "id",   "time", "client",    "tcp", "rs485",  "type", "unit", "fc",
    "addr", "qty",  "exception", "crc", "status", "rt",   "line",
};

// Records a batch: the scratch lists of a level stay in the caches.
const std::size_t batchSize = 2048;
// Parentheses and nots, nested; a longer chain of && or || is one level.
const int maxDepth = 64;

// The open ends of comparisons: "unit > 5" becomes 6 to highest, "unit <= 5" becomes lowest to 5.
// INT64_MIN stays outside such ranges, and number() refuses it as a value, so n - 1 still fits for
// the smallest n.
const std::int64_t lowest = INT64_MIN + 1; // every value a record has
const std::int64_t highest = INT64_MAX;

enum class Tok {
    Word,
    Quoted,
    LParen,
    RParen,
    LBrace,
    RBrace,
    Comma,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    And,
    Or,
    Not,
    End
};

// The offsets are bytes of the expression, end exclusive. For a quoted text they include the
// quotes, so an error marks what was typed even where text differs from it.
struct Token {
    Tok kind = Tok::End;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text; // a word as written, a quoted text without its quotes and escapes
};

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Ignores case for A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters,
// must be equal.
bool sameWord(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// Builds the error and leaves the throwing to the caller. Position and length count bytes; an
// error at the end of the expression has the position of its size and the length 0.
FilterError failAt(std::size_t start, std::size_t end, FilterError::Code code, std::string message)
{
    FilterError e;
    e.position = start;
    e.length = end - start;
    e.code = code;
    e.message = std::move(message);
    return e;
}

FilterError failAt(const Token &t, FilterError::Code code, std::string message)
{
    return failAt(t.start, t.end, code, std::move(message));
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits the text into tokens. A comma separates only inside braces, and ! is an operator
// only where a token starts or before =, so that the texts users searched for before
// ("IP адрес: 10.0.0.1, IP порт") stay words.
std::vector<Token> lex(std::string_view text)
{
    std::vector<Token> tokens;
    // Open braces so far. A stray } must not take the count below 0, or the next { would only
    // bring it back to 0 and its commas would become part of words.
    int braces = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Takes the next bytes as one token and steps past them; it changes i, so a branch that calls
    // it must not advance i as well.
    auto add = [&](Tok kind, std::size_t length) {
        tokens.push_back({kind, i, i + length, std::string(text.substr(i, length))});
        i += length;
    };
    while (i < n) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (isBlank(c)) {
            ++i;
        } else if (c == '"' || c == '\'') {
            Token t{Tok::Quoted, i, i, std::string()};
            std::size_t j = i + 1;
            // A backslash escapes only the quote that opened the text and another backslash;
            // before anything else it stays as typed. "a\"b" gives a"b, while "C:\dir" keeps its
            // backslash.
            for (; j < n && text[j] != c; ++j) {
                if (text[j] == '\\' && j + 1 < n && (text[j + 1] == c || text[j + 1] == '\\'))
                    ++j;
                t.text += text[j];
            }
            // The loop ran out of text before the closing quote, so the error covers everything
            // from the opening quote on.
            if (j >= n)
                throw failAt(i, n, FilterError::UnterminatedQuote, "the quote is not closed");
            t.end = j + 1;
            tokens.push_back(std::move(t));
            i = j + 1;
        } else if (c == '(') {
            add(Tok::LParen, 1);
        } else if (c == ')') {
            add(Tok::RParen, 1);
        } else if (c == '{') {
            ++braces;
            add(Tok::LBrace, 1);
        } else if (c == '}') {
            braces = std::max(0, braces - 1);
            add(Tok::RBrace, 1);
        } else if (c == ',' && braces > 0) {
            add(Tok::Comma, 1);
        } else if (c == '=') {
            // A single = means the same as ==, so "unit=3" and "unit == 3" give the same tokens.
            add(Tok::Eq, next == '=' ? 2 : 1);
        } else if (c == '!') {
            if (next == '=')
                add(Tok::Ne, 2);
            else
                add(Tok::Not, 1);
        } else if (c == '<') {
            add(next == '=' ? Tok::Le : Tok::Lt, next == '=' ? 2 : 1);
        } else if (c == '>') {
            add(next == '=' ? Tok::Ge : Tok::Gt, next == '=' ? 2 : 1);
        } else if (c == '&' || c == '|') {
            if (next != c)
                throw failAt(i, i + 1, FilterError::LoneAmpersand,
                             c == '&' ? "write && for \"and\"" : "write || for \"or\"");
            add(c == '&' ? Tok::And : Tok::Or, 2);
        } else {
            // The first byte never ends the word, because the branches above have taken each
            // character the test breaks on; the loop therefore always advances. "unit!=3" splits
            // before the !, but "a!b" stays one word since no = follows.
            std::size_t j = i;
            while (j < n) {
                const char w = text[j];
                if (isBlank(w) || w == '"' || w == '\'' || w == '(' || w == ')' || w == '{'
                    || w == '}' || w == '=' || w == '<' || w == '>' || w == '&' || w == '|'
                    || (w == ',' && braces > 0) || (w == '!' && j + 1 < n && text[j + 1] == '='))
                    break;
                ++j;
            }
            add(Tok::Word, j - i);
        }
    }
    // The list always ends with End. peek and take fall back on it, so the parser can look past
    // the last real token without a bounds check of its own.
    tokens.push_back({Tok::End, n, n, std::string()});
    return tokens;
}

std::optional<FilterField> fieldOf(std::string_view word)
{
    for (int f = 0; f < filterFieldCount; ++f) {
        if (sameWord(word, fieldNames[f]))
            return FilterField(f);
    }
    return std::nullopt;
}

bool isComparison(Tok kind)
{
    return kind == Tok::Eq || kind == Tok::Ne || kind == Tok::Lt || kind == Tok::Le
           || kind == Tok::Gt || kind == Tok::Ge;
}

// For the four fields named here comparison refuses <, <=, > and >=. Type, crc and status become
// plain numbers inside, so without this check "status < ok" would be accepted and compare their
// numbering.
bool isOrdered(FilterField field)
{
    return field != FilterField::Client && field != FilterField::Type && field != FilterField::Crc
           && field != FilterField::Status;
}

// How much a comparison on the field costs a record: the cheap ones go first in && and ||.
int costOf(FilterField field)
{
    // run compares these numbers with 2: up to there a subexpression reads whole columns, above it
    // lists are narrowed first. A text costs 4 and so goes last. A new field without a case here
    // counts as the cheapest.
    switch (field) {
    case FilterField::Unit:
    case FilterField::Fc:
    case FilterField::Addr:
    case FilterField::Qty:
    case FilterField::Exception:
    case FilterField::Crc:
        return 3; // the frame is decoded
    case FilterField::Status:
    case FilterField::Rt:
    case FilterField::Line:
        return 2; // the exchange is looked up
    default:
        return 1;
    }
}

// Accepts an optional sign, then decimal digits or 0x and hexadecimal ones: "-12" gives -12,
// "0x1F" gives 31. A lone sign, a bare 0x, any other character and overflow give false and leave
// value as it was.
bool parseInteger(std::string_view text, std::int64_t &value)
{
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size())
        return false;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = lowerAscii(text[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Tests v * base + digit against INT64_MAX before computing it. With base 10 and digit 8
        // the limit for v is 922337203685477579, as 9223372036854775808 would be one too large.
        // The negation below is safe from overflow for the same reason: v never exceeds INT64_MAX.
        if (v > (std::uint64_t(INT64_MAX) - std::uint64_t(digit)) / std::uint64_t(base))
            return false;
        v = v * std::uint64_t(base) + std::uint64_t(digit);
    }
    value = negative ? -std::int64_t(v) : std::int64_t(v);
    return true;
}

// "250", "250ms", "1.5s", "-3"
bool parseDuration(std::string_view text, std::int64_t &msecs)
{
    double scale = 1;
    // "ms" has to be tried before "s", as "250ms" ends in s too and would otherwise leave "250m".
    if (text.size() > 2 && sameWord(text.substr(text.size() - 2), "ms")) {
        text.remove_suffix(2);
    } else if (text.size() > 1 && sameWord(text.substr(text.size() - 1), "s")) {
        text.remove_suffix(1);
        scale = 1000;
    }
    // Whole milliseconds go through the integer parser, which is exact and also takes hexadecimal.
    // With the suffix s even a whole number takes the decimal path: "5s" is 5 * 1000.
    if (scale == 1 && parseInteger(text, msecs))
        return true;
    // A decimal number: digits, at most one point.
    std::size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // The check decides what strtod gets to see: exponents, "inf" and "nan" fail here, as does a
    // point without digits.
    bool digits = false;
    bool point = false;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] >= '0' && text[j] <= '9')
            digits = true;
        else if (text[j] == '.' && !point)
            point = true;
        else
            return false;
    }
    if (!digits)
        return false;
    const double value = std::strtod(std::string(text).c_str(), nullptr) * scale;
    // Keeps llround well inside 64 bits, and within the range where a double still holds each
    // whole number. Fractions of a millisecond are rounded: "1.5ms" becomes 2, "1.5s" becomes
    // 1500.
    if (!(std::fabs(value) < 9e15))
        return false;
    msecs = std::llround(value);
    return true;
}

// Reads `count` digits at `at`; false if they are not all digits.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int &value)
{
    // Checking the length first lets callers pass a position past the end; they get false, not a
    // read outside the text.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "hh:mm[:ss[.zzz]]" from `at` to the end.
bool parseClock(std::string_view text, std::size_t at, int &h, int &mi, int &s, int &ms)
{
    // Missing seconds and milliseconds count as 0, so "12:30" is 12:30:00.000. Whatever is there
    // must be complete: two digits of seconds, exactly three of milliseconds and nothing after
    // them.
    s = ms = 0;
    if (!digitsAt(text, at, 2, h) || at + 2 >= text.size() || text[at + 2] != ':'
        || !digitsAt(text, at + 3, 2, mi))
        return false;
    std::size_t i = at + 5;
    if (i < text.size()) {
        if (text[i] != ':' || !digitsAt(text, i + 1, 2, s))
            return false;
        i += 3;
        if (i < text.size()) {
            if (text[i] != '.' || !digitsAt(text, i + 1, 3, ms) || i + 4 != text.size())
                return false;
        }
    }
    // A second of 60 is let through; mktime carries it into the next minute.
    return h < 24 && mi < 60 && s < 61;
}

// Local date and time in either of the window's and zvb-dump's forms, or "@seconds", or ms.
bool parseTime(std::string_view text, std::int64_t &msecs)
{
    // The appended s makes parseDuration scale by 1000, so "@1.5" becomes 1500. Times before 1970
    // are refused in this form.
    if (!text.empty() && text[0] == '@') {
        std::int64_t ms;
        if (!parseDuration(std::string(text.substr(1)) + "s", ms) || ms < 0)
            return false;
        msecs = ms;
        return true;
    }
    // Plain integers are taken before dates are tried: "2024" is 2024 ms since 1970, not a year.
    if (parseInteger(text, msecs))
        return true;
    int y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
    std::size_t rest;
    // Once the first four digits have matched, the length test comes before the single characters
    // are read, so that the indexes up to 9 exist. If this form fails, the other one writes y, mo
    // and d anew.
    if (digitsAt(text, 0, 4, y) && text.size() >= 10 && text[4] == '-' && digitsAt(text, 5, 2, mo)
        && text[7] == '-' && digitsAt(text, 8, 2, d)) {
        rest = 10;
    } else if (digitsAt(text, 0, 2, d) && text.size() >= 10 && text[2] == '.'
               && digitsAt(text, 3, 2, mo) && text[5] == '.' && digitsAt(text, 6, 4, y)) {
        rest = 10;
    } else {
        return false;
    }
    if (rest < text.size()) {
        if ((text[rest] != ' ' && text[rest] != 'T') || !parseClock(text, rest + 1, h, mi, s, ms))
            return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime find out whether daylight saving time applies on that date. The result depends
    // on the time zone of the process.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime moves a 31st of a short month into the next one
    if (tm.tm_mday != d || tm.tm_mon != mo - 1)
        return false;
    msecs = std::int64_t(t) * 1000 + ms;
    return true;
}

// A rough test that only decides whether two words belong together; parseClock does the real
// check. "2024-01-05T12:30" passes as well, which tells value() that this date already has its
// clock.
bool looksLikeClock(std::string_view word)
{
    return word.size() >= 5 && word[0] >= '0' && word[0] <= '9' && word.find(':') != word.npos;
}

struct TypeName {
    const char *name;
    std::int64_t type;
};
// Two spellings for each number, a short one and a long one. number() also accepts a plain
// integer, so a type without a name here can still be asked for.
const TypeName typeNames[] = {
    {"conn", 1},    {"tcp.req", 2},      {"cmd", 3},           {"tcp.resp", 4},
    {"rtu.req", 5}, {"rtu.resp", 6},     {"connection", 1},    {"tcp-request", 2},
    {"command", 3}, {"tcp-response", 4}, {"rs485-request", 5}, {"rs485-response", 6},
};

// The message for a value that does not parse. A null pointer means the field takes a plain
// number, and number() then builds the text from the field's name.
const char *takes(FilterField field)
{
    switch (field) {
    case FilterField::Time:
        return "time takes ms since 1970, @seconds, \"yyyy-MM-dd hh:mm:ss.zzz\" or "
               "\"dd.MM.yyyy hh:mm:ss.zzz\"";
    case FilterField::Client:
        return "client takes an address";
    case FilterField::Type:
        return "type takes conn, tcp.req, tcp.resp, rtu.req, rtu.resp, cmd or a type number";
    case FilterField::Exception:
        return "exception takes a code, true or false";
    case FilterField::Crc:
        return "crc takes ok or bad";
    case FilterField::Status:
        return "status takes exception, bad-crc, malformed, no-line-response, not-forwarded, "
               "no-tcp-response, mismatch, unmatched or ok";
    case FilterField::Rt:
        return "rt takes milliseconds (250, 250ms, 1.5s)";
    case FilterField::Line:
        return "line takes milliseconds (250, 250ms, 1.5s)";
    default:
        return nullptr;
    }
}

bool clientIs(std::string_view address, const std::vector<std::string> &texts)
{
    for (const std::string &t : texts) {
        if (sameWord(address, t))
            return true;
        // "10.0.0.1" names "10.0.0.1:50312" too
        if (address.size() > t.size() && address[t.size()] == ':'
            && sameWord(address.substr(0, t.size()), t))
            return true;
    }
    return false;
}

// `in` less those of `part`, both ascending, `part` a part of `in`; `out` may be `in`.
std::size_t without(const std::uint32_t *in, std::size_t n, const std::uint32_t *part,
                    std::size_t m, std::uint32_t *out)
{
    // k never passes i, so writing into the list being read touches only entries already used.
    // With in {1, 2, 3, 4} and part {2, 4} the result is {1, 3}; a part entry missing from in
    // would stop j there and leave later ones in.
    std::size_t k = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (j < m && part[j] == in[i]) {
            ++j;
            continue;
        }
        out[k++] = in[i];
    }
    return k;
}

// Unlike without, this needs an out apart from both inputs, because std::merge must not write over
// what it still reads.
std::size_t merged(const std::uint32_t *a, std::size_t n, const std::uint32_t *b, std::size_t m,
                   std::uint32_t *out)
{
    return std::size_t(std::merge(a, a + n, b, b + m, out) - out);
}

} // namespace

// Fetches the field for all the records and keeps those with a value from lo to hi, in their
// order. It needs lo <= hi: for 1 to 0 the span wraps to the largest number and every record would
// pass, so compare() sorts empty ranges out before.
std::size_t FilterSource::selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                                      const std::uint32_t *records, std::size_t count,
                                      std::uint32_t *out, std::int64_t *scratch)
{
    fetch(field, records, count, scratch);
    std::size_t k = 0;
    // Seen from lo as unsigned numbers, values below lo wrap to huge ones, so one comparison tests
    // both ends. For 3 to 10 the span is 7: 10 gives 7 and passes, 11 gives 8 and 2 gives 2^64 -
    // 1, which both fail.
    const std::uint64_t span = std::uint64_t(hi) - std::uint64_t(lo);
    for (std::size_t i = 0; i < count; ++i) {
        // Each record is written, but k moves on only past one that matches, so the next write
        // replaces a failed one. This avoids a branch per record, and out may be records since k
        // never exceeds i.
        out[k] = records[i];
        k += std::uint64_t(scratch[i]) - std::uint64_t(lo) <= span;
    }
    return k;
}

// Fetches the fields one after the other. Bit f of fields stands for field f, and columns is
// indexed by field too; only the entries whose bit is set have to point to a buffer.
void FilterSource::fetchColumns(std::uint32_t fields, const std::uint32_t *records,
                                std::size_t count, std::int64_t *const *columns)
{
    for (int f = 0; f < filterFieldCount; ++f) {
        if ((fields >> f) & 1u)
            fetch(FilterField(f), records, count, columns[f]);
    }
}

const char *filterFieldName(FilterField field)
{
    const auto i = std::size_t(field);
    return i < std::size_t(filterFieldCount) ? fieldNames[i] : "";
}

struct Filter::Node {
    // The order matters: run tests for And to Not as one span, and mask and the matcher's
    // constructor take the kinds from Range on as leaves. A new kind has to go on the right side
    // of Range.
    enum Kind : std::uint8_t { All, And, Or, Not, Range, NotEqual, Set, Client, Text } kind = All;
    FilterField field = FilterField::Id;
    bool negate = false;              // Client: the address applies and is none of them
    std::int64_t lo = 0;              // Range; NotEqual: the value
    std::int64_t hi = 0;              // Range
    std::vector<std::int64_t> values; // Set, ascending
    std::vector<std::string> texts;   // Client
    std::size_t text = 0;             // Text: its index in textTerms
    // Indexes into Filter::nodes, not pointers, so they stay valid when the list grows and when a
    // Filter is copied.
    std::vector<int> children;
    // The highest cost found in the subtree. A single fc comparison thus lifts the whole && around
    // it to 3.
    int cost = 0;
};

// A recursive descent in which each level calls the one that binds tighter: anyOf for ||, allOf
// for &&, unary for !, primary for the rest. "a || b && !c" therefore reads as a || (b && (!c)).
// Each method returns the index of the node it built, and each failure is thrown as a FilterError.
class Filter::Parser {
public:
    Parser(Filter &filter, std::string_view source, std::vector<Token> tokens)
        : filter(filter), source(source), tokens(std::move(tokens))
    {}

    int expression()
    {
        // An expression of nothing but blanks is valid and keeps all records.
        if (peek().kind == Tok::End)
            return add(Node());
        // anyOf stops at the first token it cannot use and does not complain, so what is left over
        // is judged here. In "unit == 1 fc == 3" it stops at fc, and the error says that an
        // operator is missing.
        const int node = anyOf(0);
        const Token &t = peek();
        if (t.kind == Tok::RParen)
            throw failAt(t, FilterError::UnmatchedParenthesis, "this ) has no (");
        if (t.kind != Tok::End)
            throw failAt(t, FilterError::MissingOperator, "expected && or || before this");
        return node;
    }

private:
    const Token &peek(std::size_t ahead = 0) const
    {
        return tokens[std::min(at + ahead, tokens.size() - 1)];
    }
    const Token &take() { return tokens[std::min(at++, tokens.size() - 1)]; }

    bool isWord(const Token &t, const char *word) const
    {
        return t.kind == Tok::Word && sameWord(t.text, word);
    }
    bool isOr(const Token &t) const { return t.kind == Tok::Or || isWord(t, "or"); }
    bool isAnd(const Token &t) const { return t.kind == Tok::And || isWord(t, "and"); }
    bool isNot(const Token &t) const { return t.kind == Tok::Not || isWord(t, "not"); }
    bool isKeyword(const Token &t) const { return isOr(t) || isAnd(t) || isNot(t); }
    // Where a term can end.
    bool endsTerm(const Token &t) const
    {
        return t.kind == Tok::End || t.kind == Tok::RParen || isOr(t) || isAnd(t);
    }
    // A field name with a comparison after it.
    bool startsComparison(std::size_t ahead) const
    {
        // "unit" alone is a word to search for; it is a field only if an operator or the word in
        // follows. This lets texts contain field names.
        const Token &t = peek(ahead);
        const Token &after = peek(ahead + 1);
        return t.kind == Tok::Word && fieldOf(t.text)
               && (isComparison(after.kind) || isWord(after, "in"));
    }

    int add(Node node)
    {
        // Nodes are appended only once their children exist, so a child's index is lower than its
        // parent's; the matcher's constructor relies on that. Growing the list invalidates
        // references to nodes held across this call.
        filter.nodes.push_back(std::move(node));
        return int(filter.nodes.size() - 1);
    }

    void checkDepth(int depth, const Token &t) const
    {
        // The parser recurses for each parenthesis and each not, so the limit keeps a long run of
        // them from using up the stack. The 64th level still passes, the 65th fails.
        if (depth > maxDepth)
            throw failAt(t, FilterError::TooDeep, "nested too deeply");
    }

    // a || b || c, or a && b && c, as one node of all of them.
    int chain(Node::Kind kind, std::vector<int> children)
    {
        // A single operand needs no node around it, so an And or Or always has two children or
        // more.
        if (children.size() == 1)
            return children.front();
        Node node;
        node.kind = kind;
        for (int child : children) {
            // (a || b) || c is a || b || c
            if (filter.nodes[std::size_t(child)].kind == kind) {
                const std::vector<int> inner = filter.nodes[std::size_t(child)].children;
                node.children.insert(node.children.end(), inner.begin(), inner.end());
            } else {
                node.children.push_back(child);
            }
        }
        // Cheap conditions come first, so the costly ones see fewer records: in "fc == 3 && type
        // == 2" the type is tested first. The order does not change which records match, and equal
        // costs stay as typed.
        std::stable_sort(node.children.begin(), node.children.end(), [this](int a, int b) {
            return filter.nodes[std::size_t(a)].cost < filter.nodes[std::size_t(b)].cost;
        });
        for (int child : node.children)
            node.cost = std::max(node.cost, filter.nodes[std::size_t(child)].cost);
        return add(std::move(node));
    }

    int anyOf(int depth)
    {
        std::vector<int> children{allOf(depth)};
        while (isOr(peek())) {
            take();
            children.push_back(allOf(depth));
        }
        return chain(Node::Or, std::move(children));
    }

    int allOf(int depth)
    {
        std::vector<int> children{unary(depth)};
        while (isAnd(peek())) {
            take();
            children.push_back(unary(depth));
        }
        return chain(Node::And, std::move(children));
    }

    int unary(int depth)
    {
        if (!isNot(peek()))
            return primary(depth);
        // take() must run whatever the check decides, as it is what moves past the not.
        checkDepth(depth + 1, take());
        const int child = unary(depth + 1);
        Node &inner = filter.nodes[std::size_t(child)];
        // Two nots cancel out, so the operand of the inner one is returned. The inner Not stays in
        // the list, but nothing refers to it.
        if (inner.kind == Node::Not)
            return inner.children.front();
        Node node;
        node.kind = Node::Not;
        // Copied before add, which may move the nodes and leave inner dangling.
        node.cost = inner.cost;
        node.children.push_back(child);
        return add(std::move(node));
    }

    // Handles a parenthesis, a quoted text, a comparison, a lone exception or a run of plain
    // words. The order of the tests below decides what a word means, as the same word can be a
    // field, a misspelt field or a text.
    int primary(int depth)
    {
        const Token &t = peek();
        switch (t.kind) {
        case Tok::LParen: {
            checkDepth(depth + 1, take());
            const int inner = anyOf(depth + 1);
            if (peek().kind != Tok::RParen)
                throw failAt(peek(), FilterError::MissingParenthesis,
                             peek().kind == Tok::End
                                 ? "expected ) for the ( at " + std::to_string(t.start + 1)
                                 : "expected && or || or ) before this");
            take();
            return inner;
        }
        case Tok::Quoted:
            take();
            return textTerm(t.text);
        case Tok::Word:
            break;
        case Tok::End:
            throw failAt(t, FilterError::UnexpectedEnd, "expected a field, a text or (");
        default:
            throw failAt(t, FilterError::UnexpectedToken,
                         "expected a field, a text or ( before \"" + t.text + "\"");
        }
        if (isOr(t) || isAnd(t))
            throw failAt(t, FilterError::UnexpectedToken,
                         "expected a field, a text or ( before \"" + t.text + "\"");
        if (startsComparison(0))
            return comparison();
        // Alone, exception asks for frames with any code. Followed by another word, as in
        // "exception handler", it starts a text.
        if (fieldOf(t.text) == FilterField::Exception && endsTerm(peek(1))) {
            take();
            return range(FilterField::Exception, 0, highest);
        }
        // An operator after a word that is no field points to a misspelt name. For in the brace is
        // required as well, so a text such as "error in frame" is still searched for.
        if (isComparison(peek(1).kind) || (isWord(peek(1), "in") && peek(2).kind == Tok::LBrace))
            throw failAt(t, FilterError::UnknownField,
                         "no field \"" + t.text
                             + "\"; the fields are id, time, client, tcp, rs485, type, unit, fc, "
                               "addr, qty, exception, crc, status, rt and line");
        // A run of words is one text, as typed between its first and last word.
        const std::size_t start = t.start;
        // The text is cut from the source and not joined from the tokens, which keeps the blanks
        // between the words as typed. A following operator, quote, parenthesis or comparison ends
        // it.
        std::size_t end = t.end;
        take();
        while (peek().kind == Tok::Word && !isKeyword(peek()) && !startsComparison(0))
            end = take().end;
        return textTerm(std::string(source.substr(start, end - start)));
    }

    int textTerm(std::string text)
    {
        Node node;
        node.kind = Node::Text;
        // The node keeps an index and the text lives in textTerms, which the matcher reads when it
        // asks the source for a term. The text is not trimmed or folded here.
        node.text = filter.textTerms.size();
        node.cost = 4;
        filter.textTerms.push_back(std::move(text));
        return add(std::move(node));
    }

    int range(FilterField field, std::int64_t lo, std::int64_t hi)
    {
        Node node;
        node.kind = Node::Range;
        node.field = field;
        node.lo = lo;
        node.hi = hi;
        return leaf(std::move(node));
    }

    int leaf(Node node)
    {
        // Each comparison passes through here, so that fieldsUsed, which answers whether exchanges
        // are needed, misses none. Texts do not: they have no field.
        node.cost = costOf(node.field);
        filter.fieldsUsed |= 1u << int(node.field);
        return add(std::move(node));
    }

    // A value token: a word or a quoted text; for the time, a date word takes the clock
    // word after it.
    Token value(FilterField field)
    {
        const Token &t = peek();
        if (t.kind != Tok::Word && t.kind != Tok::Quoted)
            throw failAt(
                t, t.kind == Tok::End ? FilterError::UnexpectedEnd : FilterError::UnexpectedToken,
                std::string("expected a value for ") + fieldNames[int(field)]);
        Token v = take();
        // Lets a date and its clock stand without quotes: in "time >= 2024-01-05 12:30" the two
        // words become one value. A word that already holds a clock takes no second one, and a
        // quoted value is used as it is.
        if (field == FilterField::Time && v.kind == Tok::Word && peek().kind == Tok::Word
            && looksLikeClock(peek().text) && !looksLikeClock(v.text)) {
            v.text += ' ' + take().text;
            // The end moves along so that an error about the value marks both words.
            v.end = tokens[at - 1].end;
        }
        return v;
    }

    // The number a value stands for; `flag` is set for true and false.
    std::int64_t number(FilterField field, const Token &v, int *flag = nullptr)
    {
        std::int64_t n = 0;
        bool ok = false;
        switch (field) {
        case FilterField::Time:
            ok = parseTime(v.text, n);
            break;
        case FilterField::Rt:
        case FilterField::Line:
            ok = parseDuration(v.text, n);
            break;
        case FilterField::Type:
            // Names are tried before numbers, and a number needs no entry in the table.
            for (const TypeName &name : typeNames) {
                if (sameWord(v.text, name.name)) {
                    n = name.type;
                    ok = true;
                }
            }
            ok = ok || parseInteger(v.text, n);
            break;
        case FilterField::Status:
            for (int s = 0; s < exchangeStatusCount; ++s) {
                if (sameWord(v.text, exchangeStatusWord(ExchangeStatus(s)))) {
                    n = s;
                    ok = true;
                }
            }
            break;
        case FilterField::Crc:
            if (sameWord(v.text, "ok") || sameWord(v.text, "bad")) {
                n = sameWord(v.text, "ok") ? filterCrcOk : filterCrcBad;
                ok = true;
            }
            break;
        case FilterField::Exception:
            // Only a comparison passes flag. In a set, true and false go on to parseInteger and
            // fail, so "exception in {true}" is an error.
            if (flag && (sameWord(v.text, "true") || sameWord(v.text, "false"))) {
                *flag = sameWord(v.text, "true") ? 1 : 0;
                return 0;
            }
            ok = parseInteger(v.text, n);
            break;
        default:
            ok = parseInteger(v.text, n);
            break;
        }
        // INT64_MIN is kept out so that the bounds computed from n by comparison cannot overflow.
        if (!ok || n == INT64_MIN) {
            const char *what = takes(field);
            throw failAt(v, FilterError::BadValue,
                         what ? what : std::string(fieldNames[int(field)]) + " takes a number");
        }
        return n;
    }

    int comparison()
    {
        const Token &name = take();
        const FilterField field = *fieldOf(name.text);
        // A copy, as the operator is needed again after the value has been read.
        const Token op = take();
        if (op.kind == Tok::Word) { // in
            if (peek().kind != Tok::LBrace)
                throw failAt(peek(), FilterError::UnexpectedToken, "expected { after in");
            const Token &open = take();
            std::vector<Token> items;
            while (true) {
                // Only an empty list of items makes } an error at this point; after a comma,
                // value() reports it. The error marks the braces and all between them.
                if (peek().kind == Tok::RBrace && items.empty())
                    throw failAt(open.start, peek().end, FilterError::EmptySet, "the set is empty");
                items.push_back(value(field));
                const Token &t = peek();
                if (t.kind == Tok::RBrace)
                    break;
                if (t.kind != Tok::Comma)
                    throw failAt(t,
                                 t.kind == Tok::End ? FilterError::UnexpectedEnd
                                                    : FilterError::UnexpectedToken,
                                 "expected , or }");
                take();
            }
            take();
            Node node;
            node.field = field;
            if (field == FilterField::Client) {
                node.kind = Node::Client;
                for (const Token &item : items)
                    node.texts.push_back(item.text);
            } else {
                node.kind = Node::Set;
                for (const Token &item : items)
                    node.values.push_back(number(field, item));
                // leafMask looks values up with a binary search, which needs them ascending.
                // Duplicates do no harm.
                std::sort(node.values.begin(), node.values.end());
            }
            return leaf(std::move(node));
        }
        // Checked before the value is read, so "crc < x" complains about the operator and not
        // about x.
        if (!isOrdered(field) && op.kind != Tok::Eq && op.kind != Tok::Ne)
            throw failAt(op, FilterError::BadOperator,
                         std::string(fieldNames[int(field)]) + " takes only ==, != and in");
        const Token v = value(field);
        const bool equal = op.kind == Tok::Eq;
        if (field == FilterField::Client) {
            Node node;
            node.kind = Node::Client;
            node.field = field;
            // Everything but == is != by now, as the check above has refused the other operators
            // for client.
            node.negate = !equal;
            node.texts.push_back(v.text);
            return leaf(std::move(node));
        }
        // Stays -1 unless the value is true or false, which number() reports here instead of
        // returning a code.
        int flag = -1;
        const std::int64_t n = number(field, v, &flag);
        if (flag >= 0) {
            if (op.kind != Tok::Eq && op.kind != Tok::Ne)
                throw failAt(op, FilterError::BadOperator,
                             "exception compares with true and false by == and != only");
            // exception == true, exception != false: any code
            return (flag == 1) == equal ? range(field, 0, highest)
                                        : range(field, filterNoException, filterNoException);
        }
        // A code is never below 0: "exception < 3" leaves other frames out.
        const std::int64_t floor = field == FilterField::Exception ? 0 : lowest;
        // Each ordering becomes an inclusive range, so the matcher needs just one kind of test for
        // them. "exception < 3" becomes 0 to 2, and "exception < 0" becomes 0 to -1, which matches
        // nothing.
        switch (op.kind) {
        case Tok::Eq:
            return range(field, n, n);
        case Tok::Lt:
            return range(field, floor, n - 1);
        case Tok::Le:
            return range(field, floor, n);
        case Tok::Gt:
            // Nothing exceeds the highest value and n + 1 would overflow, so a range with lo above
            // hi stands for "no record".
            return n == highest ? range(field, 1, 0)
                                : range(field, std::max(floor, n + 1), highest);
        case Tok::Ge:
            return range(field, std::max(floor, n), highest);
        default: {
            Node node;
            // Not a Not around a range: a record whose field is filterAbsent fails "unit != 3" but
            // passes "!(unit == 3)".
            node.kind = Node::NotEqual;
            node.field = field;
            node.lo = n;
            return leaf(std::move(node));
        }
        }
    }

    Filter &filter;
    std::string_view source;
    std::vector<Token> tokens;
    std::size_t at = 0;
};

// Defined here and not in the header because copying, moving or destroying the nodes needs the
// complete Node.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(const Filter &other) = default;
Filter &Filter::operator=(const Filter &other) = default;
Filter::Filter(Filter &&other) noexcept = default;
Filter &Filter::operator=(Filter &&other) noexcept = default;

Filter::Filter(std::string_view expression)
{
    // A bad expression does not throw: the error is kept in failure. Other exceptions, such as a
    // failed allocation, pass through. The expression is needed only during this call, since the
    // texts are copied into textTerms.
    try {
        Parser parser(*this, expression, lex(expression));
        root = parser.expression();
    } catch (const FilterError &e) {
        // Drops what was parsed before the error, so that no half-built tree can be run. With root
        // at -1 the filter counts as empty and the matcher lets all records through.
        nodes.clear();
        textTerms.clear();
        fieldsUsed = 0;
        root = -1;
        failure = e;
    }
}

bool Filter::isEmpty() const
{
    return root < 0 || nodes[std::size_t(root)].kind == Node::All;
}

bool Filter::usesExchanges() const
{
    return uses(FilterField::Status) || uses(FilterField::Rt) || uses(FilterField::Line);
}

// The buffers of one level of the tree, each batchSize long. A level needs its own because its
// lists are still in use while its children run one level deeper.
struct FilterMatcher::Scratch {
    // And switches between a and b. Or puts a side's hits in a, the records still undecided in b,
    // and what it has found so far in c or d.
    std::vector<std::uint32_t> a, b, c, d;
    std::vector<std::int64_t> values;
    std::vector<std::uint8_t> found;
    // Masks of comparisons, as bools: unlike bytes they alias no values, so that their loops
    // run several records an instruction.
    std::unique_ptr<bool[]> mask;
    std::unique_ptr<bool[]> other;
    // A dense subexpression's fields, by field.
    std::vector<std::int64_t> columns[filterFieldCount];
};

FilterMatcher::FilterMatcher(const Filter &filter, FilterSource &source)
    : filter(filter), source(source)
{
    // The three lists run parallel to the nodes: the search term of a text, the cached answers of
    // a client comparison, and the fields found in a subtree as bits.
    const std::size_t n = this->filter.nodes.size();
    terms.resize(n);
    clientMatches.resize(n);
    fieldsUnder.resize(n);
    // Children come before their parents in the list.
    for (std::size_t i = 0; i < n; ++i) {
        const Filter::Node &node = this->filter.nodes[i];
        // The source prepares each text once here, so that run only has to call search for a
        // batch. Being a leaf without a field, a text leaves its bits at 0.
        if (node.kind == Filter::Node::Text)
            terms[i] = source.textTerm(this->filter.textTerms[node.text]);
        else if (node.kind >= Filter::Node::Range)
            fieldsUnder[i] = 1u << int(node.field);
        // One pass is enough, as a child's bits are complete before its parent is reached. In
        // dense they tell which columns to fetch.
        for (int child : node.children)
            fieldsUnder[i] |= fieldsUnder[std::size_t(child)];
    }
}

FilterMatcher::~FilterMatcher() = default;

// Levels are made when first reached and kept for later batches. They are held by pointer, so a
// reference to one level stays valid when a deeper call adds another.
FilterMatcher::Scratch &FilterMatcher::scratchAt(std::size_t depth)
{
    while (scratch.size() <= depth) {
        auto s = std::make_unique<Scratch>();
        for (auto *list : {&s->a, &s->b, &s->c, &s->d})
            list->resize(batchSize);
        s->values.resize(batchSize);
        s->found.resize(batchSize);
        s->mask = std::make_unique<bool[]>(batchSize);
        s->other = std::make_unique<bool[]>(batchSize);
        scratch.push_back(std::move(s));
    }
    return *scratch[depth];
}

// Writes the matching records to out and returns how many there are. The records must be
// ascending, as Or merges its lists in order. out needs room for count entries, since failed
// records are written as well before being replaced.
std::size_t FilterMatcher::select(const std::uint32_t *records, std::size_t count,
                                  std::uint32_t *out)
{
    // A filter that failed to parse keeps all the records, just like an empty one.
    if (filter.root < 0 || !filter.isValid()) {
        if (out != records)
            std::copy(records, records + count, out);
        return count;
    }
    std::size_t kept = 0;
    // Cut into batches because the scratch buffers hold no more than batchSize records; run must
    // not be given a longer list.
    for (std::size_t from = 0; from < count; from += batchSize) {
        const std::size_t n = std::min(batchSize, count - from);
        // Kept records go no further than the ones read: `out` may be `records`.
        kept += run(filter.root, records + from, n, out + kept, 0);
    }
    return kept;
}

// Goes through the records from first up to, but not including, last and appends the matches,
// leaving what out already holds. For 0 to 5000 the batches are 2048, 2048 and 904 records. A
// first that is not below last adds nothing.
void FilterMatcher::select(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t> &out)
{
    // A batch in a buffer that stays in the cache; only what passes goes to `out`.
    std::uint32_t records[batchSize];
    while (first < last) {
        const std::size_t n = std::min<std::size_t>(batchSize, last - first);
        for (std::size_t i = 0; i < n; ++i)
            records[i] = first + std::uint32_t(i);
        const std::size_t kept = select(records, n, records);
        out.insert(out.end(), records, records + kept);
        first += std::uint32_t(n);
    }
}

bool FilterMatcher::matches(std::uint32_t record)
{
    // A batch of one, filtered in place: the return value tells whether it was kept.
    return select(&record, 1, &record) == 1;
}

// Filters one batch by the node at index and returns how many records it wrote to out. Each branch
// reads its input before out can overwrite it, so that out may be in at any level.
std::size_t FilterMatcher::run(int index, const std::uint32_t *in, std::size_t count,
                               std::uint32_t *out, std::size_t depth)
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    Scratch &s = scratchAt(depth);
    // Where every field is cheap to read, reading it for all records costs less than
    // narrowing lists between the comparisons.
    if (node.cost <= 2 && node.kind >= Filter::Node::And && node.kind <= Filter::Node::Not)
        return dense(index, in, count, out, depth);
    switch (node.kind) {
    case Filter::Node::All:
        if (out != in)
            std::copy(in, in + count, out);
        return count;
    case Filter::Node::Text: {
        // search fills one flag per record in the batch's order, and the loop closes the gaps.
        terms[std::size_t(index)]->search(in, count, s.found.data());
        std::size_t k = 0;
        for (std::size_t i = 0; i < count; ++i) {
            out[k] = in[i];
            k += s.found[i] != 0;
        }
        return k;
    }
    case Filter::Node::Not: {
        // Finds the matches first and then returns the others, so a record that fails because its
        // field is absent is kept by a not.
        const std::size_t hits = run(node.children.front(), in, count, s.a.data(), depth + 1);
        return without(in, count, s.a.data(), hits, out);
    }
    case Filter::Node::And: {
        const std::uint32_t *current = in;
        std::size_t n = count;
        const std::size_t last = node.children.size() - 1;
        for (std::size_t i = 0; i <= last; ++i) {
            // Each child reads the list of the one before and writes the other buffer; the last
            // writes straight to out. By then the input is no longer needed, even if out is in.
            std::uint32_t *into = i == last ? out : (i % 2 ? s.b.data() : s.a.data());
            n = run(node.children[i], current, n, into, depth + 1);
            // With no record left, the costlier children that follow need not run at all.
            if (n == 0)
                return 0;
            current = into;
        }
        return n;
    }
    case Filter::Node::Or: {
        // Each side reads only the records the sides before it left out.
        const std::uint32_t *rest = in;
        std::size_t restCount = count;
        std::uint32_t *kept = s.c.data();
        std::uint32_t *spare = s.d.data();
        std::size_t keptCount = 0;
        for (int child : node.children) {
            const std::size_t hits = run(child, rest, restCount, s.a.data(), depth + 1);
            if (hits == 0)
                continue;
            // The hits of a side interleave with those found before, so they are merged to keep
            // the result ascending. For records {1, 2, 3, 4}, if the first side takes {2, 4}, the
            // second sees {1, 3}; if it takes {1}, the result is {1, 2, 4}.
            keptCount = merged(kept, keptCount, s.a.data(), hits, spare);
            std::swap(kept, spare);
            // From the second time on, rest is b itself, which without allows. As no record is
            // offered again after a hit, the merged list has no duplicates and fits a batch.
            restCount = without(rest, restCount, s.a.data(), hits, s.b.data());
            rest = s.b.data();
            if (restCount == 0)
                break;
        }
        std::copy(kept, kept + keptCount, out);
        return keptCount;
    }
    default:
        return compare(index, in, count, out, s);
    }
}

// Tests a single comparison on a list. A range goes to the source directly; the other kinds fetch
// the values and make a mask, which then picks the records.
std::size_t FilterMatcher::compare(int index, const std::uint32_t *in, std::size_t count,
                                   std::uint32_t *out, Scratch &s)
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    std::int64_t *v = s.values.data();
    if (node.kind == Filter::Node::Range) {
        // Must come before selectRange, whose unsigned test takes such a range for one that holds
        // everything.
        if (node.lo > node.hi)
            return 0;
        return source.selectRange(node.field, node.lo, node.hi, in, count, out, v);
    }
    source.fetch(node.field, in, count, v);
    std::size_t k = 0;
    bool *m = s.mask.get();
    leafMask(index, v, count, m, Combine::Set);
    for (std::size_t i = 0; i < count; ++i) {
        out[k] = in[i];
        k += m[i];
    }
    return k;
}

// Evaluates a whole subexpression on columns: each field in it is fetched once for all the
// records, however often it is compared, and the records are picked at the end.
std::size_t FilterMatcher::dense(int index, const std::uint32_t *in, std::size_t count,
                                 std::uint32_t *out, std::size_t depth)
{
    Scratch &s = scratchAt(depth);
    std::int64_t *columns[filterFieldCount] = {};
    const std::uint32_t fields = fieldsUnder[std::size_t(index)];
    for (int f = 0; f < filterFieldCount; ++f) {
        if (!((fields >> f) & 1u))
            continue;
        std::vector<std::int64_t> &column = s.columns[f];
        if (column.size() < batchSize)
            column.resize(batchSize);
        columns[f] = column.data();
    }
    source.fetchColumns(fields, in, count, columns);
    // Not has to be excluded, because rangeMask takes everything but And for an or: "!(id < 5)"
    // would be computed as "id < 5".
    if (filter.nodes[std::size_t(index)].kind != Filter::Node::Not && rangesOnly(index))
        return rangeMask(index, count, nullptr, columns, in, out);
    bool *m = s.mask.get();
    mask(index, count, m, depth + 1, columns);
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out[k] = in[i];
        k += m[i];
    }
    return k;
}

// Writes to into whether each record satisfies the node. Every child is computed for every record,
// without stopping early. A text never gets here: its cost of 4 keeps the nodes above it out of
// dense.
void FilterMatcher::mask(int index, std::size_t count, bool *into, std::size_t depth,
                         std::int64_t *const *columns)
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    if (node.kind >= Filter::Node::Range) {
        leafMask(index, columns[int(node.field)], count, into, Combine::Set);
        return;
    }
    if (node.kind != Filter::Node::Not && rangesOnly(index)) {
        rangeMask(index, count, into, columns, nullptr, nullptr);
        return;
    }
    // The first child fills the mask for all three kinds; Not then flips it, And and Or combine
    // the remaining children into it.
    mask(node.children.front(), count, into, depth + 1, columns);
    if (node.kind == Filter::Node::Not) {
        for (std::size_t i = 0; i < count; ++i)
            into[i] = !into[i];
        return;
    }
    const Combine how = node.kind == Filter::Node::And ? Combine::And : Combine::Or;
    // This buffer holds one child's result at a time. The children get depth + 1 so that their own
    // use of other cannot overwrite it.
    bool *other = scratchAt(depth).other.get();
    for (std::size_t c = 1; c < node.children.size(); ++c) {
        const int child = node.children[c];
        const Filter::Node &inner = filter.nodes[std::size_t(child)];
        // A comparison goes straight into the mask; a subexpression through its own.
        if (inner.kind >= Filter::Node::Range) {
            leafMask(child, columns[int(inner.field)], count, into, how);
            continue;
        }
        mask(child, count, other, depth + 1, columns);
        if (how == Combine::And) {
            for (std::size_t i = 0; i < count; ++i)
                into[i] = into[i] & other[i];
        } else {
            for (std::size_t i = 0; i < count; ++i)
                into[i] = into[i] | other[i];
        }
    }
}

// Tells whether rangeMask can do the node. Empty ranges are refused since its unsigned test would
// let all values through, and the limit of 8 is the size of its table of tests; raising one means
// raising the other.
bool FilterMatcher::rangesOnly(int index) const
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    for (int child : node.children) {
        const Filter::Node &c = filter.nodes[std::size_t(child)];
        if (c.kind != Filter::Node::Range || c.lo > c.hi)
            return false;
    }
    return node.children.size() <= 8;
}

// Has two uses: with out it writes the matching records and returns their number, without it the
// results go to into and the return value is 0. The children must have passed rangesOnly.
std::size_t FilterMatcher::rangeMask(int index, std::size_t count, bool *into,
                                     std::int64_t *const *columns, const std::uint32_t *in,
                                     std::uint32_t *out)
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    // a || b || c of ranges, record by record: no mask between them.
    struct Test {
        const std::int64_t *values;
        std::uint64_t lo;
        std::uint64_t span;
    } tests[8];
    const std::size_t n = node.children.size();
    for (std::size_t c = 0; c < n; ++c) {
        const Filter::Node &r = filter.nodes[std::size_t(node.children[c])];
        tests[c] = {columns[int(r.field)], std::uint64_t(r.lo),
                    std::uint64_t(r.hi) - std::uint64_t(r.lo)};
    }
    // The kind and, for the common pair, the count chosen outside the loop.
    auto each = [&](auto put) {
        // Both arguments are types that convert to a constant, so the compiler builds a loop for
        // each combination, and for a pair the inner loop has a fixed length of 2.
        auto loop = [&](auto isAnd, auto pair) {
            const std::size_t m = pair ? 2 : n;
            for (std::size_t i = 0; i < count; ++i) {
                // The neutral start: true for and, false for or, so the first test alone decides
                // the value after one step.
                bool result = isAnd;
                for (std::size_t c = 0; c < m; ++c) {
                    const bool in =
                        std::uint64_t(tests[c].values[i]) - tests[c].lo <= tests[c].span;
                    // & and | compute both sides and so need no branch, unlike && and ||.
                    result = isAnd ? (result & in) : (result | in);
                }
                put(i, result);
            }
        };
        const bool isAnd = node.kind == Filter::Node::And;
        if (isAnd && n == 2)
            loop(std::true_type(), std::true_type());
        else if (isAnd)
            loop(std::true_type(), std::false_type());
        else if (n == 2)
            loop(std::false_type(), std::true_type());
        else
            loop(std::false_type(), std::false_type());
    };
    if (!out) {
        each([into](std::size_t i, bool result) { into[i] = result; });
        return 0;
    }
    std::size_t k = 0;
    each([&k, in, out](std::size_t i, bool result) {
        // in and out may be the same list, as k is at most i.
        out[k] = in[i];
        k += result;
    });
    return k;
}

// Runs the test on each record and stores the result or combines it with the mask. The switch is
// outside the loops, so that each loop is as simple as its test.
template <typename Test>
void FilterMatcher::combined(bool *into, std::size_t count, Combine how, Test test)
{
    switch (how) {
    case Combine::Set:
        for (std::size_t i = 0; i < count; ++i)
            into[i] = test(i);
        break;
    case Combine::And:
        for (std::size_t i = 0; i < count; ++i)
            into[i] = into[i] & test(i);
        break;
    case Combine::Or:
        for (std::size_t i = 0; i < count; ++i)
            into[i] = into[i] | test(i);
        break;
    }
}

// Tests one comparison on the values v, where v[i] belongs to the record i of the batch, and joins
// the result to the mask as how says.
void FilterMatcher::leafMask(int index, const std::int64_t *v, std::size_t count, bool *into,
                             Combine how)
{
    const Filter::Node &node = filter.nodes[std::size_t(index)];
    switch (node.kind) {
    case Filter::Node::Range: {
        const std::int64_t lo = node.lo;
        const std::int64_t hi = node.hi;
        // One unsigned comparison: lo <= v <= hi.
        const std::uint64_t span = std::uint64_t(hi) - std::uint64_t(lo);
        if (lo > hi)
            combined(into, count, how, [](std::size_t) { return bool(0); });
        else
            combined(into, count, how, [v, lo, span](std::size_t i) {
                return bool(std::uint64_t(v[i]) - std::uint64_t(lo) <= span);
            });
        break;
    }
    case Filter::Node::NotEqual: {
        const std::int64_t c = node.lo;
        // An absent value differs from c too, so it needs its own test to fail the comparison.
        combined(into, count, how,
                 [v, c](std::size_t i) { return bool((v[i] != c) & (v[i] != filterAbsent)); });
        break;
    }
    case Filter::Node::Set: {
        const std::vector<std::int64_t> &values = node.values;
        combined(into, count, how, [v, &values](std::size_t i) {
            return bool(std::binary_search(values.begin(), values.end(), v[i]));
        });
        break;
    }
    case Filter::Node::Client: {
        // The answer for each client number: -1 for not asked yet, then 0 or 1. It is stored
        // before negate is applied and kept as long as the matcher, so a text is fetched and
        // compared once per number and node.
        std::vector<std::int8_t> &known = clientMatches[std::size_t(index)];
        // A hostile log may number its addresses high; those are asked for each time.
        const std::int64_t cacheLimit = 1 << 22;
        combined(into, count, how, [&](std::size_t i) {
            const std::int64_t client = v[i];
            // Fails == and != alike, and must be checked before the value is used as a number to
            // look up.
            if (client == filterAbsent)
                return bool(0);
            bool match;
            if (client >= 0 && client < cacheLimit) {
                // Grows only as far as the numbers met, and new entries start as not asked. At one
                // byte each, the limit allows 4 MiB for a node.
                if (std::size_t(client) >= known.size())
                    known.resize(std::size_t(client) + 1, -1);
                std::int8_t &m = known[std::size_t(client)];
                if (m < 0)
                    m = clientIs(source.clientText(client), node.texts) ? 1 : 0;
                match = m != 0;
            } else {
                match = clientIs(source.clientText(client), node.texts);
            }
            return bool(match != node.negate);
        });
        break;
    }
    // For a kind that has no comparison on a value: no record matches.
    default:
        combined(into, count, how, [](std::size_t) { return bool(0); });
        break;
    }
}

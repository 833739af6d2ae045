#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The filter language of the find bar, the exchange list and zvb-dump --filter:
//
//   fc == 3 && status != ok          rt > 200 || line >= 1s          !exception
//   type in {tcp.req, rtu.req}        client == 192.168.1.10          Read Holding
//   time >= "2026-12-21 10:00"        (exception == 2 or crc == bad) and not tcp == 504
//
// - Fields: id, time, client, tcp, rs485, type, unit, fc, addr, qty, exception, crc, status,
//   rt, line (names and words in any case). Operators == (or =), !=, <, <=, >, >=, and
//   `in {a, b}`; && or `and`, || or `or`, ! or `not`, parentheses.
// - A comparison on a field a record does not have is false: `fc != 3` is false for a
//   connection event while `!(fc == 3)` is true.
// - Anything else, a bare word or a run of them ("Read Holding", "01 03 00") or a quoted text,
//   is the text search the find bar always had; the source says what it searches.
// - `exception` alone means `exception == true`. `client` matches the whole address, or the
//   address before its ":port". `time` takes ms since 1970, "@seconds", or a local
//   "yyyy-MM-dd[ hh:mm[:ss[.zzz]]]" or "dd.MM.yyyy[ hh:mm[:ss[.zzz]]]". `rt` and `line` take
//   ms, or a number with "ms" or "s".
// - `type`: conn, tcp.req, tcp.resp, rtu.req, rtu.resp, cmd, the names zvb-dump --type takes
//   (connection, tcp-request, tcp-response, rs485-request, rs485-response, command) or the
//   type number. `status`: the words of ExchangeStatus. `crc`: ok or bad.
//
// An expression is compiled once (Filter) and run over a source's records a batch at a time
// (FilterMatcher), so that a million records cost about what a hand-written loop does: the
// cheap fields (a record's own, its exchange's) are read once a batch and their comparisons
// combined record by record; the dear ones (a frame's fields, a text) are read only for the
// records still in question, an && reading its right side only where its left side held.
// Cheaper comparisons go first. A Filter that does not parse passes every record: callers
// check isValid() and keep what they had.

enum class FilterField : std::uint8_t {
    Id,
    Time,      // ms since 1970, as the window shows it (eventMsecs); an exchange's start
    Client,    // the source's number of the address; clientText() gives the text
    Tcp,       // TCP port
    Rs485,     // RS-485 port
    Type,      // packet type number (PacketType); exchanges have none
    Unit,      // MBAP unit or RTU address
    Fc,        // function code without the exception bit
    Addr,      // start address
    Qty,       // quantity
    Exception, // the code of an exception response; filterNoException for other frames
    Crc,       // filterCrcOk or filterCrcBad, RTU frames only
    Status,    // ExchangeStatus as a number; for a packet, its decided exchange's
    Rt,        // the exchange's total_ms
    Line,      // the exchange's line_ms
};
constexpr int filterFieldCount = 15;
const char *filterFieldName(FilterField field);

// A field's value where the record does not have it.
constexpr std::int64_t filterAbsent = INT64_MIN;
constexpr std::int64_t filterNoException = -1;
constexpr std::int64_t filterCrcBad = 0;
constexpr std::int64_t filterCrcOk = 1;

// One text of an expression, prepared by the source for its records.
class FilterTextTerm {
public:
    virtual ~FilterTextTerm() = default;
    // found[i]: whether records[i] holds the text.
    virtual void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) = 0;
};

// The records a filter runs over, named by numbers (a window's record numbers, exchange
// indexes). A source's state may change between batches (rows arrive), not during one.
class FilterSource {
public:
    virtual ~FilterSource() = default;
    // values[i]: the field of records[i], or filterAbsent.
    virtual void fetch(FilterField field, const std::uint32_t *records, std::size_t count,
                       std::int64_t *values) = 0;
    // Writes those of `records` whose field lies in [lo, hi] (lo <= hi) to `out` (which may be
    // `records`); returns how many. The default fetches into `scratch` (room for `count`) and
    // compares; a source may do both in one pass.
    virtual std::size_t selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                                    const std::uint32_t *records, std::size_t count,
                                    std::uint32_t *out, std::int64_t *scratch);
    // The fields of the `fields` bits (1 << FilterField), each into columns[field], for the
    // same records; the default fetches one after the other.
    virtual void fetchColumns(std::uint32_t fields, const std::uint32_t *records, std::size_t count,
                              std::int64_t *const *columns);
    // The UTF-8 text of a Client value.
    virtual std::string clientText(std::int64_t client) = 0;
    virtual std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) = 0;
};

struct FilterError {
    std::size_t position = 0; // bytes into the expression's UTF-8 text
    std::size_t length = 0;   // of the token found there; 0 at the end
    std::string message;      // English, for zvb-dump; the window words its own by `code`
    enum Code {
        UnexpectedEnd,      // the expression stops where a term or a value must come
        UnexpectedToken,    // something that cannot stand here
        MissingOperator,    // two terms with no && or || between them
        MissingParenthesis, // a ( without its )
        UnmatchedParenthesis,
        UnterminatedQuote,
        LoneAmpersand, // & or | alone
        UnknownField,  // a word compared as if it were a field
        BadOperator,   // < and the like on a field that has no order
        BadValue,      // a value the field does not take
        EmptySet,      // in {}
        TooDeep,       // nested beyond reason
    } code = UnexpectedToken;
};

class Filter {
public:
    // Passes every record.
    Filter();
    explicit Filter(std::string_view expression);
    ~Filter();
    Filter(const Filter &other);
    Filter &operator=(const Filter &other);
    Filter(Filter &&other) noexcept;
    Filter &operator=(Filter &&other) noexcept;

    bool isValid() const { return !failure; }
    const std::optional<FilterError> &error() const { return failure; }
    // No expression (blank text): every record passes.
    bool isEmpty() const;
    bool uses(FilterField field) const { return (fieldsUsed >> int(field)) & 1u; }
    // Whether it reads the exchanges (status, rt, line).
    bool usesExchanges() const;
    // The plain texts, in the order they stand.
    const std::vector<std::string> &texts() const { return textTerms; }

private:
    friend class FilterMatcher;
    struct Node;
    class Parser;

    std::vector<Node> nodes;
    int root = -1;
    std::vector<std::string> textTerms;
    std::uint32_t fieldsUsed = 0;
    std::optional<FilterError> failure;
};

// A compiled filter bound to a source. Not thread-safe; one per source and filter.
class FilterMatcher {
public:
    FilterMatcher(const Filter &filter, FilterSource &source);
    ~FilterMatcher();

    // Writes those of `records` (ascending, each once) that pass to `out`, which may be
    // `records` itself, in their order; returns how many.
    std::size_t select(const std::uint32_t *records, std::size_t count, std::uint32_t *out);
    // Appends the records of [first, last) that pass.
    void select(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t> &out);
    bool matches(std::uint32_t record);

private:
    struct Scratch;
    // How a comparison's result goes into a mask.
    enum class Combine { Set, And, Or };
    template <typename Test>
    static void combined(bool *into, std::size_t count, Combine how, Test test);
    std::size_t run(int node, const std::uint32_t *in, std::size_t count, std::uint32_t *out,
                    std::size_t depth);
    std::size_t compare(int node, const std::uint32_t *in, std::size_t count, std::uint32_t *out,
                        Scratch &scratch);
    // Cheap fields only (the rows' own and the exchanges'): each read once for all the
    // records, the comparisons combined as masks, no list narrowed in between.
    std::size_t dense(int node, const std::uint32_t *in, std::size_t count, std::uint32_t *out,
                      std::size_t depth);
    void mask(int node, std::size_t count, bool *into, std::size_t depth,
              std::int64_t *const *columns);
    void leafMask(int node, const std::int64_t *values, std::size_t count, bool *into, Combine how);
    // && or || of ranges only, tested record by record.
    bool rangesOnly(int node) const;
    // Into the mask, or, given `out`, the records of `in` that pass (how many).
    std::size_t rangeMask(int node, std::size_t count, bool *into, std::int64_t *const *columns,
                          const std::uint32_t *in, std::uint32_t *out);
    Scratch &scratchAt(std::size_t depth);

    Filter filter;
    FilterSource &source;
    std::vector<std::unique_ptr<FilterTextTerm>> terms;  // by node
    std::vector<std::vector<std::int8_t>> clientMatches; // by node, then client: -1 not known
    std::vector<std::uint32_t> fieldsUnder;              // by node, a bit a field
    std::vector<std::unique_ptr<Scratch>> scratch;       // by depth
};

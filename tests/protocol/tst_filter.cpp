// The filter language: what each expression keeps of a set of records, where an expression
// that does not parse fails, and the plain texts it hands to the source's search.
#include "exchanges.h"
#include "filter.h"

#include <QtTest>

#include <array>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Marks a field that a record does not have. The rows below expect such a field to satisfy no
// comparison, not even !=, so "fc != 3" leaves out record 0, which has no fc.
const std::int64_t none = filterAbsent;
// 2026-12-21 10:00:00 UTC
const std::int64_t t0 = 1797847200000;

// One record as the filter sees it: values is indexed by FilterField, so the order in the braces
// of packets() must follow that enum, and a field that does not apply holds none.
struct Record {
    std::array<std::int64_t, filterFieldCount> values;
    std::string text; // what the text search finds in it
};

// Record keeps every field as a 64-bit integer, so an enum status has to be turned into one before
// it is stored.
std::int64_t status(ExchangeStatus s)
{
    return std::int64_t(s);
}

// Searches the records of a Source for one text. It refers to the Source's vector and copies
// nothing, so the Source has to outlive it.
class TextTerm : public FilterTextTerm {
public:
    TextTerm(const std::vector<Record> &records, QString text) : records(records), text(text) {}
    // found[i] answers for record which[i], not for record i: with which = {4, 1}, found[0] is
    // about record 4. Every slot is written, so the caller need not clear the array first.
    void search(const std::uint32_t *which, std::size_t count, std::uint8_t *found) override
    {
        for (std::size_t i = 0; i < count; ++i)
            found[i] =
                QString::fromStdString(records[which[i]].text).contains(text, Qt::CaseInsensitive);
    }

private:
    // A reference, so records added to the source later are seen too. The tests fill the vector
    // before they build a matcher and leave it alone afterwards.
    const std::vector<Record> &records;
    QString text;
};

// Records given field by field; counts what it is asked for.
class Source : public FilterSource {
public:
    std::vector<Record> records;
    // Indexed by the value of a record's client field: a record with client 1 belongs to
    // clients[1].
    std::vector<std::string> clients;
    // Per field, the number of records whose value was asked for, summed over the calls.
    // batchesAgreeWithALoop reads it to see how much work an && saved.
    std::size_t fetched[filterFieldCount] = {};

    void fetch(FilterField field, const std::uint32_t *which, std::size_t count,
               std::int64_t *values) override
    {
        // Adds the number of records and not 1, so the total does not depend on how the matcher
        // splits its work into batches.
        fetched[int(field)] += count;
        for (std::size_t i = 0; i < count; ++i)
            values[i] = records[which[i]].values[std::size_t(field)];
    }
    // The client value is used as an index with no check, so it must not be none. Each record of
    // packets() has a client, and the expressions of the batch test do not mention one.
    std::string clientText(std::int64_t client) override { return clients[std::size_t(client)]; }
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override
    {
        return std::make_unique<TextTerm>(records, QString::fromStdString(text));
    }
};

// A connection, an exchange of four parts with an exception on the line, a gateway's
// exception and a request never forwarded. Fields in FilterField order: id, time, client,
// tcp, rs485, type, unit, fc, addr, qty, exception, crc, status, rt, line.
Source packets()
{
    Source s;
    // The first address is a prefix of the third, and the second carries a port. This lets the
    // client rows tell a match of the whole address from a match of its beginning, and show that
    // the port may be left out.
    s.clients = {"10.0.0.1", "10.0.0.2:50312", "10.0.0.10"};
    const std::int64_t ok = status(ExchangeStatus::Ok);
    const std::int64_t exception = status(ExchangeStatus::Exception);
    const std::int64_t notForwarded = status(ExchangeStatus::NotForwarded);
    // The ids run from 1 to 6 but the tests list positions from 0, so "id == 1" keeps record 0.
    // For the exception field, -1 is a frame without an exception, while none is a record that is
    // no frame, like the connection. For crc, 0 is bad and 1 is ok.
    s.records = {
        {{1, t0, 0, none, none, 1, none, none, none, none, none, none, none, none, none},
         "Подключение"},
        {{2, t0 + 10, 1, 502, 1, 2, 1, 3, 100, 2, -1, none, ok, 40, 20}, "Read Holding Registers"},
        {{3, t0 + 15, 1, 502, 1, 5, 1, 3, 100, 2, -1, 1, ok, 40, 20}, "RS-485 запрос"},
        {{4, t0 + 20, 1, 502, 1, 6, 1, 3, none, none, 2, 0, exception, none, 5},
         "Исключение Modbus; Illegal Data Address"},
        {{5, t0 + 30, 0, 503, 2, 4, 7, 16, none, none, 11, none, exception, 1500, none},
         "Исключение Modbus"},
        {{6, t0 + 40, 2, 504, 3, 2, 1, 6, 7, 1, -1, none, notForwarded, none, none},
         "Write Single Register"},
    };
    return s;
}

// Joins record numbers in the form the kept column uses, such as "1,2,3", so that a failed
// comparison prints both lists. No records give an empty string.
QString listed(const std::vector<std::uint32_t> &records)
{
    QStringList parts;
    for (std::uint32_t r : records)
        parts << QString::number(r);
    return parts.join(',');
}

} // namespace

// Qt Test pairs each slot with the slot of the same name plus _data, and runs it once per row of
// that table. initTestCase runs once before them all.
class TestFilter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keeps_data();
    void keeps();
    void fails_data();
    void fails();
    void texts_data();
    void texts();
    void batchesAgreeWithALoop_data();
    void batchesAgreeWithALoop();
};

void TestFilter::initTestCase()
{
    // The local times below are UTC's.
    qputenv("TZ", "UTC");
    // Makes the C library take up the new TZ. Rows that give a time as a date, such as "2026-12-21
    // 10:00:00.015", mean t0 + 15 only in UTC.
    tzset();
}

// Each row gives an expression and the positions in packets() it must keep, in ascending order.
void TestFilter::keeps_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("kept");

    QTest::newRow("blank: everything") << "  "
                                       << "0,1,2,3,4,5";
    QTest::newRow("==") << "fc == 3"
                        << "1,2,3";
    QTest::newRow("= for ==") << "fc=3"
                              << "1,2,3";
    // Record 0 has no fc, so the comparison is false for it, although its fc is certainly not 3.
    QTest::newRow("!= leaves out what has no such field") << "fc != 3"
                                                          << "4,5";
    // Here the negation works on the result: "fc == 3" is false for record 0, so ! turns it into a
    // match.
    QTest::newRow("! keeps it") << "!(fc == 3)"
                                << "0,4,5";
    // The word form is accepted in capitals, and it negates the whole comparison after it, not
    // just the field name.
    QTest::newRow("not") << "NOT fc == 3"
                         << "0,4,5";
    // Records 0, 3 and 4 have neither field, and the mark for an absent field must not count as a
    // small number below 100.
    QTest::newRow("< and >") << "addr < 100 or qty > 1"
                             << "1,2,5";
    QTest::newRow("<= and >= in hex") << "id >= 0x2 && id <= 3"
                                      << "1,2";
    // 99 belongs to no record; a set may name values that never occur.
    QTest::newRow("in") << "id in {1, 3, 99}"
                        << "0,2";
    // Used alone, the field asks whether there is an exception code: 2 and 11 count, -1 and an
    // absent field do not.
    QTest::newRow("exception alone") << "exception"
                                     << "3,4";
    QTest::newRow("not exception") << "!exception"
                                   << "0,1,2,5";
    // Unlike "!exception", this asks for the field to be there, so the connection in record 0
    // drops out and the frames with -1 stay.
    QTest::newRow("exception == false: frames only") << "exception == false"
                                                     << "1,2,5";
    QTest::newRow("exception != true") << "exception != TRUE"
                                       << "1,2,5";
    QTest::newRow("exception code") << "exception == 2"
                                    << "3";
    // A frame without an exception counts as different from code 2, so the records holding -1 are
    // kept along with the one holding 11.
    QTest::newRow("exception != code") << "exception != 2"
                                       << "1,2,4,5";
    // The stored -1 is below 5 as a number, yet those frames have no code to compare and must stay
    // out.
    QTest::newRow("exception < code: codes only") << "exception < 5"
                                                  << "3";
    QTest::newRow("exception in") << "exception in {2, 11}"
                                  << "3,4";
    QTest::newRow("crc bad") << "crc == bad"
                             << "3";
    // Of the two records with a crc, only record 2 has a good one; those without a crc are left
    // out, as with any !=.
    QTest::newRow("crc not bad") << "crc != bad"
                                 << "2";
    QTest::newRow("status") << "status == exception"
                            << "3,4";
    QTest::newRow("status !=") << "status != ok"
                               << "3,4,5";
    QTest::newRow("status in") << "status in {ok, not-forwarded}"
                               << "1,2,5";
    QTest::newRow("rt ms") << "rt > 100"
                           << "4";
    // 1.5s has to become 1500 ms exactly, for record 4 sits right on the boundary.
    QTest::newRow("rt in seconds") << "rt >= 1.5s"
                                   << "4";
    QTest::newRow("rt below a second") << "rt < 1s"
                                       << "1,2";
    QTest::newRow("line with ms") << "line <= 5ms"
                                  << "3";
    QTest::newRow("type name") << "type == tcp.req"
                               << "1,5";
    // The names are matched without regard to case: conn is type 1 and RTU.resp is type 6.
    QTest::newRow("type set") << "type in {conn, RTU.resp}"
                              << "0,3";
    // A second spelling for the same kind of record; type 5 can also be written in this form.
    QTest::newRow("type as zvb-dump names it") << "type == rs485-request"
                                               << "2";
    QTest::newRow("type number") << "type == 4"
                                 << "4";
    QTest::newRow("client without its port") << "client == 10.0.0.2"
                                             << "1,2,3";
    QTest::newRow("client with its port") << "client == \"10.0.0.2:50312\""
                                          << "1,2,3";
    QTest::newRow("client is not a prefix") << "client == 10.0.0.1"
                                            << "0,4";
    QTest::newRow("client !=") << "client != 10.0.0.2"
                               << "0,4,5";
    QTest::newRow("client in") << "client in {10.0.0.1, 10.0.0.10}"
                               << "0,4,5";
    QTest::newRow("&& of three") << "tcp == 502 && fc == 3 && addr == 100"
                                 << "1,2";
    QTest::newRow("||") << "tcp == 503 || tcp == 504"
                        << "4,5";
    // The parentheses give records 1 to 5, and "not crc == ok" then removes record 2. Records
    // without a crc pass the negation.
    QTest::newRow("parentheses") << "(tcp == 503 or unit == 1) and not crc == ok"
                                 << "1,3,4,5";
    QTest::newRow("three ranges, ||") << "id == 1 || id == 3 || id == 6"
                                      << "0,2,5";
    QTest::newRow("three ranges, &&") << "id > 1 && id < 6 && tcp == 502"
                                      << "1,2,3";
    QTest::newRow("cheap fields only, ! and a client among them")
        << "!(tcp == 502 || client == 10.0.0.1) && id > 1"
        << "5";
    QTest::newRow("cheap fields only, != and a set") << "type != tcp.req && !(rs485 in {1, 2})"
                                                     << "0";
    // Read as 504 or (502 and fc 3 and bad crc), it keeps 5 and 3. If || were bound first, record
    // 5 would be lost, since its fc is 6.
    QTest::newRow("&& before ||") << "tcp == 504 || tcp == 502 && fc == 3 && crc == bad"
                                  << "3,5";
    // Record 2 is at t0 + 15, exactly the limit. The next row writes the same instant as a date.
    QTest::newRow("time in ms") << "time >= 1797847200015"
                                << "2,3,4,5";
    QTest::newRow("time quoted") << "time >= \"2026-12-21 10:00:00.015\""
                                 << "2,3,4,5";
    // Without quotes the value runs over the space between date and time. The limit of 11 ms lies
    // between record 1 at 10 ms and record 2 at 15 ms.
    QTest::newRow("time as the window shows it") << "time < 21.12.2026 10:00:00.011"
                                                 << "0,1";
    QTest::newRow("time in seconds") << "time >= @1797847200.030"
                                     << "4,5";
    // A date without a time means its midnight, which is later than each of the records.
    QTest::newRow("a date alone") << "time >= 2026-12-22"
                                  << "";
    QTest::newRow("text") << "Исключение"
                          << "3,4";
    // Neighbouring words make one text with the space in it, not two separate searches, and case
    // does not matter.
    QTest::newRow("text of two words") << "read holding"
                                       << "1";
    QTest::newRow("quoted text") << "\"Data Address\""
                                 << "3";
    QTest::newRow("text and a field") << "Исключение && tcp == 502"
                                      << "3";
    QTest::newRow("text or a field") << "Register || fc == 16"
                                     << "1,4,5";
    // No record's text contains "type", so nothing is kept. Unlike exception, this field has no
    // meaning of its own without a comparison.
    QTest::newRow("a field name alone is a text") << "type"
                                                  << "";
}

void TestFilter::keeps()
{
    QFETCH(QString, expression);
    QFETCH(QString, kept);
    Source source = packets();
    const Filter filter(expression.toStdString());
    // The conditional keeps a null error() from being dereferenced when the message is evaluated
    // for a check that passes.
    QVERIFY2(filter.isValid(), filter.error() ? filter.error()->message.c_str() : "");
    FilterMatcher matcher(filter, source);

    std::vector<std::uint32_t> ranged;
    matcher.select(0, std::uint32_t(source.records.size()), ranged);
    QCOMPARE(listed(ranged), kept);
    // In place, and one by one, alike.
    std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
    // Input and output are the same array: select moves the kept numbers to the front and returns
    // how many there are, and resize cuts off the leftovers. For "fc == 3" the first three become
    // 1, 2, 3.
    all.resize(matcher.select(all.data(), all.size(), all.data()));
    QCOMPARE(listed(all), kept);
    std::vector<std::uint32_t> single;
    // The same matcher has already answered two batches, so state left over from them would show
    // up here as a different list.
    for (std::uint32_t r = 0; r < source.records.size(); ++r) {
        if (matcher.matches(r))
            single.push_back(r);
    }
    QCOMPARE(listed(single), kept);
}

// Positions count from 0. An error about something absent points at the end of the text: "fc =="
// is five bytes long and fails at 5.
void TestFilter::fails_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("position"); // in bytes
    QTest::addColumn<int>("code");

    QTest::newRow("no value") << "fc ==" << 5 << int(FilterError::UnexpectedEnd);
    QTest::newRow("nothing after &&") << "fc == 3 &&" << 10 << int(FilterError::UnexpectedEnd);
    QTest::newRow("nothing after !") << "!" << 1 << int(FilterError::UnexpectedEnd);
    QTest::newRow("starts with &&") << "&& fc == 3" << 0 << int(FilterError::UnexpectedToken);
    QTest::newRow("and and") << "fc == 3 and and tcp == 1" << 12
                             << int(FilterError::UnexpectedToken);
    // Also found at the end of the text, but reported as the missing parenthesis and not as a
    // plain unexpected end.
    QTest::newRow("( without )") << "(fc == 3" << 8 << int(FilterError::MissingParenthesis);
    QTest::newRow(") without (") << "fc == 3)" << 7 << int(FilterError::UnmatchedParenthesis);
    QTest::newRow("two terms") << "fc == 3 tcp == 502" << 8 << int(FilterError::MissingOperator);
    // "Read" alone would be a text. The run of words ends where a comparison begins, and the error
    // points at that comparison.
    QTest::newRow("a text then a term") << "Read fc == 3" << 5 << int(FilterError::MissingOperator);
    QTest::newRow("unknown field") << "func == 3" << 0 << int(FilterError::UnknownField);
    // The = after the word makes it a field name; without it the word would be a text to search
    // for.
    QTest::newRow("unknown field in Cyrillic, after a term")
        << "fc == 3 || Функция = 3" << 11 << int(FilterError::UnknownField);
    QTest::newRow("status word") << "status == okk" << 10 << int(FilterError::BadValue);
    QTest::newRow("status has no order") << "status < ok" << 7 << int(FilterError::BadOperator);
    QTest::newRow("client has no order") << "client > 1" << 7 << int(FilterError::BadOperator);
    // "exception < 5" is valid, so the value decides here, yet the error still points at the
    // operator.
    QTest::newRow("exception true has no order")
        << "exception < true" << 10 << int(FilterError::BadOperator);
    QTest::newRow("number") << "fc == abc" << 6 << int(FilterError::BadValue);
    // Twenty nines do not fit in 64 bits, whose largest signed value has nineteen digits.
    QTest::newRow("number too long")
        << "id == 99999999999999999999" << 6 << int(FilterError::BadValue);
    QTest::newRow("time") << "time >= 2026-13-01" << 8 << int(FilterError::BadValue);
    // April has 30 days. A conversion that normalises dates, as mktime does, would quietly take
    // this for 1 May.
    QTest::newRow("the 31st of a short month")
        << "time >= 31.04.2026" << 8 << int(FilterError::BadValue);
    QTest::newRow("duration") << "rt > fast" << 5 << int(FilterError::BadValue);
    QTest::newRow("crc word") << "crc == good" << 7 << int(FilterError::BadValue);
    QTest::newRow("type word") << "type == tcp" << 8 << int(FilterError::BadValue);
    QTest::newRow("empty set") << "tcp in {}" << 7 << int(FilterError::EmptySet);
    QTest::newRow("set not closed") << "tcp in {1, 2" << 12 << int(FilterError::UnexpectedEnd);
    QTest::newRow("set without braces") << "tcp in 1" << 7 << int(FilterError::UnexpectedToken);
    // The error points at the opening quote, not at the end of the text where the search for its
    // partner gave up.
    QTest::newRow("quote not closed")
        << "fc == 3 || \"abc" << 11 << int(FilterError::UnterminatedQuote);
    QTest::newRow("& alone") << "fc == 3 & tcp == 1" << 8 << int(FilterError::LoneAmpersand);
    QTest::newRow("| alone") << "fc == 3 | tcp == 1" << 8 << int(FilterError::LoneAmpersand);
    // The error falls on the 65th parenthesis, at byte 64. The next row shows that a chain of ! is
    // held to the same depth.
    QTest::newRow("too deep") << QString(70, '(') + "fc == 3" + QString(70, ')') << 64
                              << int(FilterError::TooDeep);
    QTest::newRow("too many nots")
        << QString(70, '!') + "exception" << 64 << int(FilterError::TooDeep);
}

// Where it fails, in bytes into the text, and why; a failed filter names no texts.
void TestFilter::fails()
{
    QFETCH(QString, expression);
    QFETCH(int, position);
    QFETCH(int, code);
    const Filter filter(expression.toStdString());
    QVERIFY(!filter.isValid());
    QVERIFY(filter.error());
    QCOMPARE(int(filter.error()->position), position);
    QCOMPARE(int(filter.error()->code), code);
    QVERIFY(!filter.error()->message.empty());
    // In "Read fc == 3" a text comes before the error, and even that one must not be reported.
    QVERIFY(filter.texts().empty());
}

void TestFilter::texts_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QStringList>("texts");

    // Blanks around the run are dropped, but the two inside it stay, because the text is searched
    // for literally.
    QTest::newRow("words as typed between the first and the last")
        << " Read  Holding " << QStringList{"Read  Holding"};
    QTest::newRow("hex") << "01 03 00" << QStringList{"01 03 00"};
    QTest::newRow("the window's time")
        << "21.12.2026 10:00:00.5" << QStringList{"21.12.2026 10:00:00.5"};
    QTest::newRow("a comma outside braces, a colon")
        << "IP адрес: 10.0.0.1, IP порт" << QStringList{"IP адрес: 10.0.0.1, IP порт"};
    QTest::newRow("! inside a word") << "Внимание!" << QStringList{"Внимание!"};
    // Either kind of quote may be used, and a backslash makes the quote or backslash after it an
    // ordinary character.
    QTest::newRow("quoted, with escapes")
        << R"("a \"b\" \\ c" || 'it\'s')" << QStringList{R"(a "b" \ c)", "it's"};
    QTest::newRow("quoted keeps what would be operators")
        << "\"fc == 3 && (x)\"" << QStringList{"fc == 3 && (x)"};
    // Only "exception" by itself asks about the field; followed by another word it becomes part of
    // a text.
    QTest::newRow("a field name that starts no comparison")
        << "exception 02" << QStringList{"exception 02"};
    // The texts come in the order they are typed, and one under a not is listed as well.
    QTest::newRow("keywords end a run")
        << "Read or Write and not Coils" << QStringList{"Read", "Write", "Coils"};
    QTest::newRow("none") << "fc == 3" << QStringList{};
}

void TestFilter::texts()
{
    QFETCH(QString, expression);
    QFETCH(QStringList, texts);
    const Filter filter(expression.toStdString());
    QVERIFY2(filter.isValid(), filter.error() ? filter.error()->message.c_str() : "");
    QStringList got;
    for (const std::string &text : filter.texts())
        got << QString::fromStdString(text);
    QCOMPARE(got, texts);
}

// Each expression here is also a key of the loops map in the test, character for character, so a
// new or changed row needs the same change there.
void TestFilter::batchesAgreeWithALoop_data()
{
    QTest::addColumn<QString>("expression");
    QTest::newRow("&&") << "tcp == 1 && fc == 3";
    QTest::newRow("||") << "tcp == 1 || fc == 3 || id > 9000";
    QTest::newRow("!") << "!(tcp == 1 || fc != 3)";
    QTest::newRow("nested")
        << "(tcp in {0, 2} && !(fc == 3 || fc == 4)) || (id < 100 && crc == ok)";
    QTest::newRow("text") << "x1 || tcp == 3";
    QTest::newRow("cheap fields only") << "tcp in {0, 2} && !(id < 5000 || id > 9000) || tcp == 3";
}

// Ten thousand records, over several batches: the same records as a plain loop keeps, and
// the right side of an && reads only what the left side kept.
void TestFilter::batchesAgreeWithALoop()
{
    QFETCH(QString, expression);
    Source source;
    for (std::int64_t i = 0; i < 10000; ++i) {
        Record r;
        // Marks every field absent first, so that whatever the lines below do not set counts as
        // missing.
        r.values.fill(none);
        r.values[std::size_t(FilterField::Id)] = i;
        r.values[std::size_t(FilterField::Tcp)] = i % 4;
        // Every fifth record gets no fc, so rows with != or ! meet absent fields throughout the
        // data.
        if (i % 5)
            r.values[std::size_t(FilterField::Fc)] = i % 7;
        r.values[std::size_t(FilterField::Crc)] = i % 3 ? filterCrcOk : filterCrcBad;
        // The texts run from x0 to x10, so a search for "x1" finds both x1 and x10.
        r.text = "x" + std::to_string(i % 11);
        source.records.push_back(r);
    }
    // The expected answers written directly in C++. The indexes follow FilterField: 0 is id, 3
    // tcp, 7 fc and 11 crc.
    const std::map<QString, std::function<bool(const Record &)>> loops = {
        {"tcp == 1 && fc == 3",
         [](const Record &r) { return r.values[3] == 1 && r.values[7] == 3; }},
        {"tcp == 1 || fc == 3 || id > 9000",
         [](const Record &r) {
             return r.values[3] == 1 || r.values[7] == 3 || r.values[0] > 9000;
         }},
        {"!(tcp == 1 || fc != 3)",
         [](const Record &r) {
             // An absent fc makes "fc != 3" false, so the loop has to test for none itself; the
             // outer negation then keeps such a record unless its tcp is 1.
             return !(r.values[3] == 1 || (r.values[7] != 3 && r.values[7] != none));
         }},
        {"(tcp in {0, 2} && !(fc == 3 || fc == 4)) || (id < 100 && crc == ok)",
         [](const Record &r) {
             return ((r.values[3] == 0 || r.values[3] == 2)
                     && !(r.values[7] == 3 || r.values[7] == 4))
                    || (r.values[0] < 100 && r.values[11] == filterCrcOk);
         }},
        {"tcp in {0, 2} && !(id < 5000 || id > 9000) || tcp == 3",
         [](const Record &r) {
             return ((r.values[3] == 0 || r.values[3] == 2)
                     && !(r.values[0] < 5000 || r.values[0] > 9000))
                    || r.values[3] == 3;
         }},
        {"x1 || tcp == 3",
         [](const Record &r) {
             return r.text.find("x1") != std::string::npos || r.values[3] == 3;
         }},
    };
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < source.records.size(); ++i) {
        // at() throws for an expression that has no loop, so a forgotten entry cannot pass
        // unnoticed.
        if (loops.at(expression)(source.records[i]))
            expected.push_back(i);
    }
    const Filter filter(expression.toStdString());
    QVERIFY(filter.isValid());
    FilterMatcher matcher(filter, source);
    std::vector<std::uint32_t> kept;
    matcher.select(0, std::uint32_t(source.records.size()), kept);
    QCOMPARE(kept, expected);
    // tcp is i % 4, so the left side keeps 10000 / 4 = 2500 records, and fc may be fetched for
    // just those. Fetching it for all of them would give 10000.
    if (expression == QLatin1String("tcp == 1 && fc == 3"))
        QCOMPARE(source.fetched[int(FilterField::Fc)], std::size_t(2500));
}

// Makes a main() without an application object, which these tests do not need. The moc output is
// included because the Q_OBJECT class is declared in a .cpp file.
QTEST_APPLESS_MAIN(TestFilter)
#include "tst_filter.moc"

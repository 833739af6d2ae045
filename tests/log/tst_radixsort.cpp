// The rows' and the exchanges' one sort: the order std::stable_sort gives by the same key,
// ties in their first order, for keys that fill each 16-bit digit, none, or only some.
#include "radixsort.h"

#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Item {
    std::uint64_t key;
    std::uint32_t place; // where it stood before the sort
};

using Keys = std::vector<std::uint64_t>;

std::vector<Item> itemsOf(const Keys &keys)
{
    std::vector<Item> items;
    for (std::size_t i = 0; i < keys.size(); ++i)
        items.push_back({keys[i], std::uint32_t(i)});
    return items;
}

std::vector<std::uint32_t> places(const std::vector<Item> &items)
{
    std::vector<std::uint32_t> out;
    for (const Item &item : items)
        out.push_back(item.place);
    return out;
}

std::vector<std::uint32_t> stableOrder(const Keys &keys, std::uint64_t mask)
{
    std::vector<Item> items = itemsOf(keys);
    std::stable_sort(items.begin(), items.end(), [mask](const Item &a, const Item &b) {
        return (a.key & mask) < (b.key & mask);
    });
    return places(items);
}

Keys randomKeys(std::size_t n, std::uint64_t mask, unsigned seed)
{
    std::mt19937_64 random(seed);
    Keys keys(n);
    for (std::uint64_t &key : keys)
        key = random() & mask;
    return keys;
}

} // namespace

Q_DECLARE_METATYPE(Keys)
Q_DECLARE_METATYPE(std::vector<std::uint32_t>)

class TestRadixSort : public QObject {
    Q_OBJECT

private slots:
    void sortsStably_data();
    void sortsStably();
    void sortsByTheKeyAlone();
};

void TestRadixSort::sortsStably_data()
{
    QTest::addColumn<Keys>("keys");
    QTest::addColumn<std::vector<std::uint32_t>>("order");

    QTest::newRow("none") << Keys{} << std::vector<std::uint32_t>{};
    QTest::newRow("one") << Keys{7} << std::vector<std::uint32_t>{0};
    QTest::newRow("sorted") << Keys{1, 2, 3} << std::vector<std::uint32_t>{0, 1, 2};
    QTest::newRow("reversed") << Keys{3, 2, 1} << std::vector<std::uint32_t>{2, 1, 0};
    QTest::newRow("all equal keep their order")
        << Keys{5, 5, 5, 5} << std::vector<std::uint32_t>{0, 1, 2, 3};
    QTest::newRow("ties keep their order")
        << Keys{2, 1, 2, 1, 0} << std::vector<std::uint32_t>{4, 1, 3, 0, 2};
    // Digits equal in the low pass, different in a high one, and the other way round.
    QTest::newRow("only the high digit differs")
        << Keys{0x30000, 0x10000, 0x20000} << std::vector<std::uint32_t>{1, 2, 0};
    QTest::newRow("low and high digits cross")
        << Keys{0x10002, 0x20001, 0x10001, 0x20002} << std::vector<std::uint32_t>{2, 0, 1, 3};
    QTest::newRow("the top digit of 64 bits")
        << Keys{UINT64_MAX, 0, std::uint64_t(1) << 63, 1} << std::vector<std::uint32_t>{1, 3, 2, 0};
    QTest::newRow("ties of wide keys") << Keys{std::uint64_t(1) << 48, 3, std::uint64_t(1) << 48, 3}
                                       << std::vector<std::uint32_t>{1, 3, 0, 2};

    for (const auto &[name, mask] :
         {std::pair<const char *, std::uint64_t>{"random 16 bits", 0xFFFF},
          {"random 8 bits, many ties", 0xFF},
          {"random 32 bits", 0xFFFFFFFF},
          {"random 64 bits", UINT64_MAX},
          {"random high digits only", 0xFF0000FF00000000}}) {
        const Keys keys = randomKeys(5000, mask, unsigned(mask));
        QTest::newRow(name) << keys << stableOrder(keys, UINT64_MAX);
    }
}

void TestRadixSort::sortsStably()
{
    QFETCH(Keys, keys);
    QFETCH(std::vector<std::uint32_t>, order);
    std::vector<Item> items = itemsOf(keys);
    radixSort(items, [](const Item &item) { return item.key; });
    QCOMPARE(places(items), order);
}

// The table packs its record into the low half and sorts by the high one: the records of
// equal keys stay in the rows' order, not the records'.
void TestRadixSort::sortsByTheKeyAlone()
{
    const Keys keys = randomKeys(3000, 0xFF000000FFFFFFFF, 21);
    std::vector<std::uint64_t> values(keys);
    radixSort(values, [](std::uint64_t v) { return std::uint32_t(v >> 32); });
    std::vector<Item> items = itemsOf(keys);
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.key >> 32 < b.key >> 32; });
    std::vector<std::uint64_t> expected;
    for (const Item &item : items)
        expected.push_back(item.key);
    QCOMPARE(values, expected);

    // 32-bit keys read through an index, as the exchanges are sorted.
    const std::vector<std::uint32_t> indexKeys{9, 3, 9, 0, 3};
    std::vector<std::uint32_t> indexes{0, 1, 2, 3, 4};
    radixSort(indexes, [&indexKeys](std::uint32_t i) { return indexKeys[i]; });
    QCOMPARE(indexes, (std::vector<std::uint32_t>{3, 1, 4, 0, 2}));
}

QTEST_APPLESS_MAIN(TestRadixSort)
#include "tst_radixsort.moc"

// The sender's driver records brought up to date by the changes a cache
// logged: the table that results, or a refusal where only the whole table can
// say which of several records of one key went.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cachetest.h"
#include "urllib/driverrecords.h"

namespace {

using cachetest::Record;
using cachetest::Show;

// The flag tells the direction: true logs a record that went into the table, false one that left
// it.
DriverRecordChange Add(const UrlRecord& r) { return DriverRecordChange{r, true}; }
DriverRecordChange Drop(const UrlRecord& r) { return DriverRecordChange{r, false}; }

struct ApplyCase {
    const char* name;
    std::vector<UrlRecord> before;
    std::vector<DriverRecordChange> changes;
    bool applies;
    // For a refusal this stays empty and is not compared.
    std::vector<UrlRecord> after;  // when it applies
};

}  // namespace

TEST(DriverRecordsTest, ChangesApplyInOrderOrAreRefusedWhereTheResultWouldBeInDoubt) {
    // The key is the CRC and the length together, so aLonger, with the CRC of a but length 4, is
    // another key that sorts between a and b.
    const UrlRecord a = Record(0x10, 3), b = Record(0x20, 3), c = Record(0x30, 3);
    // a7 and b9 share the keys of a and b and differ in id and action. In the first case b9 is
    // logged before b and so stands before it, while a7 lands behind the a already there.
    const UrlRecord a7 = Record(0x10, 3, 7, 0x12), b9 = Record(0x20, 3, 9, 0x01);
    const UrlRecord aLonger = Record(0x10, 4);
    const ApplyCase cases[] = {
        {"additions in key order, each after the records of its key, in the order made",
         {a, c},
         {Add(c), Add(b9), Add(aLonger), Add(b), Add(a7)},
         true,
         {a, a7, aLonger, b9, b, c, c}},
        {"one of several alike records removed", {a, a, b}, {Drop(a)}, true, {a, b}},
        {"all of them, and the neighbours kept", {a, a, b, c, c}, {Drop(c), Drop(a), Drop(c)},
         true, {a, b}},
        {"a record added, then removed with others", {b},
         {Add(a), Add(c), Drop(a), Drop(b), Add(a7)}, true, {a7, c}},
        {"records of one key unlike each other: which one went is in doubt", {a7, a, b},
         {Drop(a)}, false, {}},
        {"a record that is not there", {a, c}, {Drop(b)}, false, {}},
        {"more removals of a key than its records", {a, b}, {Drop(a), Drop(a)}, false, {}},
        {"no change", {a, b}, {}, true, {a, b}},
    };
    for (const ApplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        DriverRecords records;
        records.records() = test.before;
        EXPECT_EQ(records.Apply(test.changes), test.applies);
        // After a refusal the contents of the table are left open, so they are compared only where
        // the changes apply.
        if (test.applies) {
            EXPECT_EQ(Show(std::vector<UrlRecord>(records.data(),
                                                  records.data() + records.size())),
                      Show(test.after));
        }
    }
}

TEST(DriverRecordsTest, ChangesBeyondTheBoundAreDroppedAndTheOverflowSaid) {
    DriverRecordChanges changes;
    // Exactly MAX_CHANGES entries still fit; the one logged after them, here a removal, sets the
    // overflow.
    for (size_t i = 0; i < DriverRecordChanges::MAX_CHANGES; ++i) changes.Added(Record(1, 1));
    EXPECT_FALSE(changes.Overflowed());
    changes.Removed(Record(1, 1));
    EXPECT_TRUE(changes.Overflowed());
    // The vector starts with an entry so that its being empty afterwards shows that MoveTo
    // replaces what the target held.
    std::vector<DriverRecordChange> taken{Add(Record(2, 2))};
    changes.MoveTo(taken);
    EXPECT_TRUE(taken.empty()) << "an overflowed log hands over nothing";
    // Handing over also ends the overflow, so the log takes changes again from here.
    EXPECT_FALSE(changes.Overflowed());
    changes.Added(Record(3, 3));
    changes.MoveTo(taken);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].added);
}

// AttributeMap: the inline form up to eight names, the move to a hash map at
// the ninth, replacement in place, and copy-on-write through `with`.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "attribute_map.h"

namespace quillmarsh {
namespace {

// Runs each case against real Python integers, so the suite starts an interpreter before its first
// test. The helpers build maps in a predictable shape: `with_names(3)` holds n0, n1 and n2 with
// the values 0, 1 and 2. A test can therefore work out the expected value from the name, and any
// other number shows that an insert or a `with` replaced it.
class AttributeMapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Initialising only when needed lets several suites share one process; the 0 keeps Python
        // from installing its signal handlers.
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }
    // `PyLong_FromLong` returns a new reference, which `from_owned` takes over, so no decref is
    // due here.
    static PyValue int_value(long v) { return PyValue::from_owned(PyLong_FromLong(v)); }
    static std::vector<std::string> names(const AttributeMap& map) {
        std::vector<std::string> out;
        // Names are copied into strings, so the result does not depend on the map staying alive.
        map.for_each([&](const SmallString& name, const PyValue&) { out.emplace_back(name.view()); });
        return out;
    }
    // Built with += : GCC 12 warns falsely (-Wrestrict) on "n" + std::string.
    static std::string name_of(int i) {
        std::string name = "n";
        name += std::to_string(i);
        return name;
    }
    static AttributeMap with_names(int count) {
        AttributeMap map;
        for (int i = 0; i < count; ++i) map.insert(SmallString(name_of(i)), int_value(i));
        return map;
    }
};

TEST_F(AttributeMapTest, KeepsUpToEightNamesInlineInInsertionOrder) {
    AttributeMap map = with_names(8);
    EXPECT_FALSE(map.is_hashed());
    EXPECT_EQ(map.len(), 8u);
    EXPECT_EQ(names(map), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}));
}

TEST_F(AttributeMapTest, NinthDistinctNameMovesToHashMapForGood) {
    AttributeMap map = with_names(9);
    EXPECT_TRUE(map.is_hashed());
    EXPECT_EQ(map.len(), 9u);
    for (int i = 0; i < 9; ++i) {
        const PyValue* v = map.get(name_of(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->primitave.as_int(), i);
    }
    // With n0 already present the count must stay 9, while its value goes from 0 to 100.
    map.insert(SmallString("n0"), int_value(100));
    EXPECT_TRUE(map.is_hashed());
    EXPECT_EQ(map.len(), 9u);
    EXPECT_EQ(map.get("n0")->primitave.as_int(), 100);
}

TEST_F(AttributeMapTest, ReplacingKeepsThePlaceAndTheCount) {
    AttributeMap map = with_names(8);
    // The map is full at eight names, so counting this replacement as a ninth would switch it to
    // the hashed form.
    map.insert(SmallString("n3"), int_value(42));
    EXPECT_FALSE(map.is_hashed());
    EXPECT_EQ(map.len(), 8u);
    EXPECT_EQ(names(map)[3], "n3");
    EXPECT_EQ(map.get("n3")->primitave.as_int(), 42);
    EXPECT_EQ(map.get("missing"), nullptr);
}

TEST_F(AttributeMapTest, WithLeavesTheOriginalUnchanged) {
    AttributeMap original = with_names(2);
    // The second `with` works on the first one's result: n0 keeps its place and extra goes last.
    AttributeMap updated = original.with(SmallString("n0"), int_value(7)).with(SmallString("extra"), int_value(8));
    EXPECT_EQ(original.get("n0")->primitave.as_int(), 0);
    EXPECT_EQ(original.get("extra"), nullptr);
    EXPECT_EQ(updated.get("n0")->primitave.as_int(), 7);
    EXPECT_EQ(names(updated), (std::vector<std::string>{"n0", "n1", "extra"}));
    // The copy shares the Python objects it did not replace.
    EXPECT_EQ(updated.get("n1")->object(), original.get("n1")->object());
}

TEST_F(AttributeMapTest, LongNamesShareOneBufferAcrossCopies) {
    std::string long_name(100, 'x');
    AttributeMap map;
    map.insert(SmallString(long_name), int_value(1));
    AttributeMap copy = map.with(SmallString("short"), int_value(2));
    // Replacing the long-named value keeps the name's buffer too.
    AttributeMap replaced = map.with(SmallString(long_name), int_value(3));
    // The returned view points into the map's own name, so its `data()` identifies the buffer.
    auto long_name_in = [&](const AttributeMap& m) {
        std::string_view found;
        m.for_each([&](const SmallString& name, const PyValue&) {
            if (name.view().size() == 100) found = name.view();
        });
        return found;
    };
    EXPECT_EQ(long_name_in(map), long_name);
    EXPECT_EQ(long_name_in(map).data(), long_name_in(copy).data());
    // The replacing call passed a separately built `SmallString`, so equal pointers show that the
    // stored name was kept.
    EXPECT_EQ(long_name_in(map).data(), long_name_in(replaced).data());
    EXPECT_EQ(replaced.get(long_name)->primitave.as_int(), 3);
}

}  // namespace
}  // namespace quillmarsh

// AttributeHandle: shares of an object's map taken on threads without the
// interpreter lock while the lock holder publishes new maps, and values
// replaced in place only in a map that no snapshot shares.
#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <thread>
#include <vector>

#include "attribute_snapshot.h"
#include "py_ref.h"

namespace quillmarsh {
namespace {

PyValue int_value(long v) { return PyValue::from_owned(PyLong_FromLong(v)); }
long int_at(const AttributeMap& map, const char* name) { return long(map.get(name)->primitave.as_int()); }

// Every map holds n, 2n and a shared marker object, whose reference count
// tells whether every map published was released in the end.
AttributeMap map_of(long n, PyObject* marker) {
    AttributeMap map;
    map.insert(SmallString("n"), int_value(n));
    map.insert(SmallString("twice"), int_value(2 * n));
    map.insert(SmallString("marker"), PyValue::from_borrowed(marker));
    return map;
}

TEST(AttributeHandleTest, SharesTakenWhileMapsArePublishedAreWholeAndAllAreReleased) {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    PyObject* marker = PyFloat_FromDouble(0.5);
    const Py_ssize_t before = Py_REFCNT(marker);
    constexpr long PUBLISHED = 20'000;
    {
        AttributeHandle handle(AttributeSnapshot::of(map_of(0, marker)));
        std::atomic<bool> done{false};
        std::atomic<long> torn{0};
        std::atomic<long> taken{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                while (!done.load(std::memory_order_relaxed)) {
                    AttributeSnapshot snapshot = handle.load();
                    if (int_at(*snapshot, "twice") != 2 * int_at(*snapshot, "n")) ++torn;
                    ++taken;
                }
            });
        }
        // This thread holds the interpreter lock, as every publisher does.
        for (long n = 1; n <= PUBLISHED; ++n) {
            AttributeSnapshot replaced = handle.exchange_holding_gil(AttributeSnapshot::of(map_of(n, marker)));
        }
        done = true;
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_GT(taken.load(), 0);
        EXPECT_EQ(int_at(handle.current_holding_gil(), "n"), PUBLISHED);
    }
    drain_deferred_releases();  // maps whose last share a reader dropped
    EXPECT_EQ(Py_REFCNT(marker), before);
    Py_DECREF(marker);
}

TEST(AttributeHandleTest, ReplacesInPlaceOnlyWhileNoSnapshotSharesTheMap) {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    PyObject* marker = PyFloat_FromDouble(0.5);
    AttributeHandle handle(AttributeSnapshot::of(map_of(1, marker)));
    {
        const AttributeSnapshot held = handle.load();
        PyValue value = int_value(5);
        EXPECT_FALSE(handle.replace_in_place_holding_gil("n", value));
        EXPECT_EQ(int_at(*held, "n"), 1);
        EXPECT_EQ(value.primitave.as_int(), 5) << "left to the caller, to publish in a copy";
    }
    const AttributeMap* unshared = &handle.current_holding_gil();
    PyValue value = int_value(5);
    EXPECT_TRUE(handle.replace_in_place_holding_gil("n", value));
    EXPECT_EQ(&handle.current_holding_gil(), unshared);
    EXPECT_EQ(int_at(handle.current_holding_gil(), "n"), 5);
    EXPECT_EQ(value.primitave.as_int(), 1) << "the value replaced is handed back";
    PyValue absent = int_value(7);
    EXPECT_FALSE(handle.replace_in_place_holding_gil("missing", absent));
    EXPECT_EQ(handle.current_holding_gil().get("missing"), nullptr);
    Py_DECREF(marker);
}

}  // namespace
}  // namespace quillmarsh

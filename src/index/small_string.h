// SmallString: an immutable UTF-8 string for attribute names and paths.
//
// Up to 23 bytes live inline; longer text lives in one heap buffer shared by
// every copy through an atomic reference count. Copying a query tree or an
// attribute map therefore never allocates for names. The object is 24 bytes:
// the last byte is the inline length, or 0xFF when the text is on the heap.
#pragma once

#include <absl/hash/hash.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace quillmarsh {

// Byte 23 alone tells the two states apart: 0 to 23 means inline text, 0xFF means the first bytes
// hold a Heap pointer that owns one share. Whatever rewrites bytes_ must keep that pairing, since
// the destructor relies on it.
class SmallString {
public:
    static constexpr std::size_t INLINE_CAPACITY = 23;

    SmallString() noexcept { set_inline(std::string_view()); }
    explicit SmallString(std::string_view text) {
        if (text.size() <= INLINE_CAPACITY) {
            set_inline(text);
        } else {
            set_heap(text);
        }
    }
    SmallString(const SmallString& other) noexcept { copy_from(other); }
    // Takes over the source's share without touching the count. Emptying the source keeps its
    // destructor from giving the same share back again.
    SmallString(SmallString&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.set_inline(std::string_view());
    }
    SmallString& operator=(const SmallString& other) noexcept {
        // Without this test, self-assignment of a string holding the last share would free the
        // buffer and then read the count in it.
        if (this != &other) {
            release();
            copy_from(other);
        }
        return *this;
    }
    SmallString& operator=(SmallString&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.set_inline(std::string_view());
        }
        return *this;
    }
    ~SmallString() { release(); }

    // The view borrows: inline text lies inside this object, so the view ends with it or with its
    // next assignment, even if a copy lives on.
    std::string_view view() const noexcept {
        if (is_inline()) return std::string_view(bytes_, inline_length());
        const Heap* h = heap();
        return std::string_view(h->text(), h->length);
    }
    operator std::string_view() const noexcept { return view(); }
    bool is_inline() const noexcept { return static_cast<unsigned char>(bytes_[23]) != HEAP_TAG; }
    bool starts_with_underscore() const noexcept {
        std::string_view v = view();
        return !v.empty() && v.front() == '_';
    }

    friend bool operator==(const SmallString& a, const SmallString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SmallString& a, std::string_view b) noexcept { return a.view() == b; }

    template <typename H>
    friend H AbslHashValue(H h, const SmallString& s) {
        return H::combine(std::move(h), s.view());
    }

private:
    static constexpr unsigned char HEAP_TAG = 0xFF;
    struct Heap {
        std::atomic<std::uint32_t> shares;
        std::uint32_t length;
        const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
        char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
    };

    std::size_t inline_length() const noexcept { return static_cast<unsigned char>(bytes_[23]); }
    Heap* heap() const noexcept {
        Heap* h;
        std::memcpy(&h, bytes_, sizeof h);
        return h;
    }
    void set_inline(std::string_view text) noexcept {
        // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
        if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
        bytes_[23] = static_cast<char>(text.size());
    }
    void set_heap(std::string_view text) {
        // One block holds the header and then the text, with no terminator after it.
        void* memory = ::operator new(sizeof(Heap) + text.size());
        Heap* h = new (memory) Heap{{1}, static_cast<std::uint32_t>(text.size())};
        std::memcpy(h->text(), text.data(), text.size());
        std::memcpy(bytes_, &h, sizeof h);
        bytes_[23] = static_cast<char>(HEAP_TAG);
    }
    void copy_from(const SmallString& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        // Relaxed order is enough, because the share held by `other` keeps the count above zero
        // meanwhile.
        if (!is_inline()) heap()->shares.fetch_add(1, std::memory_order_relaxed);
    }
    // Leaves the old pointer in bytes_, so a caller must overwrite it at once or be the
    // destructor.
    void release() noexcept {
        if (is_inline()) return;
        Heap* h = heap();
        // fetch_sub returns the count before the subtraction: of two sharers, the first sees 2 and
        // leaves, the second sees 1 and frees. The acq_rel order puts the other threads' reads
        // before the free.
        if (h->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            h->~Heap();
            ::operator delete(h);
        }
    }

    char bytes_[24];
};

}  // namespace quillmarsh

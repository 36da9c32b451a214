#include "binding/text_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace smz {
namespace {

constexpr size_t kLargestBlock = 4096;  // blocks double in size up to this
constexpr size_t kKeptBlock = 4096;     // characters in a block of kept text, at least

// The bound of the storage class that holds `ch`.
Py_UCS4 class_bound(Py_UCS4 ch) noexcept {
    if (ch < 0x80) return 0x7f;
    if (ch < 0x100) return 0xff;
    if (ch < 0x10000) return 0xffff;
    return 0x10ffff;
}

template <typename Char>
Py_UCS4 largest(const Char* data, Py_ssize_t count) noexcept {
    Char most = 0;
    for (Py_ssize_t i = 0; i < count; ++i) most = std::max(most, data[i]);
    return most;
}

// Widening or narrowing copy; simple enough for the compiler to vectorise.
template <typename From, typename To>
void convert(const From* __restrict from, To* __restrict to, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) to[i] = static_cast<To>(from[i]);
}

template <typename To>
void copy_into(To* to, const void* from, int from_kind, Py_ssize_t count) noexcept {
    switch (from_kind) {
        case PyUnicode_1BYTE_KIND: convert(static_cast<const Py_UCS1*>(from), to, count); break;
        case PyUnicode_2BYTE_KIND: convert(static_cast<const Py_UCS2*>(from), to, count); break;
        default: convert(static_cast<const Py_UCS4*>(from), to, count); break;
    }
}

// Copies 2 * sizeof(Word) bytes or fewer (at least sizeof(Word)) as two words that may
// overlap: the first and the last.
template <typename Word>
void copy_ends(char* __restrict to, const char* __restrict from, size_t count) noexcept {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

// Copies `count` bytes; the short copies most pieces are (the line openers, names,
// numbers) are made in place rather than through a call.
inline void copy_bytes(char* __restrict to, const char* __restrict from, size_t count) noexcept {
    if (count > 16) {
        std::memcpy(to, from, count);
    } else if (count >= 8) {
        copy_ends<uint64_t>(to, from, count);
    } else if (count >= 4) {
        copy_ends<uint32_t>(to, from, count);
    } else {
        for (size_t i = 0; i < count; ++i) to[i] = from[i];
    }
}

// Copies the characters of `piece` to position `at` of `data`, a text of width `kind`.
void copy_piece(const TextBuilder::Piece& piece, char* data, int kind, Py_ssize_t at) noexcept {
    if (piece.kind == kind) {
        copy_bytes(data + at * kind, static_cast<const char*>(piece.data),
                   static_cast<size_t>(piece.count) * kind);
    } else if (kind == PyUnicode_1BYTE_KIND) {
        copy_into(reinterpret_cast<Py_UCS1*>(data) + at, piece.data, piece.kind, piece.count);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        copy_into(reinterpret_cast<Py_UCS2*>(data) + at, piece.data, piece.kind, piece.count);
    } else {
        copy_into(reinterpret_cast<Py_UCS4*>(data) + at, piece.data, piece.kind, piece.count);
    }
}

// The bound of the storage class of the largest character of `piece`.
Py_UCS4 piece_max_char(const TextBuilder::Piece& piece) noexcept {
    switch (piece.kind) {
        case PyUnicode_1BYTE_KIND:
            return class_bound(largest(static_cast<const Py_UCS1*>(piece.data), piece.count));
        case PyUnicode_2BYTE_KIND:
            return class_bound(largest(static_cast<const Py_UCS2*>(piece.data), piece.count));
        default: return class_bound(largest(static_cast<const Py_UCS4*>(piece.data), piece.count));
    }
}

}  // namespace

Py_UCS4 head_max_char(PyObject* text, Py_ssize_t count) noexcept {
    if (PyUnicode_IS_ASCII(text) || count == 0) return 0x7f;
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return class_bound(largest(static_cast<const Py_UCS1*>(data), count));
        case PyUnicode_2BYTE_KIND:
            return class_bound(largest(static_cast<const Py_UCS2*>(data), count));
        default: return class_bound(largest(static_cast<const Py_UCS4*>(data), count));
    }
}

TextBuilder::~TextBuilder() {
    clear();
}

void TextBuilder::reset() noexcept {
    full_.clear();
    full_pieces_ = 0;
    kept_.clear();
    kept_used_ = 0;
    kept_room_ = 0;
    storage_.reset();
    items_ = inline_;
    size_ = 0;
    capacity_ = kInlinePieces;
    length_ = 0;
    max_char_ = 0;
    started_ = false;
}

void TextBuilder::clear() noexcept {
    // Releasing a piece never runs host code: the pieces are all released first.
    for_each_piece([](const Piece& piece) { Py_XDECREF(piece.owner); });
    reset();
}

bool TextBuilder::grow(const Piece& piece, Py_UCS4 max_char) {
    if (piece.count > PY_SSIZE_T_MAX - length_) {
        PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
        return false;
    }
    const size_t capacity = std::min(2 * capacity_, kLargestBlock);
    try {
        std::unique_ptr<Piece[]> fresh(new Piece[capacity]);
        full_.push_back(Block{items_, size_, std::move(storage_)});
        full_pieces_ += size_;
        storage_ = std::move(fresh);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    items_ = storage_.get();
    size_ = 0;
    capacity_ = capacity;
    return push(piece, max_char);
}

const char* TextBuilder::keep_ascii(const char* chars, Py_ssize_t count) {
    const size_t size = static_cast<size_t>(count);
    if (kept_.empty() || kept_room_ - kept_used_ < size) {
        const size_t room = std::max(kKeptBlock, size);
        try {
            kept_.emplace_back(new char[room]);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
        kept_used_ = 0;
        kept_room_ = room;
    }
    char* at = kept_.back().get() + kept_used_;
    std::memcpy(at, chars, size);
    kept_used_ += size;
    return at;
}

// An instance of a subclass is copied now, as the host copies it into the text it is
// joined with, so the builder holds no reference to it.
bool TextBuilder::add_copy(PyObject* text, Py_ssize_t count) {
    Owned copy = Owned::steal(PyUnicode_Substring(text, 0, count));
    if (!copy) return false;
    PyObject* exact = copy.get();
    return push(Piece{PyUnicode_DATA(exact), count, exact, PyUnicode_KIND(exact)},
                PyUnicode_MAX_CHAR_VALUE(exact));
}

bool TextBuilder::add(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return false;
#endif
    const Py_ssize_t count = PyUnicode_GET_LENGTH(text);
    if (count == 0) return true;
    if (!PyUnicode_CheckExact(text)) return add_copy(text, count);
    return push(Piece{PyUnicode_DATA(text), count, text, PyUnicode_KIND(text)},
                PyUnicode_MAX_CHAR_VALUE(text));
}

bool TextBuilder::add_head(PyObject* text, Py_ssize_t count) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return false;
#endif
    if (count == 0) return true;
    if (!PyUnicode_CheckExact(text)) return add_copy(text, count);
    return push(Piece{PyUnicode_DATA(text), count, text, PyUnicode_KIND(text)},
                head_max_char(text, count));
}

Owned TextBuilder::build() {
    Owned out = Owned::steal(PyUnicode_New(length_, max_char_));
    if (!out) return {};
    const int kind = PyUnicode_KIND(out.get());
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    Py_ssize_t at = 0;
    for_each_piece([kind, data, &at](const Piece& piece) {
        copy_piece(piece, data, kind, at);
        at += piece.count;
        // Released while its characters are still near in the cache; a str's release
        // runs no host code.
        Py_XDECREF(piece.owner);
    });
    reset();
    return out;
}

bool SizedText::make(Py_ssize_t length, Py_UCS4 max_char) {
    text_ = Owned::steal(PyUnicode_New(length, max_char));
    if (!text_) return false;
    data_ = static_cast<char*>(PyUnicode_DATA(text_.get()));
    kind_ = PyUnicode_KIND(text_.get());
    at_ = 0;
    return true;
}

void SizedText::put(const void* data, int kind, Py_ssize_t count) noexcept {
    copy_piece(TextBuilder::Piece{data, count, nullptr, kind}, data_, kind_, at_);
    at_ += count;
}

Owned TextBuilder::text_of(size_t from, size_t to) const {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    size_t index = 0;
    for_each_piece([&](const Piece& piece) {
        if (index >= from && index < to) {
            length += piece.count;
            max_char = std::max(max_char, piece_max_char(piece));
        }
        ++index;
    });
    Owned out = Owned::steal(PyUnicode_New(length, max_char));
    if (!out) return {};
    const int kind = PyUnicode_KIND(out.get());
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    Py_ssize_t at = 0;
    index = 0;
    for_each_piece([&](const Piece& piece) {
        if (index >= from && index < to) {
            copy_piece(piece, data, kind, at);
            at += piece.count;
        }
        ++index;
    });
    return out;
}

}  // namespace smz

// _brief_args(args): one short line for the arguments of a tool call,
// "name=value, name=value", each value's text cut at 100 characters. The line is built
// in one pass: the pieces of every entry go straight into the builder.
#include "transcript/brief.hpp"

#include <cstring>

#include "binding/c_texts.hpp"
#include "binding/exceptions.hpp"
#include "binding/records.hpp"
#include "binding/runtime.hpp"
#include "binding/strings.hpp"
#include "binding/text_builder.hpp"
#include "transcript/functions.hpp"
#include "transcript/lines.hpp"
#include "transcript/texts.hpp"

namespace smz {
namespace {

// The source lines of the function's steps, for its traceback entries (lines.hpp).
using namespace lines::brief_args;

constexpr Py_ssize_t kValueLimit = 100;

// The function's locals that change with each entry, as in the plain function: each
// keeps its value until its next assignment replaces it (the old value is released
// after the new one is stored) or until the function ends, when they go in the order
// the host clears a frame, the order of their names.
struct Locals {
    Owned k;
    Owned v;
    Owned val_str;
    // A value's text made here, kept by the builder: `val_str` then stands for these
    // characters, made a str only when a failure keeps the locals.
    const char* val_chars = nullptr;
    Py_ssize_t val_length = 0;

    Locals() = default;
    Locals(const Locals&) = delete;
    Locals& operator=(const Locals&) = delete;
    ~Locals() {
        k.reset();
        v.reset();
        val_str.reset();
    }
};

// ---------------------------------------------------------------------------------
// Values whose text needs no host code
//
// str() of an exact int within 64 bits, of True, False and None, and of an exact list
// of those is made here, with no str of its own, taking the steps the host's str()
// takes in its order: the recursion guard of str(), the check for signals and the
// guard of repr(), and for a list the guard against its own repr in progress (which
// gives "[...]") and, for each element, the check and the guard again.

constexpr Py_ssize_t kNotPlain = -2;            // a value whose text is made by the host
constexpr Py_ssize_t kPlainRoom = kValueLimit;  // the longest text made here

// Whether `value` is an exact int, True, False or None.
bool is_plain_scalar(PyObject* value) noexcept {
    return PyLong_CheckExact(value) || value == Py_True || value == Py_False || value == Py_None;
}

// Writes `text` at `to` when it fits in the `room` left: its length, or kNotPlain.
Py_ssize_t write_text(const ConstStr& text, char* to, Py_ssize_t room) noexcept {
    if (text.length() > room) return kNotPlain;
    std::memcpy(to, text.data(), static_cast<size_t>(text.length()));
    return text.length();
}

// The repr of a plain scalar at `to`, in the `room` left: its length, or kNotPlain
// for an int beyond 64 bits or a text that does not fit. No host code runs.
Py_ssize_t write_scalar(PyObject* value, char* to, Py_ssize_t room) noexcept {
    if (value == Py_True) return write_text(kTranscriptStr.true_text, to, room);
    if (value == Py_False) return write_text(kTranscriptStr.false_text, to, room);
    if (value == Py_None) return write_text(kTranscriptStr.none_text, to, room);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return kNotPlain;
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return kNotPlain;
    }
    char digits[24];
    int count = 0;
    unsigned long long rest = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                         : static_cast<unsigned long long>(number);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    const Py_ssize_t length = count + (number < 0 ? 1 : 0);
    if (length > room) return kNotPlain;
    char* at = to;
    if (number < 0) *at++ = '-';
    while (count > 0) *at++ = digits[--count];
    return length;
}

// repr() of a plain scalar as the host's PyObject_Repr takes it: the check for signals,
// then the guard. The length, kNotPlain, or -1 with an exception set.
Py_ssize_t repr_scalar(PyObject* value, char* to, Py_ssize_t room) {
    if (PyErr_CheckSignals() < 0) return -1;
    RecursionScope guard(kCText.getting_repr);
    if (!guard.entered()) return -1;
    return write_scalar(value, to, room);
}

// repr() of an exact list of plain scalars, inside the guard of its own repr().
Py_ssize_t repr_list(PyObject* list, char* to, Py_ssize_t room) {
    if (PyList_GET_SIZE(list) == 0) {
        if (room < 2) return kNotPlain;
        to[0] = '[';
        to[1] = ']';
        return 2;
    }
    const int busy = Py_ReprEnter(list);
    if (busy < 0) return -1;
    if (busy > 0) return write_text(kTranscriptStr.list_again, to, room);
    Py_ssize_t length = write_text(kTranscriptStr.list_open, to, room);
    for (Py_ssize_t i = 0; length >= 0 && i < PyList_GET_SIZE(list); ++i) {
        if (i > 0) {
            const Py_ssize_t comma =
                write_text(kTranscriptStr.comma_blank, to + length, room - length);
            if (comma < 0) {
                length = comma;
                break;
            }
            length += comma;
        }
        const Py_ssize_t item = repr_scalar(PyList_GET_ITEM(list, i), to + length, room - length);
        length = item < 0 ? item : length + item;
    }
    if (length >= 0) {
        const Py_ssize_t close = write_text(kTranscriptStr.list_close, to + length, room - length);
        length = close < 0 ? close : length + close;
    }
    Py_ReprLeave(list);
    return length;
}

// Whether `value` is an exact list whose elements are all plain scalars.
bool is_plain_list(PyObject* value) noexcept {
    if (!PyList_CheckExact(value)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        if (!is_plain_scalar(PyList_GET_ITEM(value, i))) return false;
    }
    return true;
}

// str(value) written at `to` (room for kPlainRoom characters) for a plain value: the
// length; kNotPlain for any other value or a longer text (the host then makes it,
// taking the same steps again, none of which runs host code); -1 with an exception.
Py_ssize_t plain_text(PyObject* value, char* to) {
    const bool list = is_plain_list(value);
    if (!list && !is_plain_scalar(value)) return kNotPlain;
    RecursionScope str_guard(kCText.getting_str);
    if (!str_guard.entered()) return -1;
    if (!list) return repr_scalar(value, to, kPlainRoom);
    if (PyErr_CheckSignals() < 0) return -1;
    RecursionScope repr_guard(kCText.getting_repr);
    if (!repr_guard.entered()) return -1;
    return repr_list(value, to, kPlainRoom);
}

// The entry of a plain value whose text is in `text`: at most 100 characters, so
// never cut.
bool add_plain_entry(TextBuilder& out, Locals& local, bool first, const char* text,
                     Py_ssize_t length) {
    const char* kept = out.keep_ascii(text, length);
    if (kept == nullptr) return kBriefArgs.fail(kValueText);
    local.val_str.reset();  // the previous value, replaced
    local.val_chars = kept;
    local.val_length = length;
    Owned name = text_form(local.k.get());
    if (!name) return kBriefArgs.fail(kEntry);
    if ((!first && !out.add(kTranscriptStr.comma_blank)) || !out.add(name.get()) ||
        !out.add(kTranscriptStr.equals) || !out.add_kept(kept, length)) {
        return kBriefArgs.fail(kEntry);
    }
    return true;
}

// The str `val_str` stands for, when its text was made here.
void make_val_str(Locals& local) {
    if (local.val_chars == nullptr) return;
    PendingError keep;
    local.val_str = Owned::steal(PyUnicode_FromStringAndSize(local.val_chars, local.val_length));
    local.val_chars = nullptr;
}

// ---------------------------------------------------------------------------------
// Entries

// One entry, "name=value", after the ", " that separates it from the one before; the
// name and value are in `local.k` and `local.v`.
bool add_entry(TextBuilder& out, Locals& local, bool first) {
    char plain[kPlainRoom];
    const Py_ssize_t plain_length = plain_text(local.v.get(), plain);
    if (plain_length == -1) return kBriefArgs.fail(kValueText);
    if (plain_length >= 0) return add_plain_entry(out, local, first, plain, plain_length);
    Owned val_str = Owned::steal(PyObject_Str(local.v.get()));
    if (!val_str) return kBriefArgs.fail(kValueText);
    local.val_str = std::move(val_str);
    local.val_chars = nullptr;
    PyObject* text_value = local.val_str.get();
    if (!PyUnicode_CheckExact(text_value)) {
        // A str subclass (a __str__ may return one) is measured, cut and formatted by
        // its own methods, as len(), the slice, `+` and the f-string do.
        const Py_ssize_t length = PyObject_Size(text_value);
        if (length < 0) return kBriefArgs.fail(kMeasure);
        if (length > kValueLimit) {
            // The head, a temporary, goes before the cut text replaces the local.
            Owned head = head_of(text_value, kValueLimit);
            Owned cut = head ? Owned::steal(PyNumber_Add(head.get(), kStr.ellipsis)) : Owned();
            head.reset();
            if (!cut) return kBriefArgs.fail(kCut);
            local.val_str = std::move(cut);
        }
        Owned name = text_form(local.k.get());
        Owned text = name ? text_form(local.val_str.get()) : Owned();
        if (!text || (!first && !out.add(kTranscriptStr.comma_blank)) || !out.add(name.get()) ||
            !out.add(kTranscriptStr.equals) || !out.add(text.get())) {
            return kBriefArgs.fail(kEntry);
        }
        return true;
    }
    // An exact str: measured and cut in place, with no host code.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text_value);
    Owned name = text_form(local.k.get());
    if (!name) return kBriefArgs.fail(kEntry);
    if ((!first && !out.add(kTranscriptStr.comma_blank)) || !out.add(name.get()) ||
        !out.add(kTranscriptStr.equals)) {
        return kBriefArgs.fail(kEntry);
    }
    if (length > kValueLimit) {
        if (!out.add_head(text_value, kValueLimit) || !out.add(kStr.ellipsis)) {
            return kBriefArgs.fail(kCut);
        }
        return true;
    }
    if (!out.add(text_value)) return kBriefArgs.fail(kEntry);
    return true;
}

// An exact dict, walked as its items() iterator walks it: the size is checked before
// every step, and an entry found after as many entries as the dict held at the start
// means its keys were replaced while it was walked.
bool add_dict_entries(TextBuilder& out, Locals& local, PyObject* args) {
    const Py_ssize_t size = PyDict_GET_SIZE(args);
    Py_ssize_t remaining = size;
    Py_ssize_t pos = 0;
    for (bool first = true;; first = false) {
        if (PyDict_GET_SIZE(args) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return kBriefArgs.fail(kWalk);
        }
        PyObject* key_borrowed = nullptr;
        PyObject* value_borrowed = nullptr;
        if (!PyDict_Next(args, &pos, &key_borrowed, &value_borrowed)) return true;
        if (remaining == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return kBriefArgs.fail(kWalk);
        }
        --remaining;
        // Both are owned before any host code runs (a conversion may drop them from
        // the dict): k is stored, then v, each replacing its previous value.
        Owned value = Owned::ref(value_borrowed);
        local.k = Owned::ref(key_borrowed);
        local.v = std::move(value);
        if (!add_entry(out, local, first)) return false;
    }
}

// `for k, v in item`: the pair of an items() element, unpacked as the host unpacks it.
bool unpack_pair(PyObject* item, Owned& key, Owned& value) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        key = Owned::ref(PyTuple_GET_ITEM(item, 0));
        value = Owned::ref(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    Owned iter = Owned::steal(PyObject_GetIter(item));
    if (!iter) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Owned* slots[2] = {&key, &value};
    for (int got = 0; got < 2; ++got) {
        *slots[got] = Owned::steal(PyIter_Next(iter.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             got);
            }
            return false;
        }
    }
    Owned extra = Owned::steal(PyIter_Next(iter.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// Any other mapping (a dict subclass, in builds that accept them): its own items(),
// walked through the iteration protocol; the items object is released once its
// iterator is made, as a `for` loop does.
bool add_mapping_entries(TextBuilder& out, Locals& local, PyObject* args) {
    Owned items = call_method0(args, kStr.items);
    Owned iter = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
    if (!iter) return kBriefArgs.fail(kWalk);
    items.reset();
    for (bool first = true;; first = false) {
        Owned item = Owned::steal(PyIter_Next(iter.get()));
        if (!item) {
            if (PyErr_Occurred()) return kBriefArgs.fail(kWalk);
            return true;
        }
        Owned key;
        Owned value;
        if (!unpack_pair(item.get(), key, value)) return kBriefArgs.fail(kWalk);
        item.reset();
        local.k = std::move(key);
        local.v = std::move(value);
        if (!add_entry(out, local, first)) return false;
    }
}

}  // namespace

bool add_brief(TextBuilder& out, PyObject* args) {
    Owned held = Owned::ref(args);
    Locals local;
    if (add_dict_entries(out, local, args)) return true;
    make_val_str(local);
    return kBriefArgs.keep_locals({&held, nullptr, &local.k, &local.v, &local.val_str});
}

PyObject* brief_args(const Call& call) {
    // Held for the whole walk: value conversions run host code.
    Owned args = Owned::ref(call.args[0]);
    Locals local;
    TextBuilder out;
    const bool done = PyDict_CheckExact(args.get()) ? add_dict_entries(out, local, args.get())
                                                    : add_mapping_entries(out, local, args.get());
    if (done) {
        Owned result = out.build();
        if (result) return result.release();
        kBriefArgs.fail(kJoin);
    }
    make_val_str(local);
    // `parts` holds only texts: there is nothing of it to keep.
    return kBriefArgs.keep_locals({&args, nullptr, &local.k, &local.v, &local.val_str});
}

namespace {
constexpr Param kParams[] = {{"args", ArgType::Dict}};
constexpr const char* kLocals[] = {"args", "parts", "k", "v", "val_str"};
constexpr Annotation kAnnotations[] = {{"args", "dict"}, {"return", "str"}};
}  // namespace

const FunctionSpec kBriefArgs = {
    SMZ_QUALNAME("_brief_args"),
    .name = "_brief_args",
    .doc = "Create a brief summary of tool arguments.",
    .line = kDefinition,
    .params = kParams,
    .nrequired = 1,
    .locals = kLocals,
    .annotations = kAnnotations,
    .coroutine = false,
    .body = brief_args,
};

}  // namespace smz

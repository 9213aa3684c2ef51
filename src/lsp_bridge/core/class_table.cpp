// The class table's checks at load, its interned names, and build-time
// checks that table_problem() refuses a table with a slot missing, doubled,
// out of order or named twice.
#include "class_table.hpp"

#include <array>

namespace lsp {

// Null until create_names() stores the interned strings, and null again after release_names();
// self_name() indexes it by slot.
PyObject *method_names[slot_count] = {};

namespace {

int register_method_names() {
    // Only the text and the slot's address are recorded here, so no Python object is made while
    // static initialisers run.
    for (const MethodEntry &e : class_table)
        register_name(e.name, &method_names[static_cast<std::size_t>(e.slot)]);
    return 0;
}

// Exists for its initialiser, which must have run before create_names() walks the registered
// names.
const int method_names_registered = register_method_names();

}  // namespace

void check_class_table() {
    const char *problem = table_problem(class_table, std::size(class_table));
    // table_problem() does not look at declarations, so they are checked here; a problem already
    // found is kept.
    for (const MethodEntry &e : class_table)
        if (!problem && !e.decl)
            problem = "a slot has no declaration";
    if (problem) {
        PyErr_Format(PyExc_SystemError, "LSPBridge method table: %s", problem);
        throw nb::python_error();
    }
}

namespace {

using Table = std::array<MethodEntry, slot_count>;

constexpr Table copy_of_table() {
    Table t{};
    for (std::size_t i = 0; i < slot_count; ++i)
        t[i] = class_table[i];
    return t;
}

// the table without row k
constexpr std::array<MethodEntry, slot_count - 1> without(std::size_t k) {
    std::array<MethodEntry, slot_count - 1> t{};
    for (std::size_t i = 0, j = 0; i < slot_count; ++i)
        if (i != k)
            t[j++] = class_table[i];
    return t;
}

// the table with row k written twice
constexpr std::array<MethodEntry, slot_count + 1> doubled(std::size_t k) {
    std::array<MethodEntry, slot_count + 1> t{};
    for (std::size_t i = 0, j = 0; i < slot_count; ++i) {
        t[j++] = class_table[i];
        if (i == k)
            t[j++] = class_table[i];
    }
    return t;
}

// k must be below slot_count - 1, since row k + 1 is read too.
constexpr Table swapped(std::size_t k) {
    Table t = copy_of_table();
    MethodEntry a = t[k];
    t[k] = t[k + 1];
    t[k + 1] = a;
    return t;
}

constexpr Table renamed(std::size_t k, const char *name) {
    Table t = copy_of_table();
    t[k].name = name;
    return t;
}

template <class T> constexpr const char *problem(const T &t) {
    return table_problem(t.data(), t.size());
}

// Compares text up to and including the terminator, so "a slot is missing" differs from the longer
// message that starts with it.
constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static_assert(problem(copy_of_table()) == nullptr);
static_assert(same(problem(without(0)), "a slot is missing, doubled or out of class order"));
// The 21 rows left are all in place, so only the count, 21 against 22, gives it away.
static_assert(same(problem(without(slot_count - 1)), "a slot is missing"));
// Row 4 then holds slot 3, so the order check fails before the count is compared.
static_assert(same(problem(doubled(3)), "a slot is missing, doubled or out of class order"));
static_assert(same(problem(doubled(slot_count - 1)), "a slot is doubled"));
static_assert(same(problem(swapped(5)), "a slot is missing, doubled or out of class order"));
// Row 16 is already "get_hover", so the clash with row 7 is found when i is 16 and j is 7.
static_assert(same(problem(renamed(7, "get_hover")), "two slots have the same name"));
static_assert(same(problem(renamed(2, "")), "a slot has no name"));

}  // namespace
}  // namespace lsp

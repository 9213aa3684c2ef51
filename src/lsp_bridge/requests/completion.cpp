// Completion: the import-alias refusal, the word prefix at the cursor, the
// underscore rule and the editor's completion items built from Jedi's names.
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "cache/doc_cache.hpp"
#include "background/idle_warming.hpp"
#include "completion.hpp"
#include "request.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <optional>

namespace lsp {
namespace {

// Success, refusal, failure and a stopped request are all answered through this helper, so callers
// find both keys whichever way a request ended. "error" is None on success and on refusal.
nb::object completion_result(nb::handle items, nb::handle error) {
    return dict_of({{LSP_STR("completions"), items}, {LSP_STR("error"), error}});
}

nb::object empty_list() { return check(PyList_New(0)); }

nb::object request_info(const Call &c) {
    nb::handle code = c.arg(arg_code);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(code.ptr());
    nb::object info = check(PyDict_New());
    set_item(info, LSP_STR("line"), c.arg(arg_line));
    set_item(info, LSP_STR("column"), c.arg(arg_column));
    set_item(info, LSP_STR("path"), c.arg(arg_path));
    // Length and preview count code points, not bytes. The preview ends at 100 or at the text's
    // end: a buffer of 40 characters is logged whole, one of 5000 as its first 100.
    set_item(info, LSP_STR("code_length"), check(PyLong_FromSsize_t(n)));
    set_item(info, LSP_STR("code_preview"),
             check(PyUnicode_Substring(code.ptr(), 0, n < 100 ? n : 100)));
    return info;
}

// s.startswith("_"), without a method call for an exact str.
bool starts_with_underscore(nb::handle s) {
    // The direct read is kept to an exact str, since a subclass may have its own startswith. The
    // length test must come first: an empty name has no character 0 to read.
    if (PyUnicode_CheckExact(s.ptr()))
        return PyUnicode_GET_LENGTH(s.ptr()) > 0 && PyUnicode_READ_CHAR(s.ptr(), 0) == '_';
    return truthy(call_method(s, LSP_STR("startswith"), {LSP_STR("_")}));
}

// IMPORT_ALIAS_PATTERN.match(<cursor line>[:column]), only when the cursor
// line exists.
bool in_import_alias(const Call &c) {
    PyObject *code = c.arg(arg_code).ptr();
    Py_ssize_t start, end;
    if (!find_line(code, clamp_index(c.arg(arg_line)), start, end))
        return false;
    // start and stop are indexes into the whole buffer, not into the line. With a cursor line that
    // begins at index 10 and is 20 characters long, column 5 gives stop 15, and the pattern sees
    // characters 10 to 14.
    Py_ssize_t stop = start + head_length(clamp_index(c.arg(arg_column)), end - start);
    nb::object before = check(PyUnicode_Substring(code, start, stop));
    nb::object pattern = c.global(LSP_STR("IMPORT_ALIAS_PATTERN"));
    return truthy(call_method(pattern, LSP_STR("match"), {before}));
}

// JEDI_TO_MONACO_KIND.get(type, 4)
nb::object kind_of(const Call &c, nb::handle type) {
    nb::object table = c.global(LSP_STR("JEDI_TO_MONACO_KIND"));
    nb::object fallback = new_int(4);
    // The direct lookup is for an exact dict; another mapping is asked through its own get, which
    // may behave differently.
    if (!PyDict_CheckExact(table.ptr()))
        return call_method(table, LSP_STR("get"), {type, fallback});
    PyObject *kind = nullptr;
    // PyDict_GetItemRef hands back a new reference when it finds the key, which is why the result
    // is stolen and not borrowed. A type missing from the table leaves kind null and falls through
    // to 4.
    if (check_int(PyDict_GetItemRef(table.ptr(), type.ptr(), &kind)))
        return nb::steal(kind);
    return fallback;
}

// "detail" (functions with a signature) and "documentation" (a non-empty
// docstring) as Jedi gives them; each fails on its own, silently. True when
// neither failed.
bool item_texts(const Call &c, nb::handle completion, nb::handle type, ItemTexts &texts) {
    // Two separate guards, so a failing signature does not cost the candidate its docstring.
    // Whatever was read stays in texts and is still shown; the false result merely keeps make_item
    // from storing an incomplete entry in the cache.
    bool ok = true;
    if (check_int(PyObject_RichCompareBool(type.ptr(), LSP_STR("function"), Py_EQ))) {
        guard(
            [&] {
                nb::object signatures = call_method(completion, LSP_STR("get_signatures"));
                if (truthy(signatures)) {
                    nb::object first = check(PyObject_GetItem(signatures.ptr(), new_int(0).ptr()));
                    texts.detail = call_self(c, Slot::format_signature, {first});
                }
            },
            [&](nb::python_error &) { ok = false; });
    }
    guard(
        [&] {
            nb::object doc = call_method(completion, LSP_STR("docstring"));
            if (truthy(doc))
                texts.documentation = doc;
        },
        [&](nb::python_error &) { ok = false; });
    return ok;
}

// One completion item, or an invalid object when the candidate is hidden.
// Without a valid cache entry the candidate is read in the same order as
// always, its texts within an inference budget of their own; with one, its
// type and texts come from the entry.
nb::object make_item(const Call &c, nb::handle script, nb::handle completion, bool show_underscores,
                     DocCacheRequest &cache) {
    nb::object name, type, kind;
    ItemTexts texts;
    bool cached;
    // The two branches read name and type in different orders. Here the name comes first, so a
    // hidden candidate is dropped before its type is asked for, and a cache hit also spares the
    // type. In the other branch the type is read before the cache is asked and is handed to find,
    // so a hit there saves the texts alone.
    if (!show_underscores) {
        name = getattr(completion, LSP_STR("name"));
        if (starts_with_underscore(name))
            return nb::object();
        cached = cache.find(completion, name, nb::handle(), texts);
        type = cached ? texts.type : getattr(completion, LSP_STR("type"));
        kind = kind_of(c, type);
    } else {
        type = getattr(completion, LSP_STR("type"));
        kind = kind_of(c, type);
        name = getattr(completion, LSP_STR("name"));
        cached = cache.find(completion, name, type, texts);
    }

    nb::object item = check(PyDict_New());
    set_item(item, LSP_STR("label"), name);
    set_item(item, LSP_STR("kind"), kind);
    set_item(item, LSP_STR("insertText"), name);
    if (!cached) {
        texts.type = type;
        // read under the request's budget, as a fresh script reads it
        texts.type_cut = cache.storing() && request_budget_ran_out(script);
        // The budget lasts to the end of this block, so it covers both text reads and the
        // cache.add that follows. It must be opened after the line above, which asks about the
        // request's own budget.
        ItemBudget budget(script);
        if (item_texts(c, completion, type, texts))
            cache.add(texts);
    }
    // An invalid text means there was none or that reading it failed; the key is then left out of
    // the item instead of being set to None.
    if (texts.detail.is_valid())
        set_item(item, LSP_STR("detail"), texts.detail);
    if (texts.documentation.is_valid())
        set_item(item, LSP_STR("documentation"), texts.documentation);
    return item;
}

// The state of one request, which outlives a single pass of jedi. prepare sets show_underscores
// and fills split; jedi and step_again use split without testing it, so prepare has to run before
// them. items holds the latest pass, and respond reads it after the last one.
struct Completion : PositionBody {
    bool show_underscores = false;
    nb::object items = empty_list();
    std::optional<DocSplit> split;
    bool counted = false;

    // A valid object is the finished answer; an invalid one means the request goes on. The refusal
    // counts as a success: an empty list with no error.
    nb::object refuse(Call &c) {
        if (!in_import_alias(c))
            return nb::object();
        log(c, LSP_DEBUG, LSP_STR("[LSP] In import alias context, returning empty completions"));
        return completion_result(empty_list(), Py_None);
    }

    void prepare(Call &c) {
        nb::object prefix = call_self(c, Slot::get_word_prefix,
                                      {c.arg(arg_code), c.arg(arg_line), c.arg(arg_column)});
        // A prefix of "_fo" turns underscore names on for the whole list; "fo" or an empty prefix
        // leaves them hidden.
        show_underscores = starts_with_underscore(prefix);
        split.emplace(c);
    }

    // A pass over the list; one that handed the rest of the list to the
    // documentation workers ends there, and the step runs again after their
    // wait (step_again), from the first candidate.
    auto jedi(JediStep &step) {
        Call &c = step.c;
        CompletionStep complete(step);
        nb::handle completions = complete.completions();
        if (!counted) {  // once a request
            counted = true;
            log(c, LSP_DEBUG, LSP_STR("[LSP] Jedi returned %d completions"),
                {check(PyLong_FromSsize_t(length(completions)))});
        }
        DocCacheRequest &cache = complete.cache();
        // Each pass starts again at the first candidate, so the list must be new as well. If an
        // earlier pass had appended 30 items before handing over, keeping them would offer those
        // 30 twice.
        items = empty_list();
        split->start(length(completions));
        Py_ssize_t index = 0;
        bool handed_over = false;
        for_each(completions, [&](nb::handle completion) {
            // The index advances for skipped and hidden candidates too, so i is the position in
            // Jedi's list and not in items. The split is started with the length of that same list
            // and counts in the same positions.
            const Py_ssize_t i = index++;
            // The callback has no way to break out of for_each, so once the rest is handed over
            // the remaining calls return here. The flag stays set because the assignment at the
            // end is no longer reached.
            if (handed_over || !doc_share_mine(i))
                return;
            nb::object item = complete.item(completion, show_underscores);
            if (item.is_valid())
                check_int(PyList_Append(items.ptr(), item.ptr()));
            handed_over = split->after(i, cache, completion);
        });
        return complete.finished();
    }

    bool step_again(Call &) { return split->wait(); }

    nb::object respond(Call &c) {
        nb::object response = completion_result(items, Py_None);
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        log(c, LSP_DEBUG, LSP_STR("[LSP] Response: %d completions returned"),
            {check(PyLong_FromSsize_t(count))});
        if (count > 0) {
            const Py_ssize_t shown = count < 5 ? count : 5;
            // The new list's slots are empty until filled, and PyList_SET_ITEM takes over a
            // reference, while the label looked up is borrowed: hence Py_NewRef. make_item puts a
            // label in each item, so the lookup finds one. With 7 items, 5 labels and "..." are
            // logged; with exactly 5, no dots.
            nb::object labels = check(PyList_New(shown));
            for (Py_ssize_t i = 0; i < shown; ++i) {
                PyObject *label = PyDict_GetItemWithError(PyList_GET_ITEM(items.ptr(), i),
                                                          LSP_STR("label"));
                PyList_SET_ITEM(labels.ptr(), i, Py_NewRef(label));
            }
            log(c, LSP_DEBUG, LSP_STR("[LSP] Sample completions: %s%s"),
                {labels, count > 5 ? LSP_STR("...") : LSP_STR("")});
        }
        return response;
    }
};

const RequestRow completion_row{
    [](const Call &c) {
        log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_completions %s"), {request_info(c)});
    },
    [](const Call &c, nb::python_error &e) {
        // Items gathered before the failure are dropped: the answer is an empty list with the
        // logged text as its error.
        return completion_result(empty_list(),
                                 log_failure(c, LSP_STR("[LSP] Error in get_completions: %s"), e));
    }};

nb::object get_completions(Call &c) { return request<Completion>(c, completion_row); }

// re.search("[a-zA-Z_][a-zA-Z0-9_]*$", code.split("\n")[line - 1][:column]),
// found by scanning back from the cursor.
nb::object get_word_prefix(Call &c) {
    PyObject *code = c.arg(0).ptr();
    Py_ssize_t start, end;
    // A missing line gives an empty prefix, where the Python expression above would raise an
    // IndexError.
    if (!find_line(code, clamp_index(c.arg(1)), start, end))
        return nb::borrow(LSP_STR(""));
    Py_ssize_t stop = start + head_length(clamp_index(c.arg(2)), end - start);
    // For the line "x = self.na" with the cursor at column 11, the word starts at 9 and the result
    // is "na". After "12ab" it is "ab", as a match cannot begin with a digit.
    return check(PyUnicode_Substring(code, word_start(code, start, stop), stop));
}

}  // namespace

const MethodDecl get_word_prefix_decl{
    {{"code", Kind::Str, false, "str"},
     {"line", Kind::Int, false, "int"},
     {"column", Kind::Int, false, "int"}},
    "str",
    "The identifier being typed before the cursor: the ASCII letters, digits and "
    "underscores that end at (line, column), not starting with a digit; \"\" if none.",
    get_word_prefix};

namespace {

nb::object stopped_completions() { return completion_result(empty_list(), stopped_text()); }

}  // namespace

CompletionStep::CompletionStep(JediStep &step) : step_(step) {
    // Jedi is asked at least once, and again for as long as the kept state calls for it. Each
    // answer replaces the one before, so candidates come from the last one.
    completions_ = step.ask(LSP_STR("complete"));
    while (step.kept.again())
        completions_ = step.ask(LSP_STR("complete"));
}

CompletionStep::~CompletionStep() = default;

// Opened on first use and then shared by the step's candidates. finished() moves it out, so a call
// after that would open a second one; finished() has to be the step's last use.
DocCacheRequest &CompletionStep::cache() {
    if (!cache_)
        cache_ = std::make_unique<DocCacheRequest>(step_.c, step_.script, step_.project);
    return *cache_;
}

nb::object CompletionStep::item(nb::handle completion, bool show_underscores) {
    return make_item(step_.c, step_.script, completion, show_underscores, cache());
}

// collect() runs while the step still owns the cache; then ownership passes to the Commit. Since
// it goes through cache(), this works for an empty candidate list too.
CompletionStep::Commit CompletionStep::finished() {
    cache().collect();
    return Commit{std::move(cache_)};
}

// The items built here are thrown away; what counts is that item() adds the texts it reads to the
// documentation cache. Underscore names are passed over, as for a request without an underscore
// prefix.
bool warm_completions(Call &c, bool (*give_way)()) {
    bool whole = true;
    jedi_step<IdleHold>(c, idle_wait_report, [&](JediStep &step) {
        CompletionStep complete(step);
        nb::object completions = as_list(complete.completions());
        complete.cache();  // opened before the first candidate, as a request's
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(completions.ptr()); ++i) {
            // Asked before each candidate, the first included. If it says yes at index 4, four
            // candidates have been handled, finished() still runs for them, and the result is
            // false. An empty list gives true.
            if (give_way()) {
                whole = false;
                break;
            }
            complete.item(PyList_GET_ITEM(completions.ptr(), i), false);
        }
        return complete.finished();
    });
    return whole;
}

const MethodDecl get_completions_decl{
    request_params(), "Dict[str, Any]",
    "Completion items for the cursor at `line` (1-based) and `column` (0-based) of `code`.\n\n"
    "Returns {\"completions\": [item, ...], \"error\": None}. Each item has \"label\", \"kind\", \"insertText\", and \"detail\" / "
    "\"documentation\" where Jedi has them. Names with a leading underscore are offered only "
    "while one is being typed; inside an import alias nothing is offered. On failure "
    "\"error\" holds the failure's text.",
    get_completions, stopped_completions};

}  // namespace lsp
